// Sending all of a reply on a non-blocking connection socket.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/base.h"
#include "transport/internal.h"

namespace transport_detail {

int SendAll(int sock, const char *data, int length, int *sent, ModuleServer *server) {
  std::int64_t lastMove = Common_MonotonicMs();
  int stopFd = StopDescriptor(server);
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
      std::int64_t left = Tunables().nSendStallMs.load() - (Common_MonotonicMs() - lastMove);
      if (left <= 0) return -1;
      short revents = 0;
      Ready r = WaitReady(sock, POLLOUT | POLLPRI, stopFd, static_cast<int>(left), &revents);
      if (r == Ready::kStop) return -1;
      if (r == Ready::kTimeout) continue;
      if ((revents & (POLLPRI | POLLNVAL)) != 0) return -1;
      // Room, or an error or hang-up that the next send reports.
      break;
    }
  }
  return 0;
}

}  // namespace transport_detail
