// Client side of the command service: the slot table's lock and MySys_Cmd.
#include "common/cmd.h"

#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "common/internal.h"
#include "common/log.h"

namespace cmd_detail {

int SemOp(int semId, short op, bool undo) {
  sembuf operation{};
  operation.sem_num = 0;
  operation.sem_op = op;
  operation.sem_flg = undo ? SEM_UNDO : 0;
  while (semop(semId, &operation, 1) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

EnterError EnterTable(SysCmdShm *out) {
  const key_t shmKey = ftok(kSysCmdKeyFile, kSysCmdShmProjId);
  if (shmKey == -1) return EnterError::kShmLookup;
  const int shmId = shmget(shmKey, kSysCmdShmSize, 0666);
  if (shmId < 0) return EnterError::kShmLookup;
  void *address = shmat(shmId, nullptr, 0);
  if (address == reinterpret_cast<void *>(-1)) return EnterError::kShmAttach;

  const key_t semKey = ftok(kSysCmdKeyFile, kSysCmdSemProjId);
  const int semId = semKey == -1 ? -1 : semget(semKey, 1, 0666);
  if (semId < 0) {
    shmdt(address);
    return EnterError::kSemLookup;
  }
  if (SemOp(semId, -1) != 0) {
    shmdt(address);
    return EnterError::kSemTake;
  }
  out->pSlots = static_cast<SysCmdSlot *>(address);
  out->iShmId = shmId;
  out->iSemId = semId;
  return EnterError::kNone;
}

void LeaveTable(const SysCmdShm &shm) {
  SystemSemOut(shm.iSemId);
  shmdt(shm.pSlots);
}

}  // namespace cmd_detail

using cmd_detail::EnterError;

int SystemSemIn(SysCmdShm *out) {
  if (out == nullptr) return -1;
  switch (cmd_detail::EnterTable(out)) {
    case EnterError::kNone:
      return 0;
    case EnterError::kShmLookup:
      LOG_ERR("create shared momery error.");
      break;
    case EnterError::kShmAttach:
      LOG_ERR("attach shared momery error.");
      break;
    case EnterError::kSemLookup:
      LOG_ERR("create semaphore error.");
      break;
    case EnterError::kSemTake:
      LOG_ERR("take semaphore error: %s\n", strerror(errno));
      break;
  }
  return -1;
}

int SystemSemOut(int semId) { return cmd_detail::SemOp(semId, 1); }

void SystemUsleep(unsigned int microseconds) {
  timeval wait{};
  wait.tv_sec = microseconds / 1000000;
  wait.tv_usec = microseconds % 1000000;
  select(0, nullptr, nullptr, nullptr, &wait);
}

namespace {

constexpr unsigned int kPollPauseUs = 10000;

// The slot's text is fixed-size; the caller has checked that command fits.
void Submit(SysCmdSlot &slot, const char *command, std::size_t length) {
  slot.iFree = 0;
  slot.iTimeout = 0;
  std::memcpy(slot.szCmd, command, length);
  slot.szCmd[length] = '\0';
  slot.iState = kSysCmdSubmitted;
}

}  // namespace

int MySys_Cmd(const char *command) {
  if (command == nullptr) {
    LOG_ERR("mysystem not init or command is NULL!\n");
    return -1;
  }
  const std::size_t length = strnlen(command, kSysCmdTextSize);
  if (length >= static_cast<std::size_t>(kSysCmdTextSize)) {
    LOG_ERR("mysystem command too long <%s>!\n", command);
    return -1;
  }

  SysCmdShm shm{};
  if (SystemSemIn(&shm) != 0) {
    LOG_ERR("sys cmd sem fail. cmd=%s\n", command);
    return -1;
  }
  int index = -1;
  {
    cmd_detail::TableHold hold(shm);
    for (int k = 0; k < kSysCmdSlotCount; ++k) {
      if (hold.Slot(k).iFree == 1) {
        index = k;
        break;
      }
    }
    if (index < 0) return -1;  // every slot busy: refused at once, as callers expect
    Submit(hold.Slot(index), command, length);
  }

  // The lock is never held while sleeping, so the server and other clients go on.
  for (;;) {
    if (SystemSemIn(&shm) != 0) {
      // The table vanished under a submitted command (removed by hand, or the key
      // file deleted): waiting on would spin here for ever.
      LOG_ERR("sys cmd sem fail. cmd=%s\n", command);
      return -1;
    }
    cmd_detail::TableHold hold(shm);
    SysCmdSlot &slot = hold.Slot(index);
    if (slot.iState == kSysCmdFinished) {
      const int result = slot.iTimeout == 1 ? -2 : slot.iResult;
      // The table stays readable by every local process (its key, size and 0666 are
      // what the platform's other programs attach with), and a download command
      // carries the user's password: the text goes with the slot.
      explicit_bzero(slot.szCmd, sizeof(slot.szCmd));
      slot.iFree = 1;
      slot.iState = kSysCmdIdle;
      return result;
    }
    hold.Release();
    SystemUsleep(kPollPauseUs);
  }
}

std::string Common_ShellQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

int Common_ShellQuoteTo(const char *text, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  const std::string quoted = Common_ShellQuote(text == nullptr ? std::string_view() : text);
  if (quoted.size() >= static_cast<std::size_t>(size)) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, quoted.c_str(), quoted.size() + 1);
  return static_cast<int>(quoted.size());
}
