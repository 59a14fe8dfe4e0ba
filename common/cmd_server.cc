// Server side of the command service. The server itself only hands out work: for
// every submitted slot it forks a watcher, which forks the command and reports its
// end in the slot. The server never waits for a command, so one stuck command does
// not hold up the others.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cmd.h"
#include "common/internal.h"
#include "common/log.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");
std::atomic<int> g_nServerStop{0};

constexpr unsigned int kCyclePauseUs = 100000;
constexpr unsigned int kWatchPauseUs = 10000;
constexpr unsigned int kDefaultTimeLimitMs = 600000;
std::atomic<unsigned int> g_uTimeLimitMs{kDefaultTimeLimitMs};

// Number of watch pauses after which a still-running command is killed.
unsigned int WatchPauses() { return std::max(1u, g_uTimeLimitMs.load() / (kWatchPauseUs / 1000)); }

// The forked processes report through write(): stdio may have been locked by another
// thread of the server process at the moment of the fork.
void WriteStdout(const char *text, int length) {
  if (length <= 0) return;
  ssize_t written = write(STDOUT_FILENO, text, static_cast<std::size_t>(length));
  (void)written;
}

// The command process. It becomes its own process group, so that a command killed
// after the time limit takes the programs it started with it.
[[noreturn]] void RunCommand(int index) {
  setpgid(0, 0);
  char command[kSysCmdTextSize];
  cmd_detail::TableHold hold;
  if (!hold.Enter()) _exit(127);
  SysCmdSlot &slot = hold.Slot(index);
  std::memcpy(command, slot.szCmd, sizeof(command));
  command[sizeof(command) - 1] = '\0';
  slot.iResult = 0;  // the shell is about to start
  hold.Release();

  execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
  if (hold.Enter()) {
    hold.Slot(index).iResult = -1;
    hold.Release();
  }
  _exit(127);
}

void Collect(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The watcher process of slot index. Its report in the slot is the only thing the
// waiting client sees: iResult stays -1 unless the shell really started.
[[noreturn]] void WatchCommand(int index) {
  cmd_detail::TableHold hold;
  if (hold.Enter()) {
    hold.Slot(index).iResult = -1;
    hold.Release();
  }

  bool timedOut = false;
  const pid_t pid = fork();
  if (pid == 0) RunCommand(index);
  if (pid > 0) {
    const unsigned int pauses = WatchPauses();
    unsigned int stillRunning = 0;
    for (;;) {
      const pid_t ended = waitpid(pid, nullptr, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) break;
      if (ended == 0 && ++stillRunning > pauses) {
        char text[96];
        WriteStdout(text, snprintf(text, sizeof(text),
                                   "\n[sysinit]command index %d executing time out!\n", index));
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // SIGKILL cannot be refused, so waiting here is short, and no zombie or
        // orphan is left behind.
        Collect(pid);
        timedOut = true;
        break;
      }
      SystemUsleep(kWatchPauseUs);
    }
  }

  if (hold.Enter()) {
    SysCmdSlot &slot = hold.Slot(index);
    if (timedOut) {
      slot.iTimeout = 1;
      slot.iResult = 0;
    }
    slot.iState = kSysCmdFinished;
    hold.Release();
  }
  _exit(0);
}

void LogLine(int level, int line, const char *function, const char *levelText, const char *text) {
  Common_Log_Print(Common_Log_Default(), level, line, function, levelText, "%s", text);
}
#define LogSetup(level, function, levelText, text) \
  LogLine((level), __LINE__, (function), (levelText), (text))

// Creates or opens the table and resets it. True when all objects are there.
bool SetUpTable() {
  const key_t shmKey = ftok(kSysCmdKeyFile, kSysCmdShmProjId);
  const int shmId = shmKey == -1 ? -1 : shmget(shmKey, kSysCmdShmSize, IPC_CREAT | 0666);
  if (shmId < 0) {
    LogSetup(kLogError, "SystemInit", "[ERROR]", "create shared momery error.");
    return false;
  }
  void *address = shmat(shmId, nullptr, 0);
  if (address == reinterpret_cast<void *>(-1)) {
    LogSetup(kLogInfo, "SystemInit", "[INFO ]", "attach shared momery error.");
    return false;
  }
  const key_t semKey = ftok(kSysCmdKeyFile, kSysCmdSemProjId);
  const int semId = semKey == -1 ? -1 : semget(semKey, 1, IPC_CREAT | 0666);
  if (semId < 0) {
    LogSetup(kLogError, "sem", "[ERROR]", "create semaphore error.");
    LogSetup(kLogError, "SystemInit", "[ERROR]", "create semaphore error.");
    shmdt(address);
    return false;
  }

  // The semaphore is a lock, so only holders use SEM_UNDO. This first give opens the
  // table; were it undone when the server exits, the table would stay locked and every
  // client would hang inside semop instead of finding its way through.
  semctl(semId, 0, SETVAL, 0);
  auto *slots = static_cast<SysCmdSlot *>(address);
  // A text left by a client that died before it freed its slot goes too.
  for (int k = 0; k < kSysCmdSlotCount; ++k) {
    slots[k].iFree = 1;
    slots[k].iState = kSysCmdIdle;
    explicit_bzero(slots[k].szCmd, sizeof(slots[k].szCmd));
  }
  cmd_detail::SemOp(semId, 1, /*undo=*/false);
  shmdt(address);
  return true;
}

// Marks the first submitted slot of a held table running; -1 when there is none.
int TakeSubmitted(cmd_detail::TableHold &hold) {
  for (int k = 0; k < kSysCmdSlotCount; ++k) {
    if (hold.Slot(k).iState == kSysCmdSubmitted) {
      hold.Slot(k).iState = kSysCmdRunning;
      return k;
    }
  }
  return -1;
}

void StartWatcher(int index) {
  const pid_t watcher = fork();
  if (watcher == 0) WatchCommand(index);
  if (watcher < 0) {
    // Hand the slot back as submitted, so that a later cycle starts it.
    cmd_detail::TableHold hold;
    if (hold.Enter()) hold.Slot(index).iState = kSysCmdSubmitted;
  }
}

}  // namespace

int SystemInit() {
  SetUpTable();
  prctl(PR_SET_NAME, "MySys_ServerStart", 0, 0, 0);

  bool reachable = true;
  while (g_nServerStop.load() == 0) {
    int index = -1;
    {
      cmd_detail::TableHold hold;
      const bool reached = hold.Enter();
      if (reached) index = TakeSubmitted(hold);
      // Without a table every cycle fails the same way: one line per change of state
      // keeps the log readable.
      if (reached != reachable) {
        reachable = reached;
        if (reached) {
          LogSetup(kLogInfo, "SystemInit", "[INFO ]", "command table reachable again.\n");
        } else {
          LogSetup(kLogError, "SystemInit", "[ERROR]", "command table unreachable.\n");
        }
      }
    }
    if (index >= 0) StartWatcher(index);
    waitpid(-1, nullptr, WNOHANG);
    SystemUsleep(kCyclePauseUs);
  }
  return 0;
}

void MySys_ServerStop() { g_nServerStop.store(1); }

void MySys_ServerSetTimeLimit(unsigned int milliseconds) { g_uTimeLimitMs.store(milliseconds); }
