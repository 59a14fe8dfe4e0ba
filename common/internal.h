// Internals of the runtime shared between its files and its tests; not part of its
// interface (include the area headers, e.g. common/log.h, for that).
#pragma once

#include <cstdint>

#include "common/cmd.h"
#include "common/log.h"

// ---------------------------------------------------------------------------------
// The logger.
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

// ---------------------------------------------------------------------------------
// The slot table as both sides of the command service reach it.

namespace cmd_detail {

// Which step of entering the table failed; each has its own log message.
enum class EnterError {
  kNone,
  kShmLookup,  // key file missing or no segment
  kShmAttach,
  kSemLookup,
  kSemTake,
};

// Attaches the existing table and takes the semaphore, without logging: the server's
// forked processes use it, and must not touch the logger's lock, which another thread
// of the parent may have held at the moment of the fork.
EnterError EnterTable(SysCmdShm *out);
// Gives the semaphore back and detaches.
void LeaveTable(const SysCmdShm &shm);
// One operation on the table's semaphore (SEM_UNDO, retried when interrupted). 0 or -1.
int SemOp(int semId, short op, bool undo = true);

// Holds the table from a successful enter until it goes out of scope.
class TableHold {
 public:
  TableHold() = default;
  explicit TableHold(const SysCmdShm &shm) : shm_(shm), held_(true) {}
  ~TableHold() { Release(); }
  TableHold(const TableHold &) = delete;
  TableHold &operator=(const TableHold &) = delete;

  // Enters quietly; false when the table cannot be reached.
  bool Enter() {
    Release();
    held_ = EnterTable(&shm_) == EnterError::kNone;
    return held_;
  }
  void Release() {
    if (held_) LeaveTable(shm_);
    held_ = false;
  }
  SysCmdSlot &Slot(int index) { return shm_.pSlots[index]; }

 private:
  SysCmdShm shm_{};
  bool held_ = false;
};

}  // namespace cmd_detail
