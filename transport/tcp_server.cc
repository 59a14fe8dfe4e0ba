// The TCP side of the request port: the accept thread and one thread per
// connection, which tells the module framing from HTTP by the first four bytes and
// serves either.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

using namespace transport_detail;

namespace {

void ArmKeepAlive(int sock) {
  ConnectionTunables &t = Tunables();
  int on = 1, idle = t.nKeepIdleSeconds.load(), interval = t.nKeepIntervalSeconds.load(),
      count = t.nKeepCount.load();
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Pause after an accept that failed for want of descriptors or memory: the pending
// connection keeps the socket readable, and retrying at once would spin.
constexpr int kAcceptBackoffMs = 100;

void *static_Module_Thread_Client(ThreadHandle self, void *argument) {
  auto *client = static_cast<ModuleClient *>(argument);
  client->hThread = self;
  ModuleServer *server = client->pServer;
  ServeConnection(client);
  ThreadLeave(server);
  return nullptr;
}

// False when accepting failed in a way that calls for a pause.
bool Accept(ModuleServer *server) {
  int sock = accept4(server->nTcpSock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (sock < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
           errno == EPROTO;
  }
  ArmKeepAlive(sock);
  auto *client = static_cast<ModuleClient *>(COMMON_MALLOC(sizeof(ModuleClient)));
  if (client == nullptr) {
    close(sock);
    return false;
  }
  std::memset(client, 0, sizeof *client);
  client->pServer = server;
  client->nSock = sock;
  // The connection thread may end and release the record before the create call
  // returns, so the handle goes to a local; the thread stores its own.
  ThreadHandle handle = nullptr;
  ThreadEnter(server);
  if (Common_Thread_Create(&handle, "static_HandleListenInComming", kServerThreadStack,
                           kThreadAutoRelease, static_Module_Thread_Client, client) != 0) {
    ThreadLeave(server);
    close(sock);
    COMMON_FREE(client);
    return false;
  }
  return true;
}

void *static_HandleListenInComming(ThreadHandle, void *argument) {
  auto *server = static_cast<ModuleServer *>(argument);
  if (server == nullptr) return reinterpret_cast<void *>(-1);
  int stopFd = StopDescriptor(server);
  while (!Stopping(server)) {
    short revents = 0;
    Ready r = WaitReady(server->nTcpSock, POLLIN, stopFd, -1, &revents);
    if (r == Ready::kStop) break;
    if (r != Ready::kEvents) continue;
    if ((revents & POLLNVAL) != 0) {
      // Not a socket (any more): nothing to accept until the record is stopped.
      PauseUnlessStopped(stopFd, -1);
      break;
    }
    if (!Accept(server)) PauseUnlessStopped(stopFd, kAcceptBackoffMs);
  }
  ThreadLeave(server);
  return nullptr;
}

// Takes what recv gives into dst; false when the connection ended.
bool Receive(ModuleClient *c, void *dst, int room, int *got) {
  ssize_t n = recv(c->nSock, dst, static_cast<size_t>(room), 0);
  if (n > 0) {
    *got = static_cast<int>(n);
    return true;
  }
  *got = 0;
  if (n == 0 || !IsTransient(errno)) {
    CloseClient(c);
    return false;
  }
  return true;
}

// The probe: four bytes decide between the framing and HTTP. They are taken off the
// socket (into the head), not peeked at: bytes left in the socket keep it readable,
// and a peer that sent fewer than four would have its thread spinning.
void Probe(ModuleClient *c) {
  auto *head = reinterpret_cast<char *>(&c->tHead);
  int got = 0;
  if (!Receive(c, head + c->nHeadCount, 4 - c->nHeadCount, &got)) return;
  c->nHeadCount += got;
  if (c->nHeadCount < 4) return;
  c->nProbed = 1;
  if (HasMagic(head, 4)) return;  // the framed head goes on from its fifth byte
  c->nHttpMode = 1;
  c->nHeadCount = 0;
  Common_Http_Init(&c->tHttpReq);
  if (Common_Http_ParseLimit(head, 4, &c->tHttpReq, MODULE_MAX_REQUEST) != 4) {
    CloseClient(c);
    return;
  }
  HttpStep(c);
}

// static_Module_CallResponce: the framed reply, head first, each byte sent once.
void SendFramedReply(ModuleClient *c, JsonNode *reply) {
  JsonText printed;
  const char *text = MODULE_EMPTY_REPLY;
  int length = static_cast<int>(sizeof MODULE_EMPTY_REPLY) - 1;
  if (reply != nullptr) {
    printed.reset(Common_Json_Print(reply, &length));
    if (printed == nullptr) {
      CloseClient(c);
      return;
    }
    text = printed.get();
  }
  if (c->nSock < 0 || c->nDone != 0) return;
  c->tHead.nPayloadLen = length + 1;
  c->tHead.uExtLen = 0;
  c->nHeadCount = 0;
  c->pSendData = const_cast<char *>(text);
  c->nSendCount = 0;
  c->nSendTotal = length + 1;
  int rc = SendAll(c->nSock, reinterpret_cast<const char *>(&c->tHead), MODULE_HEAD_SIZE,
                   &c->nHeadCount, c->pServer);
  if (rc == 0) rc = SendAll(c->nSock, c->pSendData, c->nSendTotal, &c->nSendCount, c->pServer);
  c->pSendData = nullptr;
  c->nSendCount = c->nSendTotal = 0;
  CloseClient(c);
}

void FramedRequest(ModuleClient *c) {
  c->pRecvData[c->nRecvTotal] = '\0';
  JsonPtr request(Common_Json_Parse(c->pRecvData + c->tHead.uExtLen, nullptr, nullptr));
  if (request == nullptr) {
    CloseClient(c);
    return;
  }
  ModuleServer *server = c->pServer;
  if (server == nullptr) {
    CloseClient(c);
    return;
  }
  JsonNode *slot = nullptr;
  int rc = server->pfnHandler != nullptr
               ? server->pfnHandler(c, request.get(), &slot, server->pUserData)
               : -1;
  JsonPtr reply(slot);
  if (rc != 0) {
    reply.reset(MakeCodeReply(-6));
    if (reply == nullptr) {
      CloseClient(c);
      return;
    }
  }
  SendFramedReply(c, reply.get());
}

void FramedStep(ModuleClient *c) {
  int got = 0;
  if (c->pRecvData == nullptr) {
    auto *head = reinterpret_cast<char *>(&c->tHead);
    if (!Receive(c, head + c->nHeadCount, MODULE_HEAD_SIZE - c->nHeadCount, &got)) return;
    c->nHeadCount += got;
    if (c->nHeadCount < MODULE_HEAD_SIZE) return;
    // The payload is bounded before the extension is added, so a head announcing
    // nearly 2 GiB cannot overflow the sum.
    if (!HasMagic(c->tHead.uMagic, 4) || c->tHead.nPayloadLen < 1 ||
        c->tHead.nPayloadLen > MODULE_MAX_REQUEST ||
        c->tHead.nPayloadLen + c->tHead.uExtLen > MODULE_MAX_REQUEST) {
      CloseClient(c);
      return;
    }
    int total = c->tHead.nPayloadLen + c->tHead.uExtLen;
    c->pRecvData = static_cast<char *>(COMMON_MALLOC(total + 1));
    if (c->pRecvData == nullptr) {
      CloseClient(c);
      return;
    }
    c->nRecvTotal = total;
    c->nRecvCount = 0;
    c->nHeadCount = 0;
    return;
  }
  if (!Receive(c, c->pRecvData + c->nRecvCount, c->nRecvTotal - c->nRecvCount, &got)) return;
  c->nRecvCount += got;
  if (c->nRecvCount == c->nRecvTotal) FramedRequest(c);
}

}  // namespace

namespace transport_detail {

void ServeConnection(ModuleClient *c) {
  int stopFd = StopDescriptor(c->pServer);
  while (c->nDone == 0) {
    if (Stopping(c->pServer)) break;
    // Sleeps until the peer sends, hangs up or fails, or the server stops: an idle
    // connection costs nothing.
    short revents = 0;
    Ready r = WaitReady(c->nSock, POLLIN | POLLPRI | POLLRDHUP, stopFd, -1, &revents);
    if (r == Ready::kStop) break;
    if (r != Ready::kEvents) continue;
    if ((revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      if (c->nHttpMode != 0) {
        HttpStep(c);
      } else if (c->nProbed == 0) {
        Probe(c);
      } else {
        FramedStep(c);
      }
    }
    if (c->nDone == 0 && c->nSock >= 0 && (revents & (POLLPRI | POLLNVAL)) != 0) CloseClient(c);
  }
  CloseClient(c);
  Common_Http_Free(&c->tHttpReq);
  COMMON_FREE(c->pRecvData);
  COMMON_FREE(c);
}

}  // namespace transport_detail

int Update_Tcp_Start(ModuleServer *server) {
  if (server == nullptr || server->nTcpPort < 1 || server->nTcpPort > 65534) return -1;
  if (!ClaimStart(server, &server->hTcpThread)) return -1;
  server->nTcpSock = Update_CreateSocket(SOCK_STREAM, server->nTcpPort);
  if (Common_Thread_Create(&server->hTcpThread, "Update_Tcp_Start", kServerThreadStack,
                           kThreadAutoRelease, static_HandleListenInComming, server) != 0) {
    ThreadLeave(server);
    if (server->nTcpSock >= 0) close(server->nTcpSock);
    server->nTcpSock = -1;
    return -1;
  }
  return 0;
}
