#include "common/log.h"

#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/base.h"
#include "common/internal.h"

namespace {

constexpr std::size_t kHeaderMax = 127;  // characters of the header alone
constexpr std::size_t kLineMax = 1021;   // characters of header and message together
constexpr std::size_t kNameMax = 30;
constexpr std::size_t kExeNameMax = 126;
static_assert(kLineMax < sizeof(Logger::szLine));

constexpr std::array<const char *, 4> kColours = {
    "\033[0;31m",  // error: red
    "\033[0;33m",  // warning: yellow
    "\033[0m",     // information: terminal default
    "\033[0;36m",  // debug: cyan
};
constexpr const char *kColourReset = "\033[0m";

std::atomic<log_detail::ClockSource> g_clockSource{nullptr};

// The default logger is read on every print without a lock; creating or replacing
// it is serialised so that two first users do not both create one.
std::atomic<Logger *> g_defaultLogger{nullptr};
std::recursive_mutex g_defaultMutex;

// The file name of the running executable, or "Default" when it cannot be read.
void ExecutableName(char (&name)[kExeNameMax + 1]) {
  char target[4096];
  ssize_t length = readlink("/proc/self/exe", target, sizeof(target) - 1);
  std::string_view base;
  if (length > 0) {
    base = std::string_view(target, static_cast<std::size_t>(length));
    if (const std::size_t slash = base.find_last_of('/'); slash != std::string_view::npos) {
      base.remove_prefix(slash + 1);
    }
  }
  if (base.empty()) base = "Default";
  base = base.substr(0, kExeNameMax);
  std::memcpy(name, base.data(), base.size());
  name[base.size()] = '\0';
}

}  // namespace

namespace log_detail {

void SetClockSource(ClockSource source) { g_clockSource.store(source, std::memory_order_release); }

LogClock Now() {
  if (ClockSource source = g_clockSource.load(std::memory_order_acquire)) return source();
  LogClock now{};
  Common_GetMonotonicTime(&now.monoSeconds, &now.monoMilliseconds);
  Common_GetTimeOfDay(&now.wallSeconds, nullptr);
  return now;
}

}  // namespace log_detail

int Common_Log_Create(Logger **logger, const char *name, int level) {
  if (logger == nullptr) return -1;
  auto *fresh = static_cast<Logger *>(
      Common_Malloc(static_cast<int>(sizeof(Logger)), "Common_Log_Create", __LINE__));
  if (fresh == nullptr) return -1;
  std::memset(fresh, 0, sizeof(Logger));
  fresh->uLevel = (level < kLogError || level > kLogDebug) ? static_cast<unsigned>(kLogDebug)
                                                           : static_cast<unsigned>(level);
  fresh->nActive = 1;
  if (name != nullptr) std::memcpy(fresh->szName, name, strnlen(name, kNameMax));
  // Without its lock the logger could not keep lines of different threads apart.
  if (Common_Lock_Create(&fresh->hLock, nullptr) != 0) {
    Common_Free(fresh, "Common_Log_Create", __LINE__);
    return -1;
  }
  fresh->nStart = static_cast<int>(log_detail::Now().monoSeconds);
  *logger = fresh;
  // Statistics are a diagnostic extra: a logger without them still logs.
  Common_Thread_Create(&fresh->hDumpThread, "SystemDumpInfo", 0, 0, log_detail::DumpThreadRoutine,
                       fresh);
  return 0;
}

int Common_Log_Destroy(Logger **logger) {
  if (logger == nullptr || *logger == nullptr) return -1;
  Logger *victim = *logger;
  *logger = nullptr;
  // A destroyed default must not stay reachable through Common_Log_Default().
  Logger *expected = victim;
  g_defaultLogger.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  // The statistics thread may print through this very logger when it is the default,
  // so it is stopped before the lock and the record go away.
  std::atomic_ref<int>(victim->nActive).store(0, std::memory_order_release);
  Common_Thread_Destroy(&victim->hDumpThread);
  Common_Lock_Destroy(&victim->hLock);
  Common_Free(victim, "Common_Log_Destroy", __LINE__);
  return 0;
}

Logger *Common_Log_Default() {
  if (Logger *current = g_defaultLogger.load(std::memory_order_acquire)) return current;
  std::lock_guard<std::recursive_mutex> guard(g_defaultMutex);
  if (Logger *current = g_defaultLogger.load(std::memory_order_acquire)) return current;
  char name[kExeNameMax + 1];
  ExecutableName(name);
  Logger *fresh = nullptr;
  if (Common_Log_Create(&fresh, name, kLogError) != 0) return nullptr;
  g_defaultLogger.store(fresh, std::memory_order_release);
  return fresh;
}

void Common_Log_SetDefault(Logger *logger) {
  Logger *previous = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_defaultMutex);
    previous = g_defaultLogger.exchange(logger, std::memory_order_acq_rel);
  }
  // Destroyed outside the mutex: destruction waits for the old logger's statistics
  // thread, which may itself be asking for the default logger. Installing the current
  // default again keeps it alive.
  if (previous != nullptr && previous != logger) Common_Log_Destroy(&previous);
}

void Common_Log_Print(Logger *logger, int level, int line, const char *function,
                      const char *levelText, const char *format, ...) {
  if (logger == nullptr || static_cast<unsigned>(level) > logger->uLevel) return;
  const int threadId = static_cast<int>(gettid());
  char threadName[16] = {};
  prctl(PR_GET_NAME, threadName, 0, 0, 0);

  Common_Lock_Lock(logger->hLock);
  const log_detail::LogClock now = log_detail::Now();
  char *text = logger->szLine;
  std::memset(text, 0, sizeof(logger->szLine));
  std::snprintf(text, kHeaderMax + 1,
                "%s(%06d.%03d) - [%s] [%s:%d] %s/%-3d: ", levelText != nullptr ? levelText : "",
                static_cast<int>(now.monoSeconds - logger->nStart), now.monoMilliseconds,
                logger->szName, threadName, threadId, function != nullptr ? function : "", line);
  const std::size_t header = std::strlen(text);
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + header, kLineMax + 1 - header, format, args);
    va_end(args);
  }

  syslog(LOG_USER | LOG_NOTICE, "%s", text);

  DateTime local{};
  Common_TimeToLocal(now.wallSeconds, &local);
  // Colour, date and line in one call, so the stream keeps them together even against
  // a line of another logger.
  const char *colour = static_cast<unsigned>(level) < kColours.size() ? kColours[level] : "";
  std::printf("%s%02d-%02d %02d:%02d:%02d %s", colour, local.ucMonth, local.ucDay, local.ucHour,
              local.ucMinute, local.ucSecond, text);
  Common_Lock_Unlock(logger->hLock);

  std::fputs(kColourReset, stdout);
  std::fflush(stdout);
}
