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

// Live threads of a server record (accept, UDP, connections), so that
// Update_Server_Stop can wait for all of them before the record goes away.
void ThreadEnter(const ModuleServer *server);
void ThreadLeave(const ModuleServer *server);
void WaitThreadsGone(const ModuleServer *server);

// Serves one accepted connection to its end on the calling thread and releases the
// record (the body of a connection thread).
void ServeConnection(ModuleClient *client);
// One HTTP step of a readable connection in HTTP mode.
void HttpStep(ModuleClient *client);
// Sends all of data on a non-blocking socket, waiting for room in 100 ms steps.
// -1 when the socket fails, shows an exception, the server stops, or nothing moves
// for kSendStallSeconds.
int SendAll(int sock, const char *data, int length, int *sent, ModuleServer *server);
inline constexpr int kSendStallSeconds = 60;
// Closes the connection's socket and marks it done.
void CloseClient(ModuleClient *client);

// The UDP server's handling of one datagram; addr in network byte order.
void deal_udp_data(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length);
void deal_udp_http(ModuleServer *server, std::uint32_t addr, int port, const char *data,
                   int length);
// The request or answer document of an HTTP datagram, or null.
JsonNode *ParseHttpDatagram(const char *data, int length);
// Releases every pending slot of the server.
void ReleasePending(ModuleServer *server);

// Reassembly of a fragmented message into a ModuleClient record (pRecvData,
// nRecvCount, nRecvTotal, tHead, tFragExt). Open takes the fragment with index 0;
// Add the following ones. Results: -1 the fragment does not fit (the message is to
// be given up), 0 more fragments are needed, 1 the message is complete and
// pRecvData holds nRecvTotal bytes and a terminating zero.
int FragOpen(ModuleClient *pending, const ModuleHead &head, const ModuleFragExt &ext,
             std::span<const char> payload);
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
