// Running shell commands. Two ways:
//  - MySys_Cmd hands the command to the command server, a separate small process
//    ("/root/bin/sysinit") that forks for us, through a table of 64 slots in System V
//    shared memory guarded by one System V semaphore. The service never forks for it.
//  - Common_Exe_Cmd runs the command in a child of the caller and captures the first
//    chunk of its standard output.
// The server side of the slot table (SystemInit) lives here too; the host program in
// tools/sysinit runs it.
//
// Every value from outside that becomes part of a command must be one shell word:
// build commands with Common_ShellQuote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The path of the installed command-server program; it is also the key file of the
// shared memory and the semaphore set, so it must exist for either side to work.
inline constexpr const char *kSysCmdKeyFile = "/root/bin/sysinit";
inline constexpr int kSysCmdShmProjId = 100;
inline constexpr int kSysCmdSemProjId = 101;
inline constexpr int kSysCmdSlotCount = 64;
inline constexpr int kSysCmdTextSize = 1024;  // holds at most 1023 characters

enum SysCmdState : int {
  kSysCmdIdle = 0,
  kSysCmdSubmitted = 1,
  kSysCmdRunning = 2,
  kSysCmdFinished = 3,
};

// One slot of the shared table; the layout is shared with other processes and fixed.
struct SysCmdSlot {
  int iFree;     // 1 = free, 0 = taken by a client
  int iResult;   // set by the server when the command ends
  int iTimeout;  // 1 = the command was killed after the time limit
  int iState;    // SysCmdState
  char szCmd[kSysCmdTextSize];
};
static_assert(sizeof(SysCmdSlot) == 1040);
static_assert(offsetof(SysCmdSlot, szCmd) == 16);

inline constexpr std::size_t kSysCmdShmSize = sizeof(SysCmdSlot) * kSysCmdSlotCount;
static_assert(kSysCmdShmSize == 66560);

// What SystemSemIn hands its caller: the attached table and the ids.
struct SysCmdShm {
  SysCmdSlot *pSlots;  // attached address; slot k is pSlots[k]
  int iShmId;
  int iSemId;
};

// Attaches the existing table and takes the semaphore. 0, or -1 (logged).
int SystemSemIn(SysCmdShm *out);
// Gives the semaphore back; the holder then detaches with shmdt(pSlots).
int SystemSemOut(int semId);
// Sleeps by select() without descriptors.
void SystemUsleep(unsigned int microseconds);

// 0 when the command ended (whatever its exit status), -2 when the server killed it
// after the time limit, -1 when it was not run (null, 1024 characters or more, no
// server, all slots taken).
int MySys_Cmd(const char *command);

// The command server: does not return until MySys_ServerStop. Returns 0.
int SystemInit();
// Sets the stop flag; SystemInit ends at its next cycle. Safe from a signal handler.
void MySys_ServerStop();
// How long a command may run before the server kills it, in milliseconds; the
// default is 600,000. Only the host program's test option changes it. Call before
// SystemInit.
void MySys_ServerSetTimeLimit(unsigned int milliseconds);

// Starts "/bin/sh -c command" with its standard output on a pipe. 0, or -1009.
int popen_ex(const char *command, int *read_fd, int *pid);
// Runs command, waits at most timeout milliseconds for its output and reads one chunk
// of up to size bytes into buffer (always NUL-terminated within size). 0 when the
// output was readable (possibly empty), -1 on failure or time-out, -22 for invalid
// arguments. The child is always terminated and collected before this returns.
int Common_Exe_Cmd(const char *command, unsigned int timeout, char *buffer, int size);

// The text as one shell word that the shell takes literally: in single quotes, each
// single quote written as '\''.
std::string Common_ShellQuote(std::string_view text);
// The same into a caller's buffer (a null text is quoted as the empty word ''):
// returns the length written, or -1 when buffer is null, size < 1 or the quoted text
// does not fit (the buffer then holds "" when size > 0).
int Common_ShellQuoteTo(const char *text, char *buffer, int size);
