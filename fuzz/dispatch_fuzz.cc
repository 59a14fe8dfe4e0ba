// Requests from the network through the service's dispatcher and the factory
// endpoint, with every outside effect stood in for: commands are only formatted,
// the core module is a closed loopback port, the chip and the watchdog are absent.
//
// Input: byte 0 chooses how the rest is read (0 HTTP message, 1 framed JSON, 2 JSON
// text, 3 a "boardtype.txt" text); byte 1 chooses UDP or TCP (bit 0), whether the job
// takes a step afterwards (bit 1) and how far the clock moves (bits 2-7).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "fuzz/scratch.h"
#include "http/http.h"
#include "json/json.h"
#include "secchip/secchip.h"
#include "transport/transport.h"
#include "update/internal.h"

namespace {

std::int64_t g_clock = 100000;
std::int64_t Clock() { return g_clock; }

// Commands are formatted by the service and dropped here.
int NoCommand(const char *command) { return command != nullptr ? 0 : -1; }
// A failing digest command ends every job before the package manager, which has its
// own fuzz target, opens a path taken from a request.
int NoDigest(const char *, unsigned int, char *buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return -1;
}
int NetInfo(const char *, int, char **address, char **netmask, char **gateway, char **mac) {
  if (address != nullptr) *address = COMMON_STRDUP("192.168.1.20");
  if (netmask != nullptr) *netmask = COMMON_STRDUP("255.255.255.0");
  if (gateway != nullptr) *gateway = COMMON_STRDUP("192.168.1.1");
  if (mac != nullptr) *mac = COMMON_STRDUP("00:12:34:ab:cd:ef");
  return 0;
}
int NoOpen(const char *, int) { return -1; }
int NoIoctl(int, unsigned long, void *) { return -1; }
int NoClose(int) { return 0; }

// A loopback port with nothing listening: bound for a moment, then released.
int ClosedPort() {
  int port = 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

ModuleServer g_server;
ModuleClient g_client;

void SetUp() {
  // The console copy of every request would drown the fuzzer's own output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  Logger *logger = nullptr;
  Common_Log_Create(&logger, "Update", kLogDebug);
  Common_Log_SetDefault(logger);

  // Nothing is ever written into it (the commands only pass through).
  const std::string &dir = fuzz_support::ScratchDir("dispatch_fuzz");
  static const std::string updateFile = dir + "/updatefile";
  static const std::string watchdog = dir + "/watchdog";

  update_detail::UpdateSeams seams = update_detail::DefaultSeams();
  seams.pfnMonotonicSeconds = Clock;
  seams.pfnSysCmd = NoCommand;
  seams.pfnExeCmd = NoDigest;
  seams.pfnNetInfo = NetInfo;
  seams.szUpdateFile = updateFile.c_str();
  seams.szWatchdog = watchdog.c_str();
  seams.nCorePort = ClosedPort();
  update_detail::SetSeams(&seams);
  static const SecChipOps chip{NoOpen, NoIoctl, NoClose};
  SecChip_SetOps(&chip);

  Update_Service_Init();
  g_client.nSock = -1;
  g_client.pServer = &g_server;
}

JsonNode *ReadHttp(const char *data, int size) {
  HttpMessage message;
  Common_Http_Init(&message);
  JsonNode *tree = nullptr;
  if (Common_Http_Parse(data, size, &message) >= 0 && message.nState == HTTP_STATE_COMPLETE)
    Common_Http_Http2Json(&message, &tree);
  Common_Http_Free(&message);
  return tree;
}

JsonNode *ReadJson(const char *data, std::size_t size, bool framed) {
  std::size_t skip = 0;
  if (framed) {
    if (size < sizeof(ModuleHead)) return nullptr;
    ModuleHead head;
    std::memcpy(&head, data, sizeof head);
    skip = sizeof head + head.uExtLen;
    if (skip > size) return nullptr;
  }
  const std::string text(data + skip, size - skip);
  return Common_Json_Parse(text.c_str(), nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const int mode = data[0] % 4;
  const int flags = data[1];
  const char *rest = reinterpret_cast<const char *>(data + 2);
  const std::size_t length = size - 2;

  if (mode == 3) {
    const std::string text(rest, length);
    unsigned int boardType = 0;
    update_detail::ScanBoardTypeForTest(text.c_str(), &boardType);
    return 0;
  }

  JsonPtr request(mode == 0 ? ReadHttp(rest, static_cast<int>(length))
                            : ReadJson(rest, length, mode == 1));
  g_clock += flags >> 2;
  ModuleClient *client = (flags & 1) != 0 ? &g_client : nullptr;

  JsonNode *reply = nullptr;
  static_Update_CallFunctions(client, request.get(), &reply, nullptr);
  Common_Json_Delete(reply);
  reply = nullptr;
  Update_crypto_CallFunctions(client, request.get(), &reply, nullptr);
  Common_Json_Delete(reply);

  // A job that was accepted takes a step, so its commands are formatted from the
  // request's values; otherwise it ends, so the next input can start one.
  if (g_tUpdatInfo.nStatus != 0) {
    if ((flags & 2) != 0) Update_Thread();
    if (g_tUpdatInfo.nStatus != 0 && (flags & 2) == 0) UpdateInfoFree(-1);
  }
  return 0;
}
