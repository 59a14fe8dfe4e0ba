// Logging: a Logger writes each accepted line to the system log and, coloured and
// dated, to standard output; every Logger also runs the "SystemDumpInfo" statistics
// thread. Every part of the service prints through Common_Log_Default().
#pragma once

#include "common/thread.h"

enum LogLevel : int {
  kLogError = 0,  // "[ERROR]"
  kLogWarn = 1,   // "[WARN ]"
  kLogInfo = 2,   // "[INFO ]"
  kLogDebug = 3,  // "[DEBUG]"
};

struct Logger {
  int nActive;               // 1 from creation until destruction
  unsigned int uLevel;       // threshold 0..3: lines above it are dropped
  char szName[32];           // at most 30 characters of the name
  char szLine[1024];         // where each line is composed
  int nStart;                // monotonic seconds at creation
  LockHandle hLock;          // serialises composition and console output
  ThreadHandle hDumpThread;  // "SystemDumpInfo"
};

int Common_Log_Create(Logger **logger, const char *name, int level);
int Common_Log_Destroy(Logger **logger);
Logger *Common_Log_Default();
void Common_Log_SetDefault(Logger *logger);
void Common_Log_Print(Logger *logger, int level, int line, const char *function,
                      const char *levelText, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// The usual call: through the default logger, with the caller's function and line.
#define COMMON_LOG(level, text, ...) \
  Common_Log_Print(Common_Log_Default(), (level), __LINE__, __func__, (text), __VA_ARGS__)
#define LOG_ERR(...) COMMON_LOG(kLogError, "[ERROR]", __VA_ARGS__)
#define LOG_WARN(...) COMMON_LOG(kLogWarn, "[WARN ]", __VA_ARGS__)
#define LOG_INFO(...) COMMON_LOG(kLogInfo, "[INFO ]", __VA_ARGS__)
#define LOG_DEBUG(...) COMMON_LOG(kLogDebug, "[DEBUG]", __VA_ARGS__)
