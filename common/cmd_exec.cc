// Running a command in a child of the caller and capturing its output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/base.h"
#include "common/cmd.h"
#include "common/log.h"

int popen_ex(const char *command, int *read_fd, int *pid) {
  if (read_fd == nullptr || pid == nullptr || command == nullptr) return -1009;
  *read_fd = -1;
  *pid = -1;

  // Both ends close on exec: a child started by another thread at the same moment
  // must not inherit our write end, or our reader would wait for that child's end
  // before it saw end of file.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    LOG_ERR("Create Pipe Failed\n");
    return -1009;
  }
  const pid_t child = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (child < 0) {
    LOG_ERR("vfork Failed\n");
    close(ends[0]);
    close(ends[1]);
    return -1009;
  }
  if (child == 0) {
    // Only plain system calls, exec and _exit: the parent's memory is shared until
    // exec. The command gets a process group of its own, so that ending it also ends
    // what its shell started (a pipeline, a sleep) instead of leaving that running.
    setpgid(0, 0);  // NOLINT(clang-analyzer-unix.Vfork): a plain system call, as dup2
    if (ends[1] != STDOUT_FILENO) {
      dup2(ends[1], STDOUT_FILENO);  // the duplicate does not close on exec
      close(ends[1]);
    } else {
      fcntl(STDOUT_FILENO, F_SETFD, 0);
    }
    if (ends[0] != STDOUT_FILENO) close(ends[0]);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
  }
  *read_fd = ends[0];
  close(ends[1]);
  *pid = child;
  return 0;
}

namespace {

// Waits until fd is readable or timeoutMs have passed; a signal does not cut the wait
// short. 1 readable, 0 time-out, -1 error. poll() rather than select(): a busy
// process may hand us a descriptor above FD_SETSIZE.
int WaitReadable(int fd, unsigned int timeoutMs) {
  const std::int64_t deadline = Common_MonotonicMs() + timeoutMs;
  for (;;) {
    const std::int64_t left = deadline - Common_MonotonicMs();
    pollfd watch{fd, POLLIN, 0};
    const int ready =
        poll(&watch, 1, left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0 && left <= INT_MAX) return 0;
  }
}

void Terminate(pid_t child) {
  if (kill(-child, SIGTERM) != 0) kill(child, SIGTERM);
}

// Ends and collects the child. Terminal signals stay blocked meanwhile so that a
// Ctrl-C aimed at the shell does not leave the child uncollected.
void EndChild(pid_t child) {
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  Terminate(child);
  while (waitpid(child, nullptr, 0) < 0) {
    if (errno != EINTR) break;
    Terminate(child);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int Common_Exe_Cmd(const char *command, unsigned int timeout, char *buffer, int size) {
  // A negative size would be a huge one to memset and read.
  if (buffer == nullptr || command == nullptr || size <= 0) {
    LOG_ERR("Invalid Param\n");
    return -22;
  }
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  int fd = -1;
  int child = -1;
  if (popen_ex(command, &fd, &child) != 0) {
    LOG_ERR("popen_ex function Failed\n");
    return -1;
  }

  int result = -1;
  const int ready = WaitReadable(fd, timeout);
  if (ready < 0) {
    LOG_ERR("select Function Error\n");
  } else if (ready == 0) {
    LOG_ERR("select Function Timeout\n");
  } else {
    ssize_t got;
    do {
      got = read(fd, buffer, static_cast<std::size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got == size) {
      LOG_WARN("CMD[%s] Output Info Size May Be Overflow, Store Buffer Size = %u\n", command,
               static_cast<unsigned int>(size));
    }
    buffer[size - 1] = '\0';
    result = 0;
  }

  close(fd);
  EndChild(child);
  return result;
}
