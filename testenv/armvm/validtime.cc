// validtime: times the validation of an update package file on the camera, for
// testenv/armvm/signing_figures.sh. Built twice: "validtime" with the package library
// as the service has it without a signing key, "validtime_signed" with the keyed
// signature check, so the two differ only in what a signing key adds.
//
//   validtime PACKAGE ROUNDS
//
// Each round creates a task from the file (CreateTaskFile: header, lists, every item's
// digest and, with a key, the SHA-512 of the covered bytes and the Ed25519 check, all
// in one read pass) and times that call alone, then lets the task end and releases it.
// The package should hold only items that are accepted without being written (type 3),
// so that the worker installs nothing. Prints "validtime: round N M ms" per round and
// "validtime: median M ms, peak RSS R kB" last; exits non-zero when a validation fails.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "package/package.h"

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The process's peak resident set (VmHWM), in kB; -1 when unknown.
long PeakRssKb() {
  std::FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(status);
  return kb;
}

// Nothing the manager might run reaches the camera's command server.
int NoCommand(const char *) { return 0; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: validtime PACKAGE ROUNDS\n");
    return 2;
  }
  UpdataEnvironment environment;
  environment.pfnRunCommand = NoCommand;
  Updata_SetEnvironment(environment);
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  if (mgr == nullptr) return 1;
  mgr->SetBoardType(0);
  std::vector<double> times;
  for (int round = 1; round <= std::atoi(argv[2]); ++round) {
    const double t0 = NowMs();
    const int handle = mgr->CreateTaskFile(argv[1]);
    const double ms = NowMs() - t0;
    if (handle < 0) {
      std::printf("validtime: round %d: the package was refused\n", round);
      return 1;
    }
    int state = 2, percent = 0;
    while (mgr->GetTaskStatus(handle, &state, &percent) == 1 && state == 2) usleep(10000);
    mgr->DestroyTask(handle);
    std::printf("validtime: round %d %.1f ms\n", round, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("validtime: median %.1f ms, peak RSS %ld kB\n", times[times.size() / 2],
              PeakRssKb());
  return 0;
}
