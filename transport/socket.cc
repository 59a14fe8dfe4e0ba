// Sockets of the request port: making the listening and datagram sockets, waiting
// for a socket without polling it in short steps, closing a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "transport/internal.h"

namespace {

constexpr int kListenBacklog = 20;

}  // namespace

int Update_CreateSocket(int type, int port) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return -1;
  // Close-on-exec: the service starts shell commands, and a child that inherits the
  // request port keeps it bound after the service is gone.
  int flags = SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0);
  int sock = socket(AF_INET, type | flags, 0);
  if (sock < 0) return -1;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (ok && type == SOCK_STREAM) ok = listen(sock, kListenBacklog) == 0;
  if (!ok) {
    close(sock);
    return -1;
  }
  return sock;
}

namespace transport_detail {

ConnectionTunables &Tunables() {
  static ConnectionTunables tunables;
  return tunables;
}

Ready WaitReady(int sock, short events, int stopFd, int timeoutMs, short *revents) {
  pollfd fds[2] = {{sock, events, 0}, {stopFd, POLLIN, 0}};
  *revents = 0;
  // A negative descriptor is skipped by poll, so a record without a socket simply
  // sleeps until it is stopped.
  int r = poll(fds, 2, timeoutMs);
  if (r <= 0) return Ready::kTimeout;
  if (fds[1].revents != 0) return Ready::kStop;
  *revents = fds[0].revents;
  return Ready::kEvents;
}

bool PauseUnlessStopped(int stopFd, int ms) {
  pollfd wake{stopFd, POLLIN, 0};
  return poll(&wake, 1, ms) <= 0;
}

void CloseClient(ModuleClient *client) {
  if (client->nSock >= 0) close(client->nSock);
  client->nSock = -1;
  client->nDone = 1;
}

}  // namespace transport_detail
