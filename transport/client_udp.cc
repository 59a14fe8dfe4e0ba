// The calling side of the framing over UDP: one exchange in datagrams, and the one
// periodic broadcast of the process with a callback for the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/base.h"
#include "common/os.h"
#include "transport/internal.h"

using namespace transport_detail;

// Shared request-id counter for every exchange in the process; it is 16 bits wide, so after 65535
// the next id is 0.
std::uint16_t g_nUdpRequestId = 0;

namespace {

// Tags that name the exchange and the broadcast thread in allocation records and log lines.
constexpr const char *kUdpTag = "Update_Udp_Require";
constexpr const char *kBroadcastTag = "staticUpdate_BroadcastCallback";

// Takes one answer datagram of the exchange. Returns the parsed reply when it
// completes the answer; pending holds a fragmented answer in between.
JsonNode *TakeAnswer(ModuleClient *pending, std::uint16_t requestId, const char *data, int length) {
  ModuleHead head;
  ModuleFragExt ext;
  std::span<const char> payload;
  // A datagram that is not framed, or is shorter than its head announces, is dropped and the
  // caller keeps waiting.
  if (!SplitDatagram(data, length, &head, &ext, &payload)) return nullptr;
  // Only replies carrying this exchange's id count, so answers to any other id, and datagrams
  // without the reply flag, are skipped.
  if (head.uRequestId != requestId || (head.uSeqFlag & MODULE_REPLY_FLAG) == 0) return nullptr;
  // An unfragmented answer must carry no extension; its payload is parsed at once and pending is
  // left untouched.
  if (!IsFragment(head, ext)) {
    if (head.uExtLen != 0) return nullptr;
    return ParsePayload(payload.data(), static_cast<int>(payload.size()));
  }
  int state;
  // Fragment 0 opens reassembly with a cap of MODULE_MAX_UDP_MESSAGE bytes; any later index is
  // appended to what is already open.
  if (ext.uFragIndex == 0) {
    if (pending->pRecvData != nullptr) return nullptr;  // one answer at a time
    state = FragOpen(pending, head, ext, payload, MODULE_MAX_UDP_MESSAGE);
  } else {
    state = FragAdd(pending, head, ext, payload);
  }
  // A fragment that does not fit gives up the whole message, so a fresh fragment 0 can start
  // again.
  if (state < 0) {
    FragClear(pending);
    return nullptr;
  }
  if (state == 0) return nullptr;
  // On 1 the buffer holds the whole text and a terminating zero; it is released whether or not
  // parsing succeeds, and a failed parse just keeps the caller waiting.
  JsonNode *doc = Common_Json_Parse(pending->pRecvData, nullptr, nullptr);
  FragClear(pending);
  return doc;
}

}  // namespace

// Sends request to addr:port and waits for the matching answer: 0 with the parsed answer in *reply
// (freed when reply is null), -1 on bad arguments, a failed send or allocation, or a wait that
// ends without a complete answer. Each poll waits a fresh timeoutMs, so unrelated datagrams can
// stretch the total wait.
int Update_Udp_Require(const char *addr, int port, JsonNode *request, JsonNode **reply,
                       int timeoutMs) {
  // Calls on several threads may run at once; each still gets an id of its own.
  std::uint16_t requestId = std::atomic_ref<std::uint16_t>(g_nUdpRequestId).fetch_add(1);
  // The request is logged before any check, so a call that fails still leaves its input in the
  // log.
  if (request != nullptr) {
    JsonText in(Common_Json_Print(request, nullptr));
    std::printf("\n[UDP]InParam<%s>\n", in != nullptr ? in.get() : "");
  }
  // Ports above 65534 are refused here and negative ones below, so only 0 to 65534 reach the
  // socket.
  if (addr == nullptr || port > 65534) {
    std::puts("Here");
    return -1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  // addr must be a dotted IPv4 literal; inet_pton returns 1 only on success, so a host name fails
  // here.
  if (port < 0 || inet_pton(AF_INET, addr, &peer.sin_addr) != 1) return -1;
  const CommonFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock || request == nullptr) return -1;
  int length = 0;
  // Sending length + 1 bytes includes the terminating zero, where ParsePayload on the far side
  // ends the text.
  JsonText text(Common_Json_Print(request, &length));
  if (text == nullptr) return -1;
  int seq = 0;
  if (Update_udp_SendPkt(sock.get(), addr, port, 0, requestId, &seq, text.get(), length + 1) != 0) {
    return -1;
  }
  // One spare byte beyond MODULE_UDP_RECV_SIZE, which is the most recvfrom below reads.
  CommonPtr<char> buf(
      static_cast<char *>(Common_Malloc(MODULE_UDP_RECV_SIZE + 1, kUdpTag, __LINE__)));
  if (buf == nullptr) return -1;
  // PendingOwner releases any half-reassembled answer on every return, the time-out and error
  // paths included.
  ModuleClient pending{};
  struct PendingOwner {
    ModuleClient *p;
    ~PendingOwner() { FragClear(p); }
  } pendingOwner{&pending};
  for (;;) {
    pollfd p{sock.get(), POLLIN | POLLPRI, 0};
    // A timeout of zero or less makes poll return at once, so the call fails unless an answer is
    // already queued.
    int r = poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
    if (r < 0) {
      std::printf("[%s.%d]select   err[%d,%s]\n", kUdpTag, __LINE__, errno, std::strerror(errno));
      continue;
    }
    // A time-out, urgent data or an invalid descriptor ends the exchange; POLLERR or POLLHUP alone
    // goes on to the read loop.
    if (r == 0 || (p.revents & (POLLPRI | POLLNVAL)) != 0) return -1;
    // Drains every queued datagram without blocking before polling again; an empty datagram or a
    // failed read ends the drain.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(sock.get(), buf.get(), MODULE_UDP_RECV_SIZE, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &fromLen);
      if (n < 1) break;
      // Datagrams from any other address or port are skipped, so only the peer the request went to
      // can answer.
      if (from.sin_addr.s_addr != peer.sin_addr.s_addr || from.sin_port != peer.sin_port) continue;
      JsonNode *doc = TakeAnswer(&pending, requestId, buf.get(), static_cast<int>(n));
      if (doc == nullptr) continue;
      if (reply != nullptr) {
        *reply = doc;
      } else {
        Common_Json_Delete(doc);
      }
      return 0;
    }
  }
}

// ---- Periodic broadcast ----------------------------------------------------------

namespace {

// The single broadcast record of the process; its thread reads it without the lock, so its fields
// are all set before the thread is created and the payload is freed only after
// Common_Thread_Destroy.
BroadcastTask g_tBroadcast;
std::mutex g_broadcastLock;  // guards starting and stopping, not the running task

// Parses one answer, framed (with the magic) or as an HTTP datagram, and hands it to the callback
// with the sender's dotted address; doc stays owned here and is released on return.
void DeliverAnswer(BroadcastTask *task, const sockaddr_in &from, char *data, int length) {
  JsonPtr doc;
  if (HasMagic(data, length)) {
    ModuleHead head;
    ModuleFragExt ext;
    std::span<const char> payload;
    if (!SplitDatagram(data, length, &head, &ext, &payload)) return;
    // Only unfragmented replies are taken; there is no reassembly per sender.
    if ((head.uSeqFlag & MODULE_REPLY_FLAG) == 0 || head.uExtLen != 0) return;
    doc.reset(ParsePayload(payload.data(), static_cast<int>(payload.size())));
  } else {
    doc.reset(ParseHttpDatagram(data, length, HTTP_MAX_BODY_LEN));
  }
  if (doc == nullptr) return;
  const auto *b = reinterpret_cast<const unsigned char *>(&from.sin_addr.s_addr);
  char sender[16];
  std::snprintf(sender, sizeof sender, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  // task->nPort is reported rather than the sender's port; the read loop takes only datagrams from
  // that port anyway.
  task->pfnCallback(sender, task->nPort, doc.get(), task->pUserData);
}

// Broadcasts pData at most every interval seconds while collecting answers between sends, until
// the stop flag is seen or the socket shows urgent data or turns invalid.
void *staticUpdate_BroadcastCallback(ThreadHandle, void *argument) {
  auto *task = static_cast<BroadcastTask *>(argument);
  const CommonFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return nullptr;
  int on = 1;
  // Needed to send to 255.255.255.255.
  setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  int timeCount = task->nTimes;
  int interval = task->nInterval < 1 ? 1 : task->nInterval;
  std::int64_t lastSec = 0;
  int seq = 0;
  CommonPtr<char> buf;
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_port = htons(static_cast<std::uint16_t>(task->nPort));
  all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (;;) {
    std::int64_t sec = 0;
    Common_GetMonotonicTime(&sec, nullptr);
    // With nTimes of 0 or less the count is refilled each turn, so sending never ends; otherwise
    // after nTimes sends only answers are still collected.
    if (task->nTimes <= 0) timeCount = 1;
    std::printf("nTimes = %d nTimeCount = %d nInterval = %d nSec = %d nLastSec = %d\n",
                task->nTimes, timeCount, task->nInterval, static_cast<int>(sec),
                static_cast<int>(lastSec));
    // With interval 5 and a send at sec 100, the next goes at the first turn with sec at least
    // 105; turns come at most about a second apart.
    if (timeCount >= 1 && lastSec + interval <= sec) {
      std::puts("[Broadcast]Send ");
      // A payload starting with '{' is framed with request id 0; anything else goes out raw as one
      // datagram.
      if (task->nDataLen > 0 && task->pData[0] == '{') {
        Update_udp_SendPkt(sock.get(), "255.255.255.255", task->nPort, 0, 0, &seq, task->pData,
                           task->nDataLen);
      } else {
        sendto(sock.get(), task->pData, static_cast<size_t>(task->nDataLen), 0,
               reinterpret_cast<sockaddr *>(&all), sizeof all);
      }
      --timeCount;
      std::puts("[Broadcast]Send end");
      lastSec = sec;
    }
    pollfd p{sock.get(), POLLIN | POLLPRI, 0};
    int r = poll(&p, 1, 1000);
    if (r < 0) {
      std::printf("[%s.%d]select   err[%d,%s]\n", kBroadcastTag, __LINE__, errno,
                  std::strerror(errno));
    } else if (r > 0 && (p.revents & (POLLPRI | POLLNVAL)) != 0) {
      std::printf("[%s.%d]\n", kBroadcastTag, __LINE__);
      return nullptr;
    } else if (r > 0 && (p.revents & (POLLIN | POLLERR)) != 0) {
      // The receive buffer is allocated on the first readable event and kept for the thread's
      // life; a failed allocation pauses and is retried on the next event.
      if (buf == nullptr) {
        buf.reset(
            static_cast<char *>(Common_Malloc(MODULE_UDP_RECV_SIZE + 1, kBroadcastTag, __LINE__)));
      }
      if (buf == nullptr) {
        std::printf("[%s.%d]\n", kBroadcastTag, __LINE__);
        Common_Sleep(1, 0);
      } else {
        for (;;) {
          sockaddr_in from{};
          socklen_t fromLen = sizeof from;
          ssize_t n = recvfrom(sock.get(), buf.get(), MODULE_UDP_RECV_SIZE, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromLen);
          if (n < 1) break;
          // buf holds one byte more than a read can fill, so the terminator always fits.
          buf.get()[n] = '\0';
          if (ntohs(from.sin_port) != task->nPort) continue;
          DeliverAnswer(task, from, buf.get(), static_cast<int>(n));
        }
      }
    }
    // The flag is checked once per turn, so a stop takes effect within about a second.
    if (std::atomic_ref<int>(task->nStop).load() != 0) return nullptr;
  }
}

}  // namespace

// Starts the process's one broadcast; document, when given, takes precedence over data. On success
// the task holds the bytes, printed or given, and Update_Broadcast_Stop frees them with
// COMMON_FREE.
int Update_Broadcast_Start(int port, JsonNode *document, void *data, int length, int nTimes,
                           int nInterval, BroadcastReplyFn callback, void *userData) {
  if (port < 1 || port > 65534 || callback == nullptr) return -1;
  if (document == nullptr && (data == nullptr || length <= 0)) return -1;
  std::lock_guard guard(g_broadcastLock);
  // One task per process: a second start while one runs would overwrite the record
  // under the running thread.
  if (g_tBroadcast.hThread != nullptr) return -1;
  char *bytes = static_cast<char *>(data);
  int count = length;
  if (document != nullptr) {
    int textLen = 0;
    bytes = Common_Json_Print(document, &textLen);
    if (bytes == nullptr) return -1;
    // The count includes the terminating zero.
    count = textLen + 1;
  }
  g_tBroadcast.nStop = 0;
  g_tBroadcast.nPort = port;
  g_tBroadcast.pfnCallback = callback;
  g_tBroadcast.pUserData = userData;
  g_tBroadcast.nTimes = nTimes;
  g_tBroadcast.nInterval = nInterval;
  g_tBroadcast.pData = bytes;
  g_tBroadcast.nDataLen = count;
  if (Common_Thread_Create(&g_tBroadcast.hThread, "Update_Broadcast", 0, 0,
                           staticUpdate_BroadcastCallback, &g_tBroadcast) != 0) {
    // Only text printed here is freed; on failure the caller's data stays with the caller.
    if (document != nullptr) COMMON_FREE(bytes);
    g_tBroadcast.hThread = nullptr;
    g_tBroadcast.pData = nullptr;
    g_tBroadcast.nDataLen = 0;
    return -1;
  }
  return 0;
}

int Update_Broadcast_Stop() {
  std::lock_guard guard(g_broadcastLock);
  // With nothing running, stopping returns 0, so repeated calls are harmless.
  if (g_tBroadcast.hThread == nullptr) return 0;
  // The flag is set before the thread is destroyed, so its loop can see it and leave.
  std::atomic_ref<int>(g_tBroadcast.nStop).store(1);
  Common_Thread_Destroy(&g_tBroadcast.hThread);
  g_tBroadcast.hThread = nullptr;
  COMMON_FREE(g_tBroadcast.pData);
  g_tBroadcast.pData = nullptr;
  g_tBroadcast.nDataLen = 0;
  return 0;
}
