// Common_Exe_Cmd (pipe, vfork, "/bin/sh -c", one read, terminate and collect) against
// the C library's popen/fread/pclose on the same short command, as the update job runs
// md5sum. Both pay for a shell start; the ratio shows what our child handling costs on
// top. The best time of the repetitions is compared and printed at the end.
//
// Where the time goes (medians of 200 alternating runs on a loaded 2-core machine):
// starting the child takes ours about 450 us against popen's 1300 us or more (its
// posix_spawn resets every signal handler in the child), and both then wait about
// 650 us for the shell to end (ours terminates and collects it, popen reads to end of
// file and collects it); the shell's own start is the rest and the same for both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/cmd.h"
#include "common/log.h"

namespace {

constexpr const char *kCommand = "printf 0123456789abcdef";

void BM_Cmd_ExeCmd(benchmark::State &state) {
  char buffer[64];
  for (auto _ : state) {
    if (Common_Exe_Cmd(kCommand, 5000, buffer, sizeof(buffer)) != 0) {
      state.SkipWithError("Common_Exe_Cmd failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}

void BM_Cmd_Popen(benchmark::State &state) {
  char buffer[64];
  for (auto _ : state) {
    FILE *pipe = popen(kCommand, "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      break;
    }
    const std::size_t got = fread(buffer, 1, sizeof(buffer) - 1, pipe);
    buffer[got] = '\0';
    pclose(pipe);
    benchmark::DoNotOptimize(buffer);
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Cmd_ExeCmd)->Iterations(200)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cmd_Popen)->Iterations(200)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);

void PrintRatio(const bench::RatioReporter &reporter) {
  const auto best = reporter.Find("BM_Cmd_ExeCmd", "BM_Cmd_Popen");
  if (!best) return;
  std::printf("short command: Common_Exe_Cmd %.0f us, popen %.0f us, ratio ours/popen %.3f\n",
              best->ours, best->peer, best->Ratio());
  bench::PrintRatio("short command", best->ours, "popen", best->peer, "us");
}

}  // namespace

int main(int argc, char **argv) {
  // Errors only: the command's own log lines are not what is measured.
  Logger *logger = nullptr;
  if (Common_Log_Create(&logger, "cmd_bench", kLogError) == 0) Common_Log_SetDefault(logger);
  // A shell start takes from one to many milliseconds on a busy machine: the
  // repetitions of both sides are run in a mixed order, so that a busy spell cannot
  // fall on one side only.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  return bench::RunWithRatios(count, args.data(), bench::RatioReporter::Measure::kTime, PrintRatio);
}
