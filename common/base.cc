/*
 * Wraps the C library's allocation, string comparison and clock calls with rules of its own.
 * Allocations of zero or fewer bytes give null, and every fresh block starts as an empty string.
 * Each allocation or free is reported to the memory accounting only while Common_Memory_IsDebug
 * reads a nonzero flag. The duplicating functions allocate through Common_Malloc, so their copies
 * carry the caller's tag and go back through Common_Free. The time functions read the monotonic or
 * wall clock and split or join seconds and milliseconds, and Common_GetLocalTime chains the wall
 * clock into Common_TimeToLocal.
 */
#include "common/base.h"

#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/memdebug.h"

void *Common_Malloc(int size, const char *tag, int line) {
  // A non-positive size is refused before the cast to size_t, where -1 would otherwise become a
  // huge request.
  if (size <= 0) return nullptr;
  auto *block = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
  if (block == nullptr) return nullptr;
  block[0] = '\0';  // a fresh block is always a valid empty string
  if (Common_Memory_IsDebug()) memdebug_detail::RecordMalloc(block, size, tag, line);
  return block;
}

void Common_Free(void *block, const char *tag, int line) {
  // A null block returns at once, so it is neither recorded nor passed to free.
  if (block == nullptr) return;
  if (Common_Memory_IsDebug()) memdebug_detail::RecordFree(block, tag, line);
  std::free(block);
}

char *Common_Strdup(const char *string, const char *tag, int line) {
  if (string == nullptr) return nullptr;
  size_t size = std::strlen(string) + 1;
  auto *copy = static_cast<char *>(Common_Malloc(static_cast<int>(size), tag, line));
  if (copy != nullptr) std::memcpy(copy, string, size);
  return copy;
}

char *Common_Strndup(const char *string, int n, const char *tag, int line) {
  if (string == nullptr || n < 0) return nullptr;
  // strnlen reads at most n bytes, so the source need not be terminated within them; for "abcdef"
  // with n 3, size is 4 and the copy is "abc".
  size_t size = strnlen(string, static_cast<size_t>(n)) + 1;
  auto *copy = static_cast<char *>(Common_Malloc(static_cast<int>(size), tag, line));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, string, size - 1);
  // The terminator is written here because the memcpy stops one byte short of it.
  copy[size - 1] = '\0';
  return copy;
}

int Common_Memory_IsDebug() {
  return memdebug_detail::g_nDebugFlag.load(std::memory_order_relaxed);
}

int Common_StrCmp(const char *a, const char *b) {
  // Exactly one null gives -1 whichever side it is on, so swapping the arguments does not flip the
  // sign in that case.
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : -1;
  return std::strcmp(a, b);
}

int Common_StrCaseCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : -1;
  return strcasecmp(a, b);
}

int Common_StrnCmp(const char *a, const char *b, int n) {
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : -1;
  // A count of zero or less compares equal without reading either string.
  return n <= 0 ? 0 : std::strncmp(a, b, static_cast<size_t>(n));
}

int Common_StrnCaseCmp(const char *a, const char *b, int n) {
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : -1;
  return n <= 0 ? 0 : strncasecmp(a, b, static_cast<size_t>(n));
}

void Common_Sleep(int seconds, int microseconds) {
  timespec req{seconds, static_cast<long>(microseconds) * 1000L};
  // Signals (SIGCHLD from command children) must not cut a sleep short.
  while (nanosleep(&req, &req) == -1 && errno == EINTR) {
  }
}

int Common_GetMonotonicTime(std::int64_t *seconds, int *milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (seconds != nullptr) *seconds = ts.tv_sec;
  if (milliseconds != nullptr) *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
  return 0;
}

int Common_GetTimeOfDay(std::int64_t *seconds, int *milliseconds) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  if (seconds != nullptr) *seconds = tv.tv_sec;
  if (milliseconds != nullptr) *milliseconds = static_cast<int>(tv.tv_usec / 1000);
  return 0;
}

int Common_TimeToLocal(std::int64_t time, DateTime *dt) {
  if (dt == nullptr) return -1;
  time_t t = static_cast<time_t>(time);
  tm local{};
  localtime_r(&t, &local);
  dt->usYear = static_cast<std::uint16_t>(local.tm_year + 1900);
  dt->ucMonth = static_cast<std::uint8_t>(local.tm_mon + 1);
  dt->ucDay = static_cast<std::uint8_t>(local.tm_mday);
  dt->ucHour = static_cast<std::uint8_t>(local.tm_hour);
  dt->ucMinute = static_cast<std::uint8_t>(local.tm_min);
  dt->ucSecond = static_cast<std::uint8_t>(local.tm_sec);
  dt->ucWeekDay = static_cast<std::uint8_t>(local.tm_wday);
  dt->usYearDay = static_cast<std::uint16_t>(local.tm_yday);
  return 0;
}

std::int64_t Common_GetLocalTime(DateTime *dt) {
  std::int64_t seconds = 0;
  int milliseconds = 0;
  Common_GetTimeOfDay(&seconds, &milliseconds);
  Common_TimeToLocal(seconds, dt);
  // dt may be null: Common_TimeToLocal then returns -1, which is ignored. Seconds and milliseconds
  // come from one reading, e.g. 10 s and 250 ms give 10250.
  return seconds * 1000 + milliseconds;
}

std::int64_t Common_MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Joins seconds and nanoseconds, e.g. 12 s and 345678901 ns give 12345 ms.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
