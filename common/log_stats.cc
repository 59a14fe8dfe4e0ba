// The "SystemDumpInfo" statistics thread of every logger: every cycle it logs the
// process's memory, the system's memory and the process's CPU share through the
// default logger, so that field logs show a leak or a busy loop over time.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/base.h"
#include "common/internal.h"
#include "common/log.h"
#include "common/os.h"

namespace log_detail {

namespace {

std::atomic<int> g_dumpCycleSeconds{120};

using File = CommonFilePtr;

bool IsActive(Logger *logger) {
  return std::atomic_ref<int>(logger->nActive).load(std::memory_order_acquire) == 1;
}

}  // namespace

void SetDumpCycleSeconds(int seconds) {
  g_dumpCycleSeconds.store(seconds > 0 ? seconds : 1, std::memory_order_relaxed);
}

void *DumpThreadRoutine(ThreadHandle /*self*/, void *argument) {
  auto *logger = static_cast<Logger *>(argument);
  CpuSample previous;
  while (IsActive(logger)) {
    // The flag is looked at every second so that destroying the logger waits at
    // most about a second for this thread.
    Common_Sleep(1, 0);
    const int cycle = g_dumpCycleSeconds.load(std::memory_order_relaxed);
    for (int second = 1; second < cycle; ++second) {
      if (!IsActive(logger)) return nullptr;
      Common_Sleep(1, 0);
    }
    DumpProcessMemInfo();
    DumpSystemMemInfo();
    DumpCpuInfo(previous);
  }
  return nullptr;
}

void DumpProcessMemInfo(const char *path) {
  File file(std::fopen(path, "re"));
  if (!file) {
    LOG_ERR("%s\n", std::strerror(errno));
    return;
  }
  char line[64] = {};
  if (std::fgets(line, sizeof(line), file.get()) == nullptr) line[0] = '\0';
  // 64-bit: a sanitizer build reserves terabytes of address space, more pages than an
  // int can count in kilobytes.
  long long size = 0;
  long long resident = 0;
  std::sscanf(line, "%lld %lld", &size, &resident);
  LOG_DEBUG("PROCESS MEM INFO: Virtual %lld kB Real %lld kB statm %s", size * 4, resident * 4,
            line);
}

void DumpSystemMemInfo(const char *path) {
  File file(std::fopen(path, "re"));
  if (!file) {
    LOG_ERR("%s\n", std::strerror(errno));
    return;
  }
  // The total and the free memory lines, joined into one log line.
  char text[127] = {};
  if (std::fgets(text, sizeof(text), file.get()) == nullptr) text[0] = '\0';
  std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') {
    text[length - 1] = ' ';
    if (std::fgets(text + length, static_cast<int>(sizeof(text) - length), file.get()) == nullptr) {
      text[length] = '\0';
    }
  }
  LOG_DEBUG("SYSTEM MEM INFO: %s", text);
}

std::int64_t ReadCpuTime(int threadId, const char *procRoot) {
  char path[256];
  const int pid = static_cast<int>(getpid());
  if (threadId == 0) {
    std::snprintf(path, sizeof(path), "%s/stat", procRoot);
  } else if (threadId == pid) {
    std::snprintf(path, sizeof(path), "%s/%d/stat", procRoot, pid);
  } else {
    std::snprintf(path, sizeof(path), "%s/%d/task/%d/stat", procRoot, pid, threadId);
  }
  File file(std::fopen(path, "re"));
  if (!file) return -errno;

  char line[256] = {};
  if (std::fgets(line, sizeof(line), file.get()) == nullptr) return 0;
  if (threadId == 0) {
    // "cpu" then user, nice, system, idle, I/O wait, interrupt, soft interrupt, steal.
    unsigned long long counters[8] = {};
    std::sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &counters[0], &counters[1],
                &counters[2], &counters[3], &counters[4], &counters[5], &counters[6], &counters[7]);
    unsigned long long sum = 0;
    for (unsigned long long counter : counters) sum += counter;
    return static_cast<std::int64_t>(sum);
  }
  // The command name may itself hold ")" (a thread may name itself anything), so the
  // fields start after the last one.
  const char *fields = std::strrchr(line, ')');
  if (fields == nullptr) return 0;
  // State, ppid, pgrp, session, tty, tpgid, flags, four fault counters, then user,
  // system, children's user and children's system time (fields 14 to 17).
  unsigned long long user = 0;
  unsigned long long system = 0;
  long long childUser = 0;
  long long childSystem = 0;
  std::sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &user,
              &system, &childUser, &childSystem);
  return static_cast<std::int64_t>(user + system) + childUser + childSystem;
}

void DumpCpuInfo(CpuSample &previous, const char *procRoot) {
  const std::int64_t total = ReadCpuTime(0, procRoot);
  const std::int64_t process = ReadCpuTime(static_cast<int>(getpid()), procRoot);
  if (total < 0 || process < 0) {
    LOG_ERR("%s\n", std::strerror(static_cast<int>(-(total < 0 ? total : process))));
    return;
  }
  // Two dumps within one clock tick of the whole system would divide by zero.
  const std::int64_t elapsed = total - previous.total;
  const double share = elapsed > 0 ? static_cast<double>(process - previous.process) /
                                         static_cast<double>(elapsed) * 100.0
                                   : 0.0;
  LOG_DEBUG("PROCESS CPU INFO: %f\n", share);
  previous.total = total;
  previous.process = process;
}

}  // namespace log_detail
