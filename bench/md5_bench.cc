// Our MD5 against OpenSSL's (EVP, the assembly implementation on x86-64) on the
// buffer sizes the package check sees: item headers and chunks of 16 KiB, images of
// megabytes. Each pair runs in the same process; the best throughput of the
// repetitions is compared, and the ratio ours/OpenSSL is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/md5.h"

namespace {

std::vector<unsigned char> RandomBuffer(std::size_t size) {
  std::vector<unsigned char> buffer(size);
  std::mt19937 rng(12345);
  for (auto &byte : buffer) byte = static_cast<unsigned char>(rng());
  return buffer;
}

void BM_Md5_Ours(benchmark::State &state) {
  const auto buffer = RandomBuffer(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    Common_Md5_Calc(buffer.data(), static_cast<int>(buffer.size()), digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5_OpenSSL(benchmark::State &state) {
  const auto buffer = RandomBuffer(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
    EVP_DigestFinal_ex(ctx, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Md5_Ours)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(kRepetitions);
BENCHMARK(BM_Md5_OpenSSL)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(kRepetitions);

// Prints as usual and keeps the best throughput per benchmark and size, so that a
// noisy neighbour on a shared machine hurts both sides alike.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      double &best = best_[run.run_name.function_name + "/" + run.run_name.args];
      best = std::max(best, static_cast<double>(it->second));
    }
  }

  void PrintRatios() const {
    for (const char *size : {"16384", "1048576"}) {
      const auto ours = best_.find(std::string("BM_Md5_Ours/") + size);
      const auto peer = best_.find(std::string("BM_Md5_OpenSSL/") + size);
      if (ours == best_.end() || peer == best_.end() || peer->second <= 0) continue;
      std::printf("MD5 %s bytes: ours %.1f MB/s, OpenSSL %.1f MB/s, ratio ours/OpenSSL %.3f\n",
                  size, ours->second / 1e6, peer->second / 1e6, ours->second / peer->second);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
