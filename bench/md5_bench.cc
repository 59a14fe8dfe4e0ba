// Our MD5 against OpenSSL's (EVP, the assembly implementation on x86-64) on the
// buffer sizes the package check sees: item headers and chunks of 16 KiB, images of
// megabytes. Each pair runs in the same process; the best throughput of the
// repetitions is compared, and the ratio ours/OpenSSL is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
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

void PrintRatios(const bench::RatioReporter &reporter) {
  for (const char *size : {"16384", "1048576"}) {
    const auto best =
        reporter.Find(std::string("BM_Md5_Ours/") + size, std::string("BM_Md5_OpenSSL/") + size);
    if (!best) continue;
    std::printf("MD5 %s bytes: ours %.1f MB/s, OpenSSL %.1f MB/s, ratio ours/OpenSSL %.3f\n", size,
                best->ours / 1e6, best->peer / 1e6, best->Ratio());
    bench::PrintRatio(std::string("md5 ") + size + " bytes", best->ours / 1e6, "OpenSSL",
                      best->peer / 1e6, "MB/s");
  }
}

}  // namespace

int main(int argc, char **argv) {
  return bench::RunWithRatios(argc, argv, bench::RatioReporter::Measure::kThroughput, PrintRatios);
}
