// The calling side of the framing over TCP: one request document to another
// module and its reply, all within one time budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

using namespace transport_detail;

namespace {

// Outcome of WaitFor. kFail covers a spent budget, poll's own timeout, a poll error that is not
// retried, and urgent data or an invalid descriptor.
enum class Wait { kReady, kFail };

// One outgoing connection and its single deadline. Connect, SendAll and RecvAll all wait against
// the same deadline, so the caller's timeout bounds the whole exchange rather than each step. The
// destructor closes the socket on every return path of Require.
struct Exchange {
  const char *tag;
  int sock = -1;
  std::int64_t deadline = 0;  // monotonic milliseconds

  ~Exchange() {
    if (sock >= 0) close(sock);
  }

  // Waits for the socket to become writable (write) or readable within what is
  // left of the budget. A failing select is reported and, unless fatal, retried.
  Wait WaitFor(bool write, bool retryOnError) {
    for (;;) {
      // The remaining budget is recomputed on each pass, so a retried poll only gets what is left.
      // For example, with 5000 ms to go and a failed poll after 1200 ms, the retry waits at most
      // 3800 ms.
      std::int64_t left = deadline - Common_MonotonicMs();
      if (left <= 0) return Wait::kFail;
      pollfd p{sock, static_cast<short>((write ? POLLOUT : POLLIN) | POLLPRI), 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0) {
        int err = errno;
        // Connect passes false, so a poll failure while connecting ends the attempt. Sends and
        // receives pass true and keep polling until the deadline.
        if (!retryOnError) {
          std::printf("[%s.%d]select  %d err[%d,%s]\n", tag, __LINE__, sock, err,
                      std::strerror(err));
          return Wait::kFail;
        }
        std::printf("[%s.%d]select   err[%d,%s]\n", tag, __LINE__, err, std::strerror(err));
        continue;
      }
      // Zero is poll's own timeout, which was set to whatever was left of the budget.
      if (r == 0) return Wait::kFail;
      if ((p.revents & (POLLPRI | POLLNVAL)) != 0) return Wait::kFail;
      // Ready, or an error or hang-up that the next call on the socket reports.
      return Wait::kReady;
    }
  }

  bool Connect(const char *addr, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return false;
    // The socket is non-blocking, so connect, send and recv never block past the deadline; every
    // wait happens in WaitFor instead.
    sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    // Keep-alive probes start after 60 s idle and repeat every 15 s. Four unanswered probes drop
    // the connection, so a dead peer is noticed after about 60 + 4 × 15 = 120 s.
    int on = 1, idle = 60, interval = 15, count = 4;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    if (connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return true;
    // EINPROGRESS is the usual answer of a non-blocking connect. Its outcome is only known once
    // the socket turns writable and SO_ERROR is read.
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (WaitFor(true, false) != Wait::kReady) return false;
    int soError = 0;
    socklen_t len = sizeof soError;
    // SO_ERROR holds the result of the pending connect, for example ECONNREFUSED for a closed
    // port. This makes a refused port fail at once instead of at the deadline.
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
  }

  bool SendAll(const char *data, int length) {
    int sent = 0;
    while (sent < length) {
      if (WaitFor(true, true) != Wait::kReady) return false;
      // With MSG_NOSIGNAL, a peer that has closed gives EPIPE here instead of a SIGPIPE that would
      // end the process.
      ssize_t n = send(sock, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      sent += static_cast<int>(n);
    }
    return true;
  }

  bool RecvAll(char *data, int length) {
    int got = 0;
    while (got < length) {
      if (WaitFor(false, true) != Wait::kReady) return false;
      ssize_t n = recv(sock, data + got, static_cast<size_t>(length - got), 0);
      // Zero means the peer closed before length bytes arrived, so the frame is incomplete.
      if (n == 0) return false;
      if (n < 0) {
        if (IsTransient(errno)) continue;
        std::printf("%s \n", std::strerror(errno));
        return false;
      }
      got += static_cast<int>(n);
    }
    return true;
  }
};

// Shared body of both public entry points. withOutParam picks the logging: true prints InParam and
// OutParam inline, false prints only InParam on its own [TCP] line. Returns 0 and gives the caller
// ownership of the parsed answer in *reply. Returns -1 on any failure and leaves *reply untouched.
int Require(const char *tag, bool withOutParam, const char *addr, int port, JsonNode *request,
            JsonNode **reply, int timeoutMs) {
  if (request != nullptr) {
    // The request is logged before any argument check, so even a refused call prints InParam.
    JsonText in(Common_Json_Print(request, nullptr));
    if (withOutParam) {
      std::printf("InParam<%s>", in != nullptr ? in.get() : "");
    } else {
      std::printf("\n[TCP]InParam<%s>\n", in != nullptr ? in.get() : "");
    }
  }
  // A null address or a port above 65534 is refused before any socket is made, with the "Here"
  // message. Negative ports are refused just below, without it.
  if (addr == nullptr || port > 65534) {
    std::puts("Here");
    return -1;
  }
  Exchange ex;
  ex.tag = tag;
  // A zero or negative timeout puts the deadline at now, so the first wait fails at once.
  ex.deadline = Common_MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  if (port < 0 || !ex.Connect(addr, port)) return -1;
  if (ex.WaitFor(true, true) != Wait::kReady) return -1;
  // A null request is only refused after the connection has been made.
  if (request == nullptr) return -1;
  int length = 0;
  CommonPtr<char> text(static_cast<char *>(Common_Json_Print(request, &length)));
  if (text == nullptr) return -1;
  ModuleHead head{};
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  // The payload length counts the terminating NUL, so a 10-character document goes out as 11
  // bytes.
  head.nPayloadLen = length + 1;
  if (!ex.SendAll(reinterpret_cast<const char *>(&head), MODULE_HEAD_SIZE) ||
      !ex.SendAll(text.get(), length + 1)) {
    return -1;
  }
  ModuleHead answer{};
  if (!ex.RecvAll(reinterpret_cast<char *>(&answer), MODULE_HEAD_SIZE)) return -1;
  if (!HasMagic(answer.uMagic, 4) || answer.nPayloadLen < 1 ||
      answer.nPayloadLen > MODULE_MAX_PAYLOAD) {
    return -1;
  }
  // The answer's payload follows uExtLen extension bytes, which are read and skipped. For example,
  // nPayloadLen 22 with uExtLen 4 reads 26 bytes and parses from offset 4. The extra allocated
  // byte terminates the text even when the peer sends no NUL.
  int total = answer.nPayloadLen + answer.uExtLen;
  CommonPtr<char> buf(static_cast<char *>(Common_Malloc(total + 1, tag, __LINE__)));
  if (buf == nullptr || !ex.RecvAll(buf.get(), total)) return -1;
  buf.get()[total] = '\0';
  const char *body = buf.get() + answer.uExtLen;
  if (withOutParam) std::printf("OutParam<%s>", body);
  JsonPtr doc(Common_Json_Parse(body, nullptr, nullptr));
  if (doc == nullptr) return -1;
  // With no slot, doc releases the parsed answer on return.
  if (reply != nullptr) *reply = doc.release();
  return 0;
}

}  // namespace

// Logs InParam on its own line and never logs the answer.
int Update_Tcp_Require(const char *addr, int port, JsonNode *request, JsonNode **reply,
                       int timeoutMs) {
  return Require("Update_Tcp_Require", false, addr, port, request, reply, timeoutMs);
}

// Logs InParam and OutParam inline, with no line breaks.
int Update_Require(const char *addr, int port, JsonNode *request, JsonNode **reply, int timeoutMs) {
  return Require("Update_Require", true, addr, port, request, reply, timeoutMs);
}
