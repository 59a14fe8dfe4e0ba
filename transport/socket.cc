// Sockets of the request port and the helpers every part of the transport shares:
// the code-only reply document, the live-thread count per server, sending all of a
// text on a non-blocking socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/base.h"
#include "transport/internal.h"

namespace {

constexpr int kListenBacklog = 20;

struct ThreadCounts {
  std::mutex lock;
  std::condition_variable gone;
  std::unordered_map<const ModuleServer *, int> live;
};

ThreadCounts &Counts() {
  static ThreadCounts *counts = new ThreadCounts;  // outlives every server thread
  return *counts;
}

}  // namespace

int Update_CreateSocket(int type, int port) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return -1;
  int sock = socket(AF_INET, type, 0);
  if (sock < 0) return -1;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (ok && type == SOCK_STREAM) {
    int flags = fcntl(sock, F_GETFL, 0);
    ok = flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0 &&
         listen(sock, kListenBacklog) == 0;
  }
  if (!ok) {
    close(sock);
    return -1;
  }
  return sock;
}

namespace transport_detail {

JsonNode *MakeCodeReply(int code) {
  JsonPtr root(Common_cJSON_CreateObject());
  JsonNode *header = Common_cJSON_CreateObject();
  if (root == nullptr || header == nullptr) {
    Common_cJSON_Delete(header);
    return nullptr;
  }
  if (Common_cJSON_AddItemToObject(root.get(), "Header", header) != 0) {
    Common_cJSON_Delete(header);
    return nullptr;
  }
  JsonNode *value = Common_cJSON_CreateNumber(code);
  if (value == nullptr) return nullptr;
  if (Common_cJSON_AddItemToObject(header, "Code", value) != 0) {
    Common_cJSON_Delete(value);
    return nullptr;
  }
  return root.release();
}

void ThreadEnter(const ModuleServer *server) {
  ThreadCounts &c = Counts();
  std::lock_guard guard(c.lock);
  ++c.live[server];
}

void ThreadLeave(const ModuleServer *server) {
  ThreadCounts &c = Counts();
  std::lock_guard guard(c.lock);
  auto it = c.live.find(server);
  if (it != c.live.end() && --it->second <= 0) c.live.erase(it);
  c.gone.notify_all();
}

void WaitThreadsGone(const ModuleServer *server) {
  ThreadCounts &c = Counts();
  std::unique_lock guard(c.lock);
  c.gone.wait(guard, [&] { return c.live.find(server) == c.live.end(); });
}

void CloseClient(ModuleClient *client) {
  if (client->nSock >= 0) close(client->nSock);
  client->nSock = -1;
  client->nDone = 1;
}

int SendAll(int sock, const char *data, int length, int *sent, ModuleServer *server) {
  std::int64_t lastMove = Common_MonotonicMs();
  while (*sent < length) {
    ssize_t n = send(sock, data + *sent, static_cast<size_t>(length - *sent), MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<int>(n);
      lastMove = Common_MonotonicMs();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    // The peer reads slower than we write: wait for room. A peer that takes
    // nothing for a long time has gone or stalls on purpose; it must not hold
    // this thread for ever.
    for (;;) {
      if (Stopping(server)) return -1;
      if (Common_MonotonicMs() - lastMove > kSendStallSeconds * 1000LL) return -1;
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(sock, &wr);
      FD_SET(sock, &ex);
      timeval tv{0, 100000};
      int r = select(sock + 1, nullptr, &wr, &ex, &tv);
      if (r <= 0) continue;
      if (FD_ISSET(sock, &ex)) return -1;
      if (FD_ISSET(sock, &wr)) break;
    }
  }
  return 0;
}

JsonNode *ParsePayload(const char *data, int length) {
  if (data == nullptr || length <= 0) return nullptr;
  CommonPtr<char> text(static_cast<char *>(COMMON_MALLOC(length + 1)));
  if (text == nullptr) return nullptr;
  std::memcpy(text.get(), data, static_cast<size_t>(length));
  text.get()[length] = '\0';
  return Common_Json_Parse(text.get(), nullptr, nullptr);
}

}  // namespace transport_detail
