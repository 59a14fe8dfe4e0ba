// syscmd: runs one shell command through the device's command server, the way the
// service runs its commands, and exits with MySys_Cmd's result (0 ended, 1 not run,
// 2 killed after the time limit).
//
//   syscmd 'COMMAND'
#include <cstdio>

#include "common/cmd.h"
#include "common/log.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: syscmd 'COMMAND'\n");
    return 64;
  }
  Logger *logger = nullptr;
  if (Common_Log_Create(&logger, "syscmd", kLogInfo) == 0) Common_Log_SetDefault(logger);
  const int rc = MySys_Cmd(argv[1]);
  return rc == 0 ? 0 : rc == -2 ? 2 : 1;
}
