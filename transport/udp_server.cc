// The UDP side of the request port: one thread takes every datagram, framed or
// HTTP, hands the request to the handler and sends its answer back, to the sender
// or by broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

using namespace transport_detail;

namespace {

// Discovery answers go to the limited broadcast address so that a tool that does
// not yet know the camera's address hears them.
bool WantsBroadcast(JsonNode *reply) {
  const char *sendType = nullptr;
  Common_Json_GetAttrValue(reply, -1, "Header/SendType", nullptr, &sendType, nullptr, nullptr);
  return sendType != nullptr && Common_StrCaseCmp(sendType, "Broadcast") == 0;
}

// Dotted destination of an answer; switches broadcasting on at the first one.
void Destination(ModuleServer *server, JsonNode *reply, std::uint32_t addr, char out[16]) {
  if (WantsBroadcast(reply)) {
    if (server->nBroadcastOn == 0) {
      int on = 1;
      setsockopt(server->nUdpSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      server->nBroadcastOn = 1;
    }
    std::snprintf(out, 16, "255.255.255.255");
    return;
  }
  const auto *b = reinterpret_cast<const unsigned char *>(&addr);
  std::snprintf(out, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Calls the handler with no connection and sends its answer framed.
void AnswerFramed(ModuleServer *server, std::uint32_t addr, int port, const ModuleHead &head,
                  JsonNode *request) {
  if (server->pfnHandler == nullptr) return;
  JsonNode *slot = nullptr;
  // The result does not matter on UDP: whatever answer was left is sent.
  server->pfnHandler(nullptr, request, &slot, server->pUserData);
  JsonPtr reply(slot);
  if (reply == nullptr) return;
  int length = 0;
  JsonText text(Common_Json_Print(reply.get(), &length));
  if (text == nullptr) return;
  char dest[16];
  Destination(server, reply.get(), addr, dest);
  int seq = 0;
  Update_udp_SendPkt(server->nUdpSock, dest, port, 1, head.uRequestId, &seq, text.get(),
                     length + 1);
}

ModuleClient *FindPending(ModuleServer *server, std::uint32_t addr, int port, int *slot) {
  for (int i = 0; i < MODULE_PENDING_SLOTS; ++i) {
    ModuleClient *p = server->pPending[i];
    if (p != nullptr && p->nPeerAddr == addr && p->nPeerPort == port) {
      *slot = i;
      return p;
    }
  }
  return nullptr;
}

void DropPending(ModuleServer *server, int slot) {
  ModuleClient *p = server->pPending[slot];
  if (p == nullptr) return;
  FragClear(p);
  COMMON_FREE(p);
  server->pPending[slot] = nullptr;
  --server->nPendingNum;
}

// A fragment of a larger request: reassembled in a pending slot of its sender and,
// once complete, answered like a request in one datagram.
void TakeFragment(ModuleServer *server, std::uint32_t addr, int port, const ModuleHead &head,
                  const ModuleFragExt &ext, std::span<const char> payload, std::int64_t now) {
  int slot = -1;
  ModuleClient *p = FindPending(server, addr, port, &slot);
  int state;
  if (ext.uFragIndex == 0) {
    // A new first fragment means the sender started over.
    if (p != nullptr) DropPending(server, slot);
    slot = -1;
    for (int i = 0; i < MODULE_PENDING_SLOTS && slot < 0; ++i) {
      if (server->pPending[i] == nullptr) slot = i;
    }
    if (slot < 0) return;
    p = static_cast<ModuleClient *>(COMMON_MALLOC(sizeof(ModuleClient)));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof *p);
    p->nSock = -1;
    p->pServer = server;
    p->nPeerAddr = addr;
    p->nPeerPort = port;
    server->pPending[slot] = p;
    ++server->nPendingNum;
    state = FragOpen(p, head, ext, payload, MODULE_MAX_REQUEST);
  } else {
    if (p == nullptr) return;
    state = FragAdd(p, head, ext, payload);
  }
  p->nLastTime = now;
  if (state == 0) return;
  if (state == 1) {
    JsonPtr request(Common_Json_Parse(p->pRecvData, nullptr, nullptr));
    ModuleHead first = p->tHead;
    DropPending(server, slot);
    if (request != nullptr) AnswerFramed(server, addr, port, first, request.get());
    return;
  }
  DropPending(server, slot);
}

void *static_Module_Thread_Udp_Recv(ThreadHandle, void *argument) {
  auto *server = static_cast<ModuleServer *>(argument);
  if (server == nullptr) return reinterpret_cast<void *>(-1);
  CommonPtr<char> buf;
  int stopFd = StopDescriptor(server);
  int sock = server->nUdpSock;
  while (!Stopping(server)) {
    // Sleeps until a datagram arrives or the server stops.
    short revents = 0;
    Ready r = WaitReady(sock, POLLIN, stopFd, -1, &revents);
    if (r == Ready::kStop) break;
    if (r != Ready::kEvents) continue;
    if ((revents & POLLNVAL) != 0) {
      PauseUnlessStopped(stopFd, -1);
      break;
    }
    if ((revents & POLLIN) == 0) {
      // An error reported on the socket (an earlier answer that could not be
      // delivered): taking it clears it.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
      continue;
    }
    if (buf == nullptr) {
      buf.reset(static_cast<char *>(
          Common_Malloc(MODULE_UDP_RECV_SIZE + 1, "static_Module_Thread_Udp_Recv", __LINE__)));
      if (buf == nullptr) {
        PauseUnlessStopped(stopFd, 1000);
        continue;
      }
    }
    // Everything waiting is taken; then back to the wait, which a stop request ends,
    // instead of the thread sleeping in recvfrom for ever.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(sock, buf.get(), MODULE_UDP_RECV_SIZE, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &fromLen);
      if (n < 1) break;
      int len = static_cast<int>(n);
      buf.get()[len] = '\0';
      int port = ntohs(from.sin_port);
      if (len < 4 || HasMagic(buf.get(), len)) {
        deal_udp_data(server, from.sin_addr.s_addr, port, buf.get(), len);
      } else {
        deal_udp_http(server, from.sin_addr.s_addr, port, buf.get(), len);
      }
      if (Stopping(server)) break;
    }
  }
  ThreadLeave(server);
  return nullptr;
}

}  // namespace

namespace transport_detail {

void deal_udp_data(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length) {
  ModuleHead head;
  ModuleFragExt ext;
  std::span<const char> payload;
  if (server == nullptr || !SplitDatagram(data, length, &head, &ext, &payload)) return;
  std::int64_t now = 0;
  Common_GetMonotonicTime(&now, nullptr);
  bool fragment = IsFragment(head, ext);
  for (int i = 0; i < MODULE_PENDING_SLOTS; ++i) {
    ModuleClient *p = server->pPending[i];
    if (p == nullptr) continue;
    bool same = p->nPeerAddr == addr && p->nPeerPort == port;
    if ((!same && p->nLastTime + MODULE_PENDING_SECONDS < now) || (same && !fragment)) {
      DropPending(server, i);
    }
  }
  if (fragment) {
    TakeFragment(server, addr, port, head, ext, payload, now);
    return;
  }
  JsonPtr request(ParsePayload(payload.data(), static_cast<int>(payload.size())));
  if (request != nullptr) AnswerFramed(server, addr, port, head, request.get());
}

void deal_udp_http(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length) {
  if (server == nullptr) return;
  JsonPtr request(ParseHttpDatagram(data, length, MODULE_MAX_REQUEST));
  if (request == nullptr || server->pfnHandler == nullptr) return;
  JsonNode *slot = nullptr;
  server->pfnHandler(nullptr, request.get(), &slot, server->pUserData);
  JsonPtr reply(slot);
  if (reply == nullptr) return;
  HttpMessage out;
  Common_Http_Init(&out);
  if (Common_Http_Json2Http(reply.get(), &out) == 0 &&
      Common_Http_Http2String(&out, nullptr) != nullptr) {
    char dest[16];
    Destination(server, reply.get(), addr, dest);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, dest, &to.sin_addr);
    sendto(server->nUdpSock, out.pSendBuf, static_cast<size_t>(out.nSendLen), 0,
           reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  Common_Http_Free(&out);
}

JsonNode *ParseHttpDatagram(const char *data, int length, int maxBody) {
  HttpMessage msg;
  Common_Http_Init(&msg);
  // One parser call takes at most its 1023-byte buffer; the rest of a longer
  // datagram (a body up to the receive buffer's 1600 bytes) is fed after it so that
  // the whole body is seen.
  int taken = Common_Http_ParseLimit(data, length, &msg, maxBody);
  while (taken > 0 && taken < length && msg.nState != HTTP_STATE_COMPLETE) {
    int more = Common_Http_ParseLimit(data + taken, length - taken, &msg, maxBody);
    if (more < 0) taken = -1;
    if (more <= 0) break;
    taken += more;
  }
  JsonNode *tree = nullptr;
  if (taken <= 0 || Common_Http_Http2Json(&msg, &tree) != 0) tree = nullptr;
  Common_Http_Free(&msg);
  return tree;
}

void ReleasePending(ModuleServer *server) {
  for (int i = 0; i < MODULE_PENDING_SLOTS; ++i) DropPending(server, i);
  server->nPendingNum = 0;
}

}  // namespace transport_detail

int Update_Udp_Start(ModuleServer *server) {
  if (server == nullptr || server->nUdpPort < 1 || server->nUdpPort > 65534) return -1;
  if (!ClaimStart(server, &server->hUdpThread)) return -1;
  server->nUdpSock = Update_CreateSocket(SOCK_DGRAM, server->nUdpPort);
  if (Common_Thread_Create(&server->hUdpThread, "Update_Udp_Start", kServerThreadStack,
                           kThreadAutoRelease, static_Module_Thread_Udp_Recv, server) != 0) {
    ThreadLeave(server);
    if (server->nUdpSock >= 0) close(server->nUdpSock);
    server->nUdpSock = -1;
    return -1;
  }
  return 0;
}
