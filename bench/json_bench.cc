// Reading and writing JSON documents: ours against nlohmann::json and RapidJSON, on a
// typical message document of the service (~600 bytes) and on a ~1 MiB document.
// Parse times include releasing the document; print times include releasing the
// text. After the run, ratios and allocation figures are printed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"

// ---------------------------------------------------------------------------------
// Allocation counting: every malloc of the process passes here; counting is switched
// on only around the measured operation.
extern "C" void *__libc_malloc(size_t);
// The replacements below forward to these glibc entry points instead of calling malloc again,
// which would recurse into themselves.
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_blocks{0};
std::atomic<long> g_bytes{0};
// The sizes asked for while counting, in order, for replaying them without a parser.
constexpr int kMaxSizes = 4096;
size_t g_sizes[kMaxSizes];
// g_blocks is incremented before it is checked against kMaxSizes, so it keeps counting past 4096
// while later sizes are dropped; readers clamp it with std::min. g_blocks and g_sizes are shared
// by the replay benchmark and Measure, so the two must not run interleaved.
void Count(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    long n = g_blocks.fetch_add(1, std::memory_order_relaxed);
    if (n < kMaxSizes) g_sizes[n] = size;
    g_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" void *malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size) {
  // A calloc counts as one block of n * size bytes.
  Count(n * size);
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *block, size_t size) {
  // A realloc counts as a new block of its new size, whether it grows, shrinks or moves the block.
  Count(size);
  return __libc_realloc(block, size);
}
// Releases are not counted: the figures are requests only, and the heap still held comes from
// mallinfo2 instead.
extern "C" void free(void *block) { __libc_free(block); }

namespace {

const std::string kMessage =
    R"({"Header":{"Method":"ANSWER","Uri":"/Update/Discovery","Version":"HTTP/1.1","Code":0,)"
    R"("Describe":"ok","SendType":"Broadcast","Connection":"close"},)"
    R"("Data":{"SerialNo":"IPC5M2024A0001234","DeviceType":"IPC-HFW5541E-ZE",)"
    R"("Version":"V5.2.1 build 240611","Ipv4":"192.168.1.108","Netmask":"255.255.255.0",)"
    R"("Gateway":"192.168.1.1","MacAddr":"3c:ef:8c:12:34:56","HttpPort":80,"RtspPort":554,)"
    R"("UpdatePort":10008,"MacInfo":[{"EthName":"eth0","MacAddr":"3c:ef:8c:12:34:56"},)"
    R"({"EthName":"wlan0","MacAddr":"3c:ef:8c:12:34:57"}],"Uptime":123456,"Load":0.42,)"
    R"("Name":"Entrance \"North\" cam\u00e9ra","Progress":[0,25,50,75,100]}})";

std::string MakeLarge() {
  std::string doc = R"({"Header":{"Code":0},"Items":[)";
  // Items are appended until the text reaches 1 << 20 = 1048576 bytes, so the last item takes it
  // slightly past 1 MiB. Every item after the first is preceded by a comma, and i % 1000 with
  // ".25" gives rates such as "7.25".
  for (int i = 0; doc.size() < (1u << 20); i++) {
    if (i > 0) doc += ',';
    doc += R"({"Index":)" + std::to_string(i) + R"(,"Name":"item \"quoted\" \u00e9 )" +
           std::to_string(i * 7) + R"(","Rate":)" + std::to_string(i % 1000) +
           R"(.25,"Flags":[true,false,null],)"
           R"("Mac":{"EthName":"eth0","MacAddr":"3c:ef:8c:12:34:56"},"Port":10008})";
  }
  doc += "]}";
  return doc;
}

const std::string &Large() {
  // Built on the first call only; main's set-up loop makes that call before any benchmark runs, so
  // no benchmark pays for building it.
  static const std::string doc = MakeLarge();
  return doc;
}

// Benchmark argument 0 selects the message; any other value selects the large document.
const std::string &Doc(int which) { return which == 0 ? kMessage : Large(); }

// The documents the print benchmarks write, parsed once before any benchmark runs:
// a tree of separately allocated nodes parsed into a heap that earlier runs have
// churned lies scattered, and its walk then measures cache misses, not the writer.
struct Parsed {
  // Index 0 holds the message and index 1 the large document, the same numbering the benchmark
  // argument uses.
  JsonPtr ours[2];
  nlohmann::json nlohmann[2];
  rapidjson::Document rapid[2];
};
Parsed *g_parsed = nullptr;

// ---------------------------------------------------------------------------------
// Ours.

void Ours_Parse(benchmark::State &state) {
  // The pointer stays valid for the whole run because both documents are strings that live until
  // the program ends.
  const char *text = Doc(static_cast<int>(state.range(0))).c_str();
  for (auto _ : state) {
    JsonPtr doc(Common_Json_Parse(text, nullptr, nullptr));
    benchmark::DoNotOptimize(doc.get());
  }
}

void Ours_Print(benchmark::State &state, bool formatted) {
  const JsonNode *doc = g_parsed->ours[state.range(0)].get();
  for (auto _ : state) {
    // Compact or formatted text is chosen by the flag; JsonText owns the result and releases it at
    // the end of each iteration.
    JsonText text(formatted ? Common_Json_Print(doc, nullptr) : Common_Json_ToText(doc, nullptr));
    benchmark::DoNotOptimize(text.get());
  }
}
void Ours_PrintCompact(benchmark::State &state) { Ours_Print(state, false); }
void Ours_PrintFormatted(benchmark::State &state) { Ours_Print(state, true); }

// nlohmann::json.

void Nlohmann_Parse(benchmark::State &state) {
  const std::string &text = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(&doc);
  }
}

void Nlohmann_Print(benchmark::State &state, bool formatted) {
  const nlohmann::json &doc = g_parsed->nlohmann[state.range(0)];
  for (auto _ : state) {
    // The formatted dump indents with one tab per level.
    std::string text = formatted ? doc.dump(1, '\t') : doc.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
void Nlohmann_PrintCompact(benchmark::State &state) { Nlohmann_Print(state, false); }
void Nlohmann_PrintFormatted(benchmark::State &state) { Nlohmann_Print(state, true); }

// RapidJSON.

void Rapid_Parse(benchmark::State &state) {
  const char *text = Doc(static_cast<int>(state.range(0))).c_str();
  for (auto _ : state) {
    // A new Document in each iteration keeps its allocator set-up and release inside the measured
    // time.
    rapidjson::Document doc;
    doc.Parse(text);
    benchmark::DoNotOptimize(&doc);
  }
}

// The Writer type alone decides compact or formatted output; a fresh StringBuffer in each
// iteration keeps the growth of the output buffer in the measured time.
template <typename Writer>
void Rapid_Print(benchmark::State &state) {
  const rapidjson::Document &doc = g_parsed->rapid[state.range(0)];
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}
void Rapid_PrintCompact(benchmark::State &state) {
  Rapid_Print<rapidjson::Writer<rapidjson::StringBuffer>>(state);
}
void Rapid_PrintFormatted(benchmark::State &state) {
  Rapid_Print<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(state);
}

// The cost of the allocations themselves: the blocks one parse of the message asks
// for, allocated in the same order and sizes and then released, without any parsing.
void Alloc_ReplayOfMessageParse(benchmark::State &state) {
  // A single parse of the message is recorded before the loop, with counting on only around the
  // call. The document is deleted after counting stops, and the size list is copied only then, so
  // neither adds to the recording.
  g_blocks = 0;
  g_counting = true;
  JsonNode *doc = Common_Json_Parse(kMessage.c_str(), nullptr, nullptr);
  g_counting = false;
  Common_Json_Delete(doc);
  int n = static_cast<int>(std::min<long>(g_blocks.load(), kMaxSizes));
  std::vector<size_t> sizes(g_sizes, g_sizes + n);
  std::vector<void *> blocks(sizes.size());
  for (auto _ : state) {
    // Every block is requested first and then released in request order, which need not match the
    // order in which the parser itself releases them.
    for (size_t i = 0; i < sizes.size(); i++) blocks[i] = std::malloc(sizes[i]);
    benchmark::DoNotOptimize(blocks.data());
    for (void *block : blocks) std::free(block);
  }
}

// ArgNames gives run names such as "Ours_Parse/large:0", which PrintRatios rebuilds to look up the
// figures.
#define JSON_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->ArgNames({"large"})
JSON_BENCH(Ours_Parse);
JSON_BENCH(Nlohmann_Parse);
JSON_BENCH(Rapid_Parse);
JSON_BENCH(Ours_PrintCompact);
JSON_BENCH(Nlohmann_PrintCompact);
JSON_BENCH(Rapid_PrintCompact);
JSON_BENCH(Ours_PrintFormatted);
JSON_BENCH(Nlohmann_PrintFormatted);
JSON_BENCH(Rapid_PrintFormatted);
BENCHMARK(Alloc_ReplayOfMessageParse);

// Keeps each run's CPU time per iteration (ns) for the ratios: on a shared, loaded
// machine it varies far less than the wall-clock time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Iteration runs are recorded until a median for the same name arrives; after that the median
  // stays, and later repetitions no longer overwrite it. GetAdjustedCPUTime is per iteration in
  // the run's time unit, nanoseconds by default.
  void ReportRuns(const std::vector<Run> &runs) override {
    // With --benchmark_repetitions the median of the repetitions is used.
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && medians_.count(run.run_name.str()) == 0) {
        ns_[run.run_name.str()] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        ns_[run.run_name.str()] = run.GetAdjustedCPUTime();
        medians_.insert(run.run_name.str());
      }
    }
    // Passed on so that the console table still prints as usual.
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 for a name never seen; PrintRatios treats 0 as a missing figure.
  double Ns(const std::string &name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::set<std::string> medians_;
};

struct Footprint {
  long blocks;
  long bytes;
  // This can come out negative when the heap in use shrinks between the two readings.
  long held;  // heap in use while the document lives (malloc's own view)
};

template <typename Fn>
Footprint Measure(Fn parse_and_hold) {
  size_t before = mallinfo2().uordblks;
  g_blocks = 0;
  g_bytes = 0;
  g_counting = true;
  size_t during = parse_and_hold();
  g_counting = false;
  return {g_blocks.load(), g_bytes.load(), static_cast<long>(during) - static_cast<long>(before)};
}

void PrintFootprints(int which) {
  const std::string &text = Doc(which);
  Footprint ours = Measure([&] {
    JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
    return mallinfo2().uordblks;
  });
  Footprint nl = Measure([&] {
    nlohmann::json doc = nlohmann::json::parse(text);
    return mallinfo2().uordblks;
  });
  Footprint rj = Measure([&] {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return mallinfo2().uordblks;
  });
  std::printf(
      "memory, %s document (%zu bytes of text): blocks / bytes asked / heap held while parsed\n",
      which == 0 ? "message" : "large", text.size());
  std::printf("  ours      %8ld / %9ld / %9ld\n", ours.blocks, ours.bytes, ours.held);
  std::printf("  nlohmann  %8ld / %9ld / %9ld\n", nl.blocks, nl.bytes, nl.held);
  std::printf("  rapidjson %8ld / %9ld / %9ld\n", rj.blocks, rj.bytes, rj.held);
}

void PrintRatios(const RatioReporter &r) {
  for (int which = 0; which < 2; which++) {
    // The suffix matches the names that ArgNames produces in JSON_BENCH.
    std::string arg = which == 0 ? "/large:0" : "/large:1";
    auto ns = [&](const char *name) { return r.Ns(std::string(name) + arg); };
    double ours = ns("Ours_Parse") + ns("Ours_PrintCompact");
    double nl = ns("Nlohmann_Parse") + ns("Nlohmann_PrintCompact");
    double rj = ns("Rapid_Parse") + ns("Rapid_PrintCompact");
    // A document whose figures are missing, for example after --benchmark_filter, is left out
    // rather than printed as a ratio of zero.
    if (ours <= 0 || nl <= 0 || rj <= 0 || ns("Ours_PrintFormatted") <= 0) continue;
    std::printf("\n%s document, ours / peer time (below 1: ours is faster):\n",
                which == 0 ? "message" : "large");
    std::printf("  parse            ours/nlohmann %.2f   ours/rapidjson %.2f\n",
                ns("Ours_Parse") / ns("Nlohmann_Parse"), ns("Ours_Parse") / ns("Rapid_Parse"));
    std::printf("  print compact    ours/nlohmann %.2f   ours/rapidjson %.2f\n",
                ns("Ours_PrintCompact") / ns("Nlohmann_PrintCompact"),
                ns("Ours_PrintCompact") / ns("Rapid_PrintCompact"));
    std::printf("  print formatted  ours/nlohmann %.2f   ours/rapidjson %.2f\n",
                ns("Ours_PrintFormatted") / ns("Nlohmann_PrintFormatted"),
                ns("Ours_PrintFormatted") / ns("Rapid_PrintFormatted"));
    std::printf(
        "  parse+print      ours/nlohmann %.2f   ours/rapidjson %.2f"
        "   (ours %.0f ns, nlohmann %.0f ns, rapidjson %.0f ns)\n",
        ours / nl, ours / rj, ours, nl, rj);
    // Shown only for the message, since the replay repeats one message parse: a replay of 2000 ns
    // against a parse of 5000 ns prints 40%.
    double replay = r.Ns("Alloc_ReplayOfMessageParse");
    if (which == 0 && replay > 0) {
      std::printf(
          "  allocation: malloc and free of the blocks of one message parse alone take"
          " %.0f ns, %.0f%% of our parse time\n",
          replay, 100.0 * replay / ns("Ours_Parse"));
    }
  }
  std::printf("\n");
  // Measured after every benchmark has finished, so Measure's use of g_blocks and g_sizes cannot
  // disturb the replay benchmark's recording.
  PrintFootprints(0);
  PrintFootprints(1);
}

}  // namespace

int main(int argc, char **argv) {
  // Initialize removes the benchmark flags it knows; anything left over ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Parsed before any benchmark runs and while counting is off; it lives in main's frame until
  // RunSpecifiedBenchmarks returns, which keeps g_parsed valid for every print benchmark.
  Parsed parsed;
  for (int which = 0; which < 2; which++) {
    parsed.ours[which].reset(Common_Json_Parse(Doc(which).c_str(), nullptr, nullptr));
    parsed.nlohmann[which] = nlohmann::json::parse(Doc(which));
    parsed.rapid[which].Parse(Doc(which).c_str());
  }
  g_parsed = &parsed;
  // Used as the display reporter, so it sees every run and aggregate that PrintRatios later reads.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
