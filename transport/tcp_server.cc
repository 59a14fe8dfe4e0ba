// The TCP side of the request port: the accept thread and one thread per
// connection, which tells the module framing from HTTP by the first four bytes and
// serves either.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

using namespace transport_detail;

namespace {

// Keep-alive probing reaps connections whose peer vanished without a word (power
// loss, cable pulled): nothing else would ever end their threads.
void ArmKeepAlive(int sock) {
  int on = 1, idle = 60, interval = 15, count = 4;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void *static_Module_Thread_Client(ThreadHandle self, void *argument) {
  auto *client = static_cast<ModuleClient *>(argument);
  client->hThread = self;
  ModuleServer *server = client->pServer;
  ServeConnection(client);
  ThreadLeave(server);
  return nullptr;
}

void Accept(ModuleServer *server) {
  int sock = accept(server->nTcpSock, nullptr, nullptr);
  if (sock < 0) return;
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(sock);
    return;
  }
  ArmKeepAlive(sock);
  auto *client = static_cast<ModuleClient *>(COMMON_MALLOC(sizeof(ModuleClient)));
  if (client == nullptr) {
    close(sock);
    return;
  }
  std::memset(client, 0, sizeof *client);
  client->pServer = server;
  client->nSock = sock;
  // The connection thread may end and release the record before the create call
  // returns, so the handle goes to a local; the thread stores its own.
  ThreadHandle handle = nullptr;
  ThreadEnter(server);
  if (Common_Thread_Create(&handle, "static_HandleListenInComming", 0, kThreadAutoRelease,
                           static_Module_Thread_Client, client) != 0) {
    ThreadLeave(server);
    close(sock);
    COMMON_FREE(client);
  }
}

void *static_HandleListenInComming(ThreadHandle, void *argument) {
  auto *server = static_cast<ModuleServer *>(argument);
  if (server == nullptr) return reinterpret_cast<void *>(-1);
  while (!Stopping(server)) {
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    int sock = server->nTcpSock;
    if (sock >= 0) {
      FD_SET(sock, &rd);
      FD_SET(sock, &ex);
    }
    timeval tv{1, 0};
    int r = select(sock >= 0 ? sock + 1 : 0, &rd, nullptr, &ex, &tv);
    if (r > 0 && sock >= 0 && FD_ISSET(sock, &rd)) Accept(server);
  }
  ThreadLeave(server);
  return nullptr;
}

// The probe: four bytes decide between the framing and HTTP. Returns false while
// fewer than four bytes are there.
bool Probe(ModuleClient *c) {
  unsigned char first[4];
  ssize_t n = recv(c->nSock, first, sizeof first, MSG_PEEK);
  if (n == 0) {
    CloseClient(c);
    return false;
  }
  if (n < 0) {
    if (!IsTransient(errno)) CloseClient(c);
    return false;
  }
  if (n < 4) {
    // A peer that sent three bytes and then shut its side would be peeked at for
    // ever: the bytes never go away and no end of stream is ever seen.
    pollfd p{c->nSock, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) CloseClient(c);
    return false;
  }
  c->nProbed = 1;
  if (!HasMagic(first, 4)) {
    c->nHttpMode = 1;
    Common_Http_Init(&c->tHttpReq);
    HttpStep(c);
  }
  return true;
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
    if (!HasMagic(c->tHead.uMagic, 4) || c->tHead.nPayloadLen < 1 ||
        c->tHead.nPayloadLen > MODULE_MAX_PAYLOAD) {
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
  while (c->nDone == 0) {
    if (Stopping(c->pServer)) break;
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(c->nSock, &rd);
    FD_SET(c->nSock, &ex);
    timeval tv{0, 10000};
    if (select(c->nSock + 1, &rd, nullptr, &ex, &tv) <= 0) continue;
    if (FD_ISSET(c->nSock, &rd)) {
      if (c->nHttpMode != 0) {
        HttpStep(c);
      } else if (c->nProbed == 0) {
        Probe(c);
      } else {
        FramedStep(c);
      }
    }
    if (c->nDone == 0 && c->nSock >= 0 && FD_ISSET(c->nSock, &ex)) CloseClient(c);
  }
  CloseClient(c);
  Common_Http_Free(&c->tHttpReq);
  COMMON_FREE(c->pRecvData);
  COMMON_FREE(c);
}

}  // namespace transport_detail

int Update_Tcp_Start(ModuleServer *server) {
  if (server == nullptr || server->nTcpPort < 1 || server->nTcpPort > 65534) return -1;
  server->nTcpSock = Update_CreateSocket(SOCK_STREAM, server->nTcpPort);
  ThreadEnter(server);
  if (Common_Thread_Create(&server->hTcpThread, "Update_Tcp_Start", 0, kThreadAutoRelease,
                           static_HandleListenInComming, server) != 0) {
    ThreadLeave(server);
    if (server->nTcpSock >= 0) close(server->nTcpSock);
    server->nTcpSock = -1;
    return -1;
  }
  return 0;
}

int Update_Server_Stop(ModuleServer *server) {
  if (server == nullptr) return -1;
  std::atomic_ref<int>(server->nStop).store(1);
  WaitThreadsGone(server);
  // The thread handles tell which servers were started: a record that never started
  // one holds 0 in its socket field, which is not ours to close.
  if (server->hTcpThread != nullptr && server->nTcpSock >= 0) close(server->nTcpSock);
  if (server->hUdpThread != nullptr && server->nUdpSock >= 0) close(server->nUdpSock);
  if (server->hTcpThread != nullptr) server->nTcpSock = -1;
  if (server->hUdpThread != nullptr) server->nUdpSock = -1;
  server->hTcpThread = server->hUdpThread = nullptr;
  ReleasePending(server);
  return 0;
}
