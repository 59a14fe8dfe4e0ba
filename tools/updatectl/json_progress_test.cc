// The JSON the progress stream and the report are made of.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/updatectl/updatectl.h"

namespace updatectl {
namespace {

TEST(JsonQuoteTest, EscapesWhatJsonNeedsAndReplacesBrokenUtf8) {
  // Each case checks the exact quoted text and that nlohmann parses it as a string. "\xff\xc3"
  // gives two replacements because 0xFF leads nothing and 0xC3 lacks its second byte. "\xc0\xaf"
  // gives two because 0xC0 is a refused lead and 0xAF is a lone continuation byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\x01\x7f", "\"line\\nnext\\ttab\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // kept as they are
      {"\xff\xc3", "\"\\ufffd\\ufffd\""},                            // stray and cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                            // overlong "/"
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                 // a surrogate
  };
  for (const auto &[text, want] : cases) {
    EXPECT_EQ(JsonQuote(text), want);
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(JsonQuote(text))) << want;
    EXPECT_TRUE(parsed.is_string()) << want;
  }
}

TEST(JsonProgressTest, PhaseChangesAlwaysAndProgressAtMostOnceASecond) {
  char *text = nullptr;
  std::size_t size = 0;
  // The memory stream's text and size are complete only after fclose.
  std::FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    JsonProgress stream(out);
    JobResult who;
    who.camera = "10.0.0.5";
    who.mac = "02:00:00:00:00:05";
    ProgressLine line;
    line.phase = Phase::kDownloading;
    line.bytesTotal = 1000;
    // All three calls fall well within 1000 ms of one another and share a phase, so only percent 1
    // is printed.
    for (int percent : {1, 2, 3}) {  // within one second: only the first
      line.percent = percent;
      stream.Progress(0, who, line, "running");
    }
    line.phase = Phase::kChecking;  // a new phase: at once
    stream.Progress(0, who, line, "running");
    // Index 1 has no entry in last_ yet, so it is printed even though it shares the phase and time
    // of index 0.
    stream.Progress(1, who, line, "running");  // another job: its own
    std::fflush(out);
  }
  std::fclose(out);
  std::string all(text, size);
  std::free(text);
  std::vector<nlohmann::json> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(nlohmann::json::parse(all.substr(from, nl - from)));
  // Expected: percent 1 for job 0, checking for job 0, and checking for job 1.
  ASSERT_EQ(lines.size(), 3u) << all;
  EXPECT_EQ(lines[0].at("percent"), 1);
  // The serial is left empty, which Field turns into null.
  EXPECT_EQ(lines[0].at("serial"), nullptr);  // not known
  EXPECT_EQ(lines[0].at("mac"), "02:00:00:00:00:05");
  EXPECT_EQ(lines[1].at("phase"), "checking");
  EXPECT_EQ(lines[2].at("phase"), "checking");
}

}  // namespace
}  // namespace updatectl
