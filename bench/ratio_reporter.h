// The reporter and main of the benches that pit one of ours against one peer: the
// console output as usual, and for each benchmark the best of its repetitions, so that
// a noisy neighbour on a shared machine hurts both sides alike. Each bench prints its
// own ratio lines from those bests once all benchmarks ran.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // What a run is scored by: its throughput (bytes per second, the highest repetition
  // is kept) or its real time per iteration (the lowest repetition is kept).
  enum class Measure { kThroughput, kTime };

  // The bests of one of ours and its peer.
  struct Pair {
    double ours;
    double peer;
    double Ratio() const { return ours / peer; }
  };

  explicit RatioReporter(Measure measure) : measure_(measure) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Benchmarks with arguments are named "function/args", those without by function.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (measure_ == Measure::kThroughput) {
        auto it = run.counters.find("bytes_per_second");
        if (it == run.counters.end()) continue;
        double &best = best_[name];
        best = std::max(best, static_cast<double>(it->second));
      } else {
        const double time = run.GetAdjustedRealTime();
        auto [it, added] = best_.try_emplace(name, time);
        if (!added) it->second = std::min(it->second, time);
      }
    }
  }

  // Both bests, or nothing when either side did not run or the peer's best is zero.
  std::optional<Pair> Find(const std::string &ours, const std::string &peer) const {
    const auto o = best_.find(ours);
    const auto p = best_.find(peer);
    if (o == best_.end() || p == best_.end() || p->second <= 0) return std::nullopt;
    return Pair{o->second, p->second};
  }

 private:
  Measure measure_;
  std::map<std::string, double> best_;
};

// The line each comparison ends with, the same as the figure scripts' (bench/ratio.sh):
// "ratio <name>: R (ours A <unit> vs <peer> B <unit>)", R = A / B.
inline void PrintRatio(const std::string &name, double ours, const std::string &peer, double theirs,
                       const char *unit) {
  std::printf("ratio %s: %.2f (ours %.6g %s vs %s %.6g %s)\n", name.c_str(), ours / theirs, ours,
              unit, peer.c_str(), theirs, unit);
}

// The whole main of such a bench: runs what the command line selects, then lets
// print_ratios write the bench's own lines.
inline int RunWithRatios(int argc, char **argv, RatioReporter::Measure measure,
                         const std::function<void(const RatioReporter &)> &print_ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(measure);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
