// Allocation, string and clock primitives that every other part of the service
// stands on.
#pragma once

#include <cstdint>
#include <memory>

// Tagged allocation. The tag is the calling function's name and the line its source
// line; both only feed the memory accounting (memdebug.h), which is off in normal
// operation, so these are then a thin layer over the C library.
void *Common_Malloc(int size, const char *tag, int line);
void Common_Free(void *block, const char *tag, int line);
char *Common_Strdup(const char *string, const char *tag, int line);
char *Common_Strndup(const char *string, int n, const char *tag, int line);
int Common_Memory_IsDebug();

// The usual way to call the tagged allocator: the tag and line are the caller's.
#define COMMON_MALLOC(size) Common_Malloc((size), __func__, __LINE__)
#define COMMON_FREE(block) Common_Free((block), __func__, __LINE__)
#define COMMON_STRDUP(s) Common_Strdup((s), __func__, __LINE__)
#define COMMON_STRNDUP(s, n) Common_Strndup((s), (n), __func__, __LINE__)

// Owner for a block of the tagged allocator, so that early returns release it.
struct CommonFreeDeleter {
  void operator()(void *block) const { Common_Free(block, "CommonFreeDeleter", 0); }
};
template <typename T>
using CommonPtr = std::unique_ptr<T, CommonFreeDeleter>;

// Comparisons that accept null pointers: both null compare equal (0), exactly one
// null compares as -1 whichever side it is on.
int Common_StrCmp(const char *a, const char *b);
int Common_StrCaseCmp(const char *a, const char *b);
int Common_StrnCmp(const char *a, const char *b, int n);
int Common_StrnCaseCmp(const char *a, const char *b, int n);

// Broken-down local time.
struct DateTime {
  std::uint16_t usYear;     // full year, e.g. 2024
  std::uint8_t ucMonth;     // 1..12
  std::uint8_t ucDay;       // 1..31
  std::uint8_t ucHour;      // 0..23
  std::uint8_t ucMinute;    // 0..59
  std::uint8_t ucSecond;    // 0..60
  std::uint8_t ucWeekDay;   // 0 (Sunday)..6
  std::uint16_t usYearDay;  // 0..365
};

void Common_Sleep(int seconds, int microseconds);
// Whole seconds of the monotonic clock and the millisecond part of its current
// second; either pointer may be null. Returns 0.
int Common_GetMonotonicTime(std::int64_t *seconds, int *milliseconds);
// The same for the wall clock (seconds since 1970).
int Common_GetTimeOfDay(std::int64_t *seconds, int *milliseconds);
// -1 for a null record, else 0.
int Common_TimeToLocal(std::int64_t time, DateTime *dt);
// Fills dt for the current wall-clock second; returns wall-clock milliseconds since 1970.
std::int64_t Common_GetLocalTime(DateTime *dt);

// Milliseconds of the monotonic clock, for elapsed-time decisions.
std::int64_t Common_MonotonicMs();
