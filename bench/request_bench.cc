// How long the servers take to turn the largest request they accept into a request
// document, for each kind of request: a framed TCP payload, an HTTP request, a UDP
// message reassembled from its fragments. The content is the slowest a text of that
// length gets (an array of zeros: one node per two bytes, and the array index grows
// a few slots at a time). The peer is a typical request of a few hundred bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "transport/internal.h"

namespace {

using namespace transport_detail;

constexpr int kTypical = 300;

// A JSON text of exactly length characters.
std::string ArrayText(int length) {
  std::string text = R"({"Data":[0)";
  while (static_cast<int>(text.size()) + 4 <= length) text += ",0";
  while (static_cast<int>(text.size()) + 2 < length) text += ' ';
  return text + "]}";
}

// Framed: the payload (text and zero byte) is parsed where it was received.
void BM_Framed(benchmark::State &state) {
  std::string payload = ArrayText(static_cast<int>(state.range(0)) - 1);
  for (auto _ : state) {
    JsonPtr doc(Common_Json_Parse(payload.c_str(), nullptr, nullptr));
    if (doc == nullptr) state.SkipWithError("not parsed");
  }
}

// HTTP: the whole request through the reader and the mapping to a document.
void BM_Http(benchmark::State &state) {
  std::string body = ArrayText(static_cast<int>(state.range(0)));
  std::string request =
      "POST /Update HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    HttpMessage msg;
    Common_Http_Init(&msg);
    int taken = 0;
    while (taken < static_cast<int>(request.size())) {
      int n =
          Common_Http_ParseLimit(request.data() + taken, static_cast<int>(request.size()) - taken,
                                 &msg, MODULE_MAX_REQUEST);
      if (n <= 0) break;
      taken += n;
    }
    JsonNode *tree = nullptr;
    if (msg.nState != HTTP_STATE_COMPLETE || Common_Http_Http2Json(&msg, &tree) != 0) {
      state.SkipWithError("not parsed");
    }
    JsonPtr doc(tree);
    Common_Http_Free(&msg);
  }
}

// UDP: the fragments of the message (text and zero byte) reassembled, then parsed.
void BM_Udp(benchmark::State &state) {
  std::string text = ArrayText(static_cast<int>(state.range(0)) - 1);
  const int total = static_cast<int>(text.size()) + 1;
  const int count = (total + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
  ModuleHead head{};
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  head.uExtLen = MODULE_FRAG_EXT_SIZE;
  ModuleFragExt ext{};
  ext.uIsFrag = 1;
  ext.nTotalLen = total;
  ext.uFragNum = static_cast<std::uint16_t>(count);
  for (auto _ : state) {
    ModuleClient pending{};
    int done = 0;
    for (int i = 0; i < count; ++i) {
      int size = i < count - 1 ? MODULE_UDP_FRAG_PAYLOAD : total - MODULE_UDP_FRAG_PAYLOAD * i;
      head.uSeqFlag = static_cast<std::uint16_t>(i);
      ext.uFragIndex = static_cast<std::uint16_t>(i);
      std::span<const char> part(text.c_str() + static_cast<long>(i) * MODULE_UDP_FRAG_PAYLOAD,
                                 static_cast<size_t>(size));
      done = i == 0 ? FragOpen(&pending, head, ext, part, MODULE_MAX_REQUEST)
                    : FragAdd(&pending, head, ext, part);
    }
    JsonPtr doc(done == 1 ? Common_Json_Parse(pending.pRecvData, nullptr, nullptr) : nullptr);
    if (doc == nullptr) state.SkipWithError("not reassembled");
    FragClear(&pending);
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Framed)->Arg(kTypical)->Arg(MODULE_MAX_REQUEST)->Repetitions(kRepetitions);
BENCHMARK(BM_Http)->Arg(kTypical)->Arg(MODULE_MAX_REQUEST)->Repetitions(kRepetitions);
BENCHMARK(BM_Udp)->Arg(kTypical)->Arg(MODULE_MAX_REQUEST)->Repetitions(kRepetitions);

void PrintRatios(const bench::RatioReporter &reporter) {
  const std::string largest = "/" + std::to_string(MODULE_MAX_REQUEST);
  const std::string typical = "/" + std::to_string(kTypical);
  for (const char *kind : {"BM_Framed", "BM_Http", "BM_Udp"}) {
    const auto best = reporter.Find(kind + largest, kind + typical);
    if (!best) continue;
    std::printf(
        "%s: largest accepted request (%d bytes) %.3f ms, typical request (%d bytes) "
        "%.3f ms, ratio largest/typical %.1f\n",
        kind + 3, MODULE_MAX_REQUEST, best->ours / 1e6, kTypical, best->peer / 1e6, best->Ratio());
  }
}

}  // namespace

int main(int argc, char **argv) {
  return bench::RunWithRatios(argc, argv, bench::RatioReporter::Measure::kTime, PrintRatios);
}
