// The request transport of the service: the TCP and UDP servers of the request port
// with the module framing (a 16-byte ModuleHead before the JSON text) and plain
// HTTP/1.1 on the same port, and the client side that calls other modules.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/thread.h"
#include "http/http.h"

struct JsonNode;

// The framing is little-endian on the wire and the records below are read and
// written as they lie in memory; every board this runs on is little-endian.
static_assert(std::endian::native == std::endian::little, "module framing assumes little-endian");

// ---- Module framing --------------------------------------------------------------
inline constexpr unsigned char MODULE_MAGIC[4] = {0x79, 0x65, 0x6C, 0x6B};  // "yelk"
inline constexpr int MODULE_HEAD_SIZE = 16;
inline constexpr int MODULE_FRAG_EXT_SIZE = 12;
// Bit 15 of uSeqFlag marks an answer; bits 0 to 14 carry the sequence number.
inline constexpr std::uint16_t MODULE_REPLY_FLAG = 0x8000;
inline constexpr std::uint16_t MODULE_SEQ_MASK = 0x7FFF;
// UDP datagrams stay within one Ethernet frame.
inline constexpr int MODULE_UDP_MAX_DATAGRAM = 1400;
inline constexpr int MODULE_UDP_FRAG_PAYLOAD =
    MODULE_UDP_MAX_DATAGRAM - MODULE_HEAD_SIZE - MODULE_FRAG_EXT_SIZE;  // 1372
inline constexpr int MODULE_UDP_RECV_SIZE = 1600;
inline constexpr int MODULE_PENDING_SLOTS = 8;
// Seconds a partly received fragmented UDP message is kept without a new fragment.
inline constexpr int MODULE_PENDING_SECONDS = 60;
// Largest framed answer the module client reads and the largest message a
// fragmented datagram series may carry. The bounds keep a head that announces 2 GiB
// from reserving the camera's memory (and keep every length sum inside an int).
inline constexpr int MODULE_MAX_PAYLOAD = 16 * 1024 * 1024;
inline constexpr int MODULE_MAX_UDP_MESSAGE = 1024 * 1024;
// Largest request the servers take: a framed payload (with its extension), an HTTP
// body, a reassembled UDP message. The requests of this service are under 1 KiB (the
// largest, an update start over FTP, is a few hundred bytes with a usual file path);
// 8 KiB still takes a file path of PATH_MAX and keeps the worst request of that size
// (a JSON array of 4,000 zeros) within a few milliseconds of the one thread that
// answers discovery. Larger ones are refused as soon as their length is known: the
// connection is closed without an answer, the datagram is ignored.
inline constexpr int MODULE_MAX_REQUEST = 8 * 1024;
// Fixed reply of a framed TCP request whose handler left no document.
inline constexpr char MODULE_EMPTY_REPLY[] = "{\"Header\":{\"Code\":0}}";

struct ModuleHead {
  unsigned char uMagic[4];   // MODULE_MAGIC
  std::int32_t nPayloadLen;  // bytes of payload after the head and its extension
  std::uint8_t uReserved1;
  std::uint8_t uExtLen;    // bytes between the head and the payload
  std::uint16_t uSeqFlag;  // sequence number (bits 0-14), reply flag (bit 15)
  std::uint16_t uRequestId;
  std::uint16_t uReserved2;
};
// The same offsets on the 32-bit camera and on 64-bit hosts: peers read this head.
static_assert(sizeof(ModuleHead) == MODULE_HEAD_SIZE);
static_assert(offsetof(ModuleHead, nPayloadLen) == 4 && offsetof(ModuleHead, uReserved1) == 8 &&
              offsetof(ModuleHead, uExtLen) == 9 && offsetof(ModuleHead, uSeqFlag) == 10 &&
              offsetof(ModuleHead, uRequestId) == 12 && offsetof(ModuleHead, uReserved2) == 14);

// The extension of a UDP fragment (right after the head).
struct ModuleFragExt {
  std::uint8_t uIsFrag;  // 1
  std::uint8_t uReserved[3];
  std::int32_t nTotalLen;    // payload bytes of the whole message
  std::uint16_t uFragNum;    // fragments of the message
  std::uint16_t uFragIndex;  // this fragment, from 0
};
static_assert(sizeof(ModuleFragExt) == MODULE_FRAG_EXT_SIZE);
static_assert(offsetof(ModuleFragExt, nTotalLen) == 4 && offsetof(ModuleFragExt, uFragNum) == 8 &&
              offsetof(ModuleFragExt, uFragIndex) == 10);

struct ModuleServer;
struct ModuleClient;

// The request handler. client: the TCP connection, or null for a UDP datagram.
// request: owned by the server, read only. reply: empty on entry; a document stored
// there passes to the server. Result 0: handled; anything else: failed.
using ModuleHandler = int (*)(ModuleClient *client, JsonNode *request, JsonNode **reply,
                              void *userData);

struct ModuleServer {
  int nTcpPort;
  int nTcpSock;             // -1 when making it failed
  ThreadHandle hTcpThread;  // accept thread
  int nUdpPort;
  int nUdpSock;
  int nBroadcastOn;  // 1 once SO_BROADCAST is on for nUdpSock
  ThreadHandle hUdpThread;
  int nStop;                 // non-zero ends the server threads (Update_Server_Stop)
  ModuleHandler pfnHandler;  // may be absent
  void *pUserData;
  ModuleClient *pPending[MODULE_PENDING_SLOTS];  // partly received UDP messages
  int nPendingNum;
  char szNonce[21];  // kept by the factory authorisation
  char szOpaque[9];
  int nNonceTime;
};

struct ModuleClient {
  int nDone;        // 1: finished, the thread releases everything
  int nSock;        // -1 once closed
  char *pRecvData;  // payload + extension + 1 bytes
  int nRecvCount;
  int nRecvTotal;
  char *pSendData;  // framed reply text being sent
  int nSendCount;
  int nSendTotal;
  ModuleHead tHead;  // the request's head, reused as the reply's
  int nHeadCount;    // head bytes received, later head bytes sent
  ModuleServer *pServer;
  int nHttpMode;
  int nProbed;
  HttpMessage tHttpReq;
  std::uint32_t nPeerAddr;  // pending UDP messages: sender (network byte order)
  int nPeerPort;            //   sender's port (host byte order)
  ModuleFragExt tFragExt;   //   first fragment's extension (uFragIndex: last taken)
  std::int64_t nLastTime;   //   monotonic seconds of the last fragment
  ThreadHandle hThread;
};

// ---- Servers -----------------------------------------------------------------------
// type: SOCK_STREAM or SOCK_DGRAM. An IPv4 socket bound to every local address at
// port with SO_REUSEADDR; a stream socket is also non-blocking and listening
// (backlog 20). -1 when any step fails.
int Update_CreateSocket(int type, int port);
// Port 1..65534. Starts the accept thread "Update_Tcp_Start"; a socket that could
// not be made (-1 in nTcpSock) leaves the thread idling. -1 for a bad port or when
// the thread cannot be started.
int Update_Tcp_Start(ModuleServer *server);
// Port 1..65534. Starts the receive thread "Update_Udp_Start".
int Update_Udp_Start(ModuleServer *server);
// Both starts refuse (-1) a record whose server of that kind runs already (its
// thread handle is set): a second start would take its socket from the running
// thread. A record ended by Update_Server_Stop may be started again.
//
// Ends the servers of the record: sets nStop, wakes and lets every connection of it
// close, waits until the accept, UDP and connection threads of the record have
// ended, closes both sockets, clears the thread handles and nStop and releases the
// pending UDP slots. The service never calls it (it serves for the life of the
// process); tests and tools that start servers do. Returns 0; -1 for a null record.
int Update_Server_Stop(ModuleServer *server);

// Sends length bytes of data framed to addr:port as one datagram or as fragments,
// one sequence number from *seq per datagram (wrapping from 32767 to 0). 0, or -1
// for a bad argument, an address that is not dotted IPv4, a message longer than
// MODULE_MAX_UDP_MESSAGE, or no memory. Send errors are not reported.
int Update_udp_SendPkt(int sock, const char *addr, int port, int replyFlag, int requestId, int *seq,
                       const void *data, int length);

// ---- Module client -----------------------------------------------------------------
// One framed exchange over TCP within timeoutMs in all. 0: *reply (when given) holds
// the answer, owned by the caller. -1 on every failure; *reply is then untouched.
int Update_Tcp_Require(const char *addr, int port, JsonNode *request, JsonNode **reply,
                       int timeoutMs);
// The same exchange with the console lines "InParam<..>" and "OutParam<..>".
int Update_Require(const char *addr, int port, JsonNode *request, JsonNode **reply, int timeoutMs);
// One exchange in datagrams; timeoutMs bounds each wait for an answer.
int Update_Udp_Require(const char *addr, int port, JsonNode *request, JsonNode **reply,
                       int timeoutMs);

// Answer of a periodic broadcast: sender as dotted text, the broadcast port, the
// answer document (released when the callback returns), user data.
using BroadcastReplyFn = void (*)(const char *addr, int port, JsonNode *answer, void *userData);

struct BroadcastTask {
  ThreadHandle hThread;
  int nStop;
  int nPort;
  BroadcastReplyFn pfnCallback;
  void *pUserData;
  int nTimes;     // broadcasts to send; 0 or less: without end
  int nInterval;  // seconds between them (at least 1 is used)
  char *pData;    // owned
  int nDataLen;
};

// Broadcasts document (its formatted text) or, without one, the length bytes of data
// (a block of the tagged allocator that the task takes over on success; on -1 it
// stays the caller's) to 255.255.255.255:port nTimes times, nInterval seconds apart,
// and hands every answer to callback until Update_Broadcast_Stop. -1 for a bad
// argument, when a broadcast already runs, or when the thread cannot be started.
int Update_Broadcast_Start(int port, JsonNode *document, void *data, int length, int nTimes,
                           int nInterval, BroadcastReplyFn callback, void *userData);
// Ends the broadcast thread and releases its data. Returns 0.
int Update_Broadcast_Stop();

// Request id of the next Update_Udp_Require.
extern std::uint16_t g_nUdpRequestId;
