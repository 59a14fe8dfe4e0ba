// Pieces of the transport shared between its files, its tests and its fuzz target.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "json/json.h"
#include "transport/transport.h"

namespace transport_detail {

inline bool HasMagic(const void *data, int length) {
  const auto *b = static_cast<const unsigned char *>(data);
  return length >= 4 && b[0] == MODULE_MAGIC[0] && b[1] == MODULE_MAGIC[1] &&
         b[2] == MODULE_MAGIC[2] && b[3] == MODULE_MAGIC[3];
}

inline bool IsTransient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ETIMEDOUT;
}

inline bool Stopping(ModuleServer *server) {
  return server != nullptr && std::atomic_ref<int>(server->nStop).load() != 0;
}

// The document {"Header":{"Code":code}}, or null without memory.
JsonNode *MakeCodeReply(int code);

// Stack of every server thread (accept, UDP, connection). Measured on x86-64: a
// connection serving the deepest document the JSON layer admits (512 levels) over
// HTTP and framed, parsing, duplicating and printing it, touches under 100 KiB;
// sanitizer builds need several times that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kServerThreadStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kServerThreadStack = 1024 * 1024;
#else
inline constexpr int kServerThreadStack = 256 * 1024;
#endif
#else
inline constexpr int kServerThreadStack = 256 * 1024;
#endif

// Life of a server record (accept, UDP and connection threads). A start claims
// the record's thread slot and counts the thread in; Update_Server_Stop wakes every
// thread of the record through one wake-up descriptor and waits until all have left.
// ClaimStart: false when that server of the record runs already or the descriptor
// cannot be made; on true the thread is counted in (ThreadLeave if it never starts).
bool ClaimStart(ModuleServer *server, ThreadHandle *slot);
void ThreadEnter(const ModuleServer *server);
void ThreadLeave(const ModuleServer *server);
// The descriptor that turns readable when the record is being stopped; -1 for none.
int StopDescriptor(const ModuleServer *server);

// Readiness of one socket, woken early by the stop descriptor (-1: none).
enum class Ready { kEvents, kTimeout, kStop };
// Waits up to timeoutMs (-1: without limit) for events on sock; *revents gets what
// poll reported for it. An interrupted wait counts as a time-out.
Ready WaitReady(int sock, short events, int stopFd, int timeoutMs, short *revents);
// Sleeps up to ms unless the record is being stopped; false when it is.
bool PauseUnlessStopped(int stopFd, int ms);

// Tunables of a connection, shortened by tests. Keep-alive probing reaps connections
// whose peer vanished without a word (power loss, cable pulled): nothing else would
// ever end their threads. A reply that the peer takes nothing of for the stall limit
// is given up, so that a peer that stops reading cannot hold a thread for ever.
struct ConnectionTunables {
  std::atomic<int> nKeepIdleSeconds{60};
  std::atomic<int> nKeepIntervalSeconds{15};
  std::atomic<int> nKeepCount{4};
  std::atomic<int> nSendStallMs{60000};
};
ConnectionTunables &Tunables();

// Serves one accepted connection to its end on the calling thread and releases the
// record (the body of a connection thread).
void ServeConnection(ModuleClient *client);
// One HTTP step of a readable connection in HTTP mode.
void HttpStep(ModuleClient *client);
// Sends all of data on a non-blocking socket, waiting for room. -1 when the socket
// fails, shows an exception, the server stops, or nothing moves for the stall limit.
int SendAll(int sock, const char *data, int length, int *sent, ModuleServer *server);
// Closes the connection's socket and marks it done.
void CloseClient(ModuleClient *client);

// The UDP server's handling of one datagram; addr in network byte order.
void deal_udp_data(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length);
void deal_udp_http(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length);
// The request or answer document of an HTTP datagram, or null; a body longer than
// maxBody is refused.
JsonNode *ParseHttpDatagram(const char *data, int length, int maxBody);
// Releases every pending slot of the server.
void ReleasePending(ModuleServer *server);

// Reassembly of a fragmented message into a ModuleClient record (pRecvData,
// nRecvCount, nRecvTotal, tHead, tFragExt). Open takes the fragment with index 0;
// Add the following ones. Results: -1 the fragment does not fit (the message is to
// be given up), 0 more fragments are needed, 1 the message is complete and
// pRecvData holds nRecvTotal bytes and a terminating zero.
// maxTotal: the largest message taken (MODULE_MAX_REQUEST on the server).
int FragOpen(ModuleClient *pending, const ModuleHead &head, const ModuleFragExt &ext,
             std::span<const char> payload, int maxTotal);
int FragAdd(ModuleClient *pending, const ModuleHead &head, const ModuleFragExt &ext,
            std::span<const char> payload);
// Releases the reassembly buffer.
void FragClear(ModuleClient *pending);
// Splits a framed datagram into head, extension (zeroed when absent) and payload;
// false when it is not framed or shorter than its head announces.
bool SplitDatagram(const char *data, int length, ModuleHead *head, ModuleFragExt *ext,
                   std::span<const char> *payload);
inline bool IsFragment(const ModuleHead &head, const ModuleFragExt &ext) {
  return head.uExtLen == MODULE_FRAG_EXT_SIZE && ext.uIsFrag == 1;
}
inline std::uint16_t NextSeq(std::uint16_t seq) {
  return static_cast<std::uint16_t>((seq + 1) & MODULE_SEQ_MASK);
}

// Parses length bytes as JSON text (they end at the first zero byte or at length).
JsonNode *ParsePayload(const char *data, int length);

}  // namespace transport_detail
