// Our Base64 against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the sizes the
// HTTP layer sees: Basic credentials (48 bytes) and bodies that are not JSON
// (a few KiB). Each pair runs in the same process; the best throughput of the
// repetitions is compared and the ratio ours/OpenSSL printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/base.h"
#include "http/http.h"

namespace {

// A fixed seed (4321) gives every benchmark the same bytes for a given size, so ours and OpenSSL
// encode identical input; each byte is the low 8 bits of one mt19937 draw.
std::vector<unsigned char> RandomBytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::mt19937 rng(4321);
  for (auto &b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

std::string Encoded(std::size_t size) {
  const auto bytes = RandomBytes(size);
  // Room for 4 characters per started group of 3 bytes plus the NUL that EVP_EncodeBlock writes:
  // 48 bytes need 4 * 16 + 1 = 65, and 3072 bytes need 4097.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                          static_cast<int>(size));
  // EVP_EncodeBlock returns the character count without the NUL, so the decode benchmarks get
  // exactly the 64 or 4096 characters and no terminator.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

void BM_Encode_Ours(benchmark::State &state) {
  const auto bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int n = 0;
    // Each call returns a fresh buffer, which is released inside the loop, so allocation and
    // release are part of the measured time.
    char *text = Common_Base64_Encode(bytes.data(), static_cast<int>(bytes.size()), &n);
    benchmark::DoNotOptimize(text);
    Common_Free(text, "bench", 0);
  }
  // Throughput is counted in raw input bytes, the same figure the OpenSSL side reports, so the two
  // rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The peer gets the same one allocation per call as ours makes.
void BM_Encode_OpenSSL(benchmark::State &state) {
  const auto bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto *text = static_cast<unsigned char *>(std::malloc(4 * ((bytes.size() + 2) / 3) + 1));
    EVP_EncodeBlock(text, bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decode_Ours(benchmark::State &state) {
  const std::string text = Encoded(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int n = 0;
    char *bytes = Common_Base64_Decode(text.data(), static_cast<int>(text.size()), &n);
    benchmark::DoNotOptimize(bytes);
    Common_Free(bytes, "bench", 0);
  }
  // Counted in decoded bytes (the range), not in text length, so decode figures share the unit of
  // the encode figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decode_OpenSSL(benchmark::State &state) {
  const std::string text = Encoded(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Three output bytes for every 4 characters plus one spare: 64 characters of the 48-byte case
    // give 48 + 1 = 49 bytes.
    auto *bytes = static_cast<unsigned char *>(std::malloc(text.size() / 4 * 3 + 1));
    EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(bytes);
    std::free(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Encode_Ours)->Arg(48)->Arg(3072)->Repetitions(kRepetitions);
BENCHMARK(BM_Encode_OpenSSL)->Arg(48)->Arg(3072)->Repetitions(kRepetitions);
BENCHMARK(BM_Decode_Ours)->Arg(48)->Arg(3072)->Repetitions(kRepetitions);
BENCHMARK(BM_Decode_OpenSSL)->Arg(48)->Arg(3072)->Repetitions(kRepetitions);

// The names built here, such as "BM_Encode_Ours/48", are the run names that Arg() produces. A pair
// for which Find yields nothing, for example one left out by a filter, prints no line.
void PrintRatios(const bench::RatioReporter &reporter) {
  for (const char *op : {"Encode", "Decode"}) {
    for (const char *size : {"48", "3072"}) {
      const auto best = reporter.Find(std::string("BM_") + op + "_Ours/" + size,
                                      std::string("BM_") + op + "_OpenSSL/" + size);
      if (!best) continue;
      std::printf(
          "Base64 %s %s bytes: ours %.1f MB/s, OpenSSL %.1f MB/s, ratio ours/OpenSSL %.3f\n", op,
          size, best->ours / 1e6, best->peer / 1e6, best->Ratio());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Runs are compared by bytes per second, and PrintRatios is handed the collected runs.
  return bench::RunWithRatios(argc, argv, bench::RatioReporter::Measure::kThroughput, PrintRatios);
}
