// Internals of the logger shared between its files and its tests; not part of the
// runtime's interface (include common/log.h for that).
#pragma once

#include <cstdint>

#include "common/log.h"

namespace log_detail {

// The clocks a line header is made from.
struct LogClock {
  std::int64_t monoSeconds;  // whole seconds of the monotonic clock
  int monoMilliseconds;      // millisecond part of its current second
  std::int64_t wallSeconds;  // seconds since 1970, shown in local time on the console
};
using ClockSource = LogClock (*)();

// The real clocks unless a source is installed; null reinstates the real clocks.
// Tests install a fixed clock so a whole line can be compared character by character.
void SetClockSource(ClockSource source);
LogClock Now();

// Seconds from one statistics dump to the next (120); tests shorten the cycle so the
// thread can be watched doing a dump.
void SetDumpCycleSeconds(int seconds);

// The "SystemDumpInfo" routine; the argument is the owning Logger.
void *DumpThreadRoutine(ThreadHandle self, void *argument);

// One dump each, through the default logger. The paths default to the real /proc files;
// tests point them at files of their own.
void DumpProcessMemInfo(const char *path = "/proc/self/statm");
void DumpSystemMemInfo(const char *path = "/proc/meminfo");

// CPU time in clock ticks: thread id 0 for the whole system, the process id for the
// process, another id for that thread of the process. Minus the error number when the
// statistics file cannot be opened.
std::int64_t ReadCpuTime(int threadId, const char *procRoot = "/proc");

// The figures of the previous CPU dump; the share is taken over the time between.
struct CpuSample {
  std::int64_t total = 0;
  std::int64_t process = 0;
};
void DumpCpuInfo(CpuSample &previous, const char *procRoot = "/proc");

}  // namespace log_detail
