// coremodule: the core-module stand-in of the device sandbox.
//
//   coremodule [--port N] [--script FILE] [--record FILE] [--serial TEXT]
//
// Serves the module framing and HTTP on TCP port N (default 10009) on every local
// address. Replies come from the script file, read anew for every request, or from
// the built-in defaults; every request is appended to the record file as one compact
// JSON line. Ends on SIGTERM or SIGINT. See testenv/device/README.md for the script.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"
#include "testenv/coremodule/coremodule.h"
#include "transport/transport.h"

int main(int argc, char **argv) {
  coremodule::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--script" && hasValue) {
      options.script = argv[++i];
    } else if (arg == "--record" && hasValue) {
      options.record = argv[++i];
    } else if (arg == "--serial" && hasValue) {
      options.serial = argv[++i];
    } else {
      std::fprintf(
          stderr, "usage: coremodule [--port N] [--script FILE] [--record FILE] [--serial TEXT]\n");
      return 2;
    }
  }
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Logger *logger = nullptr;
  if (Common_Log_Create(&logger, "coremodule", kLogInfo) == 0) Common_Log_SetDefault(logger);

  ModuleServer server{};
  server.nTcpPort = options.port;
  server.pfnHandler = coremodule::Handler;
  server.pUserData = &options;
  if (Update_Tcp_Start(&server) != 0 || server.nTcpSock < 0) {
    std::fprintf(stderr, "coremodule: cannot listen on port %d\n", options.port);
    Update_Server_Stop(&server);
    return 1;
  }
  std::printf("coremodule: listening on port %d\n", options.port);
  std::fflush(stdout);
  for (;;) {
    int received = 0;
    // SIGHUP needs nothing: the script is read for every request anyway.
    if (sigwait(&signals, &received) == 0 && received != SIGHUP) break;
  }
  Update_Server_Stop(&server);
  return 0;
}
