// Helpers of the transport tests: a server on a free loopback port with a scripted
// handler, framed requests, blocking test sockets.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.h"
#include "transport/transport.h"

namespace transport_test {

// What the scripted handler does: its result and the reply it leaves (JSON text,
// or none when empty). It records what it was called with.
// A text that the test thread sets and handler threads read; the socket between
// them orders the two, but the race detector cannot see that.
class SharedText {
 public:
  SharedText &operator=(std::string text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
    return *this;
  }
  std::string Get() const {
    std::lock_guard guard(lock_);
    return text_;
  }
  operator std::string() const { return Get(); }
  bool empty() const { return Get().empty(); }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

struct Script {
  std::atomic<int> result{0};
  SharedText reply;
  std::atomic<int> calls{0};
  std::atomic<int> udpCalls{0};
  std::mutex lock;
  std::string lastRequest;  // compact text of the last request
};

inline int ScriptedHandler(ModuleClient *client, JsonNode *request, JsonNode **reply,
                           void *userData) {
  auto *s = static_cast<Script *>(userData);
  ++s->calls;
  if (client == nullptr) ++s->udpCalls;
  {
    JsonText text(Common_Json_ToText(request, nullptr));
    std::lock_guard guard(s->lock);
    s->lastRequest = text != nullptr ? text.get() : "";
  }
  std::string text = s->reply.Get();
  if (!text.empty()) *reply = Common_Json_Parse(text.c_str(), nullptr, nullptr);
  return s->result.load();
}

inline std::string LastRequest(Script &s) {
  std::lock_guard guard(s.lock);
  return s.lastRequest;
}

// The loopback address with the given port.
inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A socket of the given type bound to a free loopback port; the port goes to *port.
inline int BoundLoopback(int type, int *port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago (bound at port 0, then released).
inline int FreePort(int type) {
  int port = 0;
  close(BoundLoopback(type, &port));
  return port;
}

inline int TaskCount() {
  // The race detector starts a thread of its own with the first thread the process
  // creates; a baseline counted before that would miss it.
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

inline int FdCount() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// Waits (generously) for the thread count to fall back to want.
inline bool WaitTasks(int want, int seconds = 20) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (TaskCount() <= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Connection threads of the process, told by the name the kernel shows for them.
inline int ConnectionThreads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name == "ListenInComming";
    }
    closedir(d);
  }
  return n;
}

// Waits (generously) until there are at least (atLeast) or at most want of them.
inline bool WaitConnectionThreads(int want, bool atLeast) {
  for (int i = 0; i < 3000; ++i) {
    int n = ConnectionThreads();
    if (atLeast ? n >= want : n <= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct TestServer {
  ModuleServer server{};
  Script script;
  bool tcp = false, udp = false;

  // Starts the chosen servers on free ports; retries when a port was taken meanwhile.
  bool Start(bool withTcp, bool withUdp) {
    server.pfnHandler = ScriptedHandler;
    server.pUserData = &script;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (withTcp) {
        server.nTcpPort = FreePort(SOCK_STREAM);
        if (Update_Tcp_Start(&server) != 0) return false;
        tcp = true;
        if (server.nTcpSock < 0) {
          Stop();
          continue;
        }
      }
      if (withUdp) {
        server.nUdpPort = FreePort(SOCK_DGRAM);
        if (Update_Udp_Start(&server) != 0) return false;
        udp = true;
        if (server.nUdpSock < 0) {
          Stop();
          continue;
        }
      }
      return true;
    }
    return false;
  }
  void Stop() {
    if (tcp || udp) Update_Server_Stop(&server);
    server.nStop = 0;
    tcp = udp = false;
  }
  ~TestServer() { Stop(); }
};

inline void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int ConnectTcp(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  SetTimeouts(fd, 20);
  return fd;
}

inline bool SendBytes(int fd, const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the peer closes (or the receive time-out passes).
inline std::string ReadToEnd(int fd, bool *closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A server that closes with unread bytes of ours resets the connection.
      if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

inline ModuleHead MakeHead(int payloadLen, int extLen = 0, int seqFlag = 0, int requestId = 0) {
  ModuleHead h{};
  std::memcpy(h.uMagic, MODULE_MAGIC, 4);
  h.nPayloadLen = payloadLen;
  h.uExtLen = static_cast<std::uint8_t>(extLen);
  h.uSeqFlag = static_cast<std::uint16_t>(seqFlag);
  h.uRequestId = static_cast<std::uint16_t>(requestId);
  return h;
}

inline std::string HeadBytes(const ModuleHead &h) {
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// A framed request: head, ext bytes, the text and its zero byte.
inline std::string Frame(const std::string &text, const std::string &ext = "", int seqFlag = 0,
                         int requestId = 0) {
  std::string payload = text + std::string(1, '\0');
  return HeadBytes(MakeHead(static_cast<int>(payload.size()), static_cast<int>(ext.size()), seqFlag,
                            requestId)) +
         ext + payload;
}

// Splits a framed reply into its head and text (the text without its zero byte).
inline bool Unframe(const std::string &bytes, ModuleHead *head, std::string *text) {
  if (bytes.size() < sizeof(ModuleHead)) return false;
  std::memcpy(head, bytes.data(), sizeof *head);
  if (head->nPayloadLen < 1 ||
      bytes.size() != sizeof(ModuleHead) + head->uExtLen + static_cast<size_t>(head->nPayloadLen)) {
    return false;
  }
  *text =
      bytes.substr(sizeof(ModuleHead) + head->uExtLen, static_cast<size_t>(head->nPayloadLen) - 1);
  return bytes.back() == '\0';
}

// Compact text of a JSON text (so tests compare documents, not layouts).
inline std::string Compact(const std::string &text) {
  JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  if (doc == nullptr) return "<not json>";
  JsonText out(Common_Json_ToText(doc.get(), nullptr));
  return out != nullptr ? out.get() : "";
}

}  // namespace transport_test
