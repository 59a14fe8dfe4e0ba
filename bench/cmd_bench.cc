// Common_Exe_Cmd (pipe, vfork, "/bin/sh -c", one read, terminate and collect) against
// the C library's popen/fread/pclose on the same short command, as the update job runs
// md5sum. Both pay for a shell start; the ratio shows what our child handling costs on
// top. The best time of the repetitions is compared and printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      double &best =
          best_.try_emplace(run.run_name.function_name, std::numeric_limits<double>::max())
              .first->second;
      best = std::min(best, run.GetAdjustedRealTime());
    }
  }

  void PrintRatio() const {
    const auto ours = best_.find("BM_Cmd_ExeCmd");
    const auto peer = best_.find("BM_Cmd_Popen");
    if (ours == best_.end() || peer == best_.end() || peer->second <= 0) return;
    std::printf("short command: Common_Exe_Cmd %.0f us, popen %.0f us, ratio ours/popen %.3f\n",
                ours->second, peer->second, ours->second / peer->second);
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Errors only: the command's own log lines are not what is measured.
  Logger *logger = nullptr;
  if (Common_Log_Create(&logger, "cmd_bench", kLogError) == 0) Common_Log_SetDefault(logger);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
