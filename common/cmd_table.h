// The slot table as both sides of the command service reach it. Internal to common/.
#pragma once

#include "common/cmd.h"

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
