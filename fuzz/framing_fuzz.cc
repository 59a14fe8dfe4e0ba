// Feeds the module framing's parsing code with untrusted bytes: a TCP byte stream
// through a real connection routine, and a series of UDP datagrams (fragments among
// them) through the datagram handlers and the reassembly of pending messages.
//
// Input: the first byte chooses the mode; the rest is the stream, or datagrams each
// preceded by a two-byte length.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "transport/internal.h"

using namespace transport_detail;

namespace {

int Handler(ModuleClient *client, JsonNode *request, JsonNode **reply, void *) {
  if (client != nullptr) {
    // A small answer that keeps HTTP connections open, so pipelined requests run;
    // an echo could outgrow the socket pair nobody reads.
    *reply =
        Common_Json_Parse(R"({"Header":{"Code":0,"Connection":"Keep-Alive"}})", nullptr, nullptr);
    return 0;
  }
  // Datagram answers go nowhere, so the request is echoed to run the reply writers.
  *reply = Common_cJSON_Duplicate(request, 1);
  if (*reply != nullptr && Common_Json_GetItem(*reply, -1, "Header") == nullptr) {
    Common_Json_Delete(*reply);
    *reply = MakeCodeReply(0);
  }
  return 0;
}

void FeedStream(const std::uint8_t *data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return;
  // Room for the whole input, then the writing side is shut so the connection ends.
  int room = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  static ModuleServer server{};
  server.pfnHandler = Handler;
  auto *client = static_cast<ModuleClient *>(COMMON_MALLOC(sizeof(ModuleClient)));
  if (client == nullptr) {
    close(pair[0]);
    close(pair[1]);
    return;
  }
  std::memset(client, 0, sizeof *client);
  client->pServer = &server;
  client->nSock = pair[1];
  ServeConnection(client);  // closes pair[1] and releases the record
  close(pair[0]);
}

void FeedDatagrams(const std::uint8_t *data, size_t size) {
  static ModuleServer server{};
  server.pfnHandler = Handler;
  server.nUdpSock = -1;  // replies are made and printed but go nowhere
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1] & 0x07) << 8;
    at += 2;
    if (length > size - at) length = size - at;
    // Each datagram in a buffer of its own size, so any read past it is seen.
    auto *copy = static_cast<char *>(COMMON_MALLOC(static_cast<int>(length) + 1));
    if (copy == nullptr) break;
    std::memcpy(copy, data + at, length);
    copy[length] = '\0';
    int port = 1000 + (data[at - 1] >> 7);  // two senders
    if (length < 4 || HasMagic(copy, static_cast<int>(length))) {
      deal_udp_data(&server, htonl(INADDR_LOOPBACK), port, copy, static_cast<int>(length));
    } else {
      deal_udp_http(&server, htonl(INADDR_LOOPBACK), port, copy, static_cast<int>(length));
    }
    COMMON_FREE(copy);
    at += length;
  }
  ReleasePending(&server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  if ((data[0] & 1) == 0) {
    FeedStream(data + 1, size - 1);
  } else {
    FeedDatagrams(data + 1, size - 1);
  }
  return 0;
}
