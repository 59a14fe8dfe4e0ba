// fleet --all --json as a script runs it: ten real devices on one bridge, one of them
// a board the package is not made for. The stream and the report are read back with
// a real JSON parser.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testenv/device/test_util.h"

namespace updatectl_system_test {
namespace {

using device_test::Sandbox;
using device_test::SandboxSuite;
using test_support::Quote;
using test_support::ReadFile;
using test_support::WriteFile;

// Ten devices on the bridge, numbered 1 to kDevices; every one is expected in both the JSON stream
// and the report.
constexpr int kDevices = 10;
// Index of the one device that is given a board-type file the package does not match; only this
// device should fail, and the other kDevices - 1 should update.
constexpr int kWrongBoard = 4;

class UpdatectlFleetTest : public SandboxSuite<kDevices> {
 protected:
  void SetUp() override {
    // The sandbox needs root, so the test is skipped rather than failed without it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NE(box_, nullptr) << "the sandbox did not come up";
  }
};

TEST_F(UpdatectlFleetTest, JsonStreamAndReportOverTenDevicesWithOneWrongBoard) {
  WriteFile(work_ + "/content", "fleet by script\n");
  int status = -1;
  // Builds a package for board 0x1234 with one type-8 item that writes the content file to
  // /tmp/fleet-json.txt on each device; the build's stdout goes to stderr, and only its exit
  // status is checked.
  test_support::Shell(
      Quote(UPDATEPKG) + " build -o " + Quote(work_ + "/fw.pkg") + " -b 0x1234 -i " +
          Quote("type=8,src=" + work_ + "/content,path=/tmp/fleet-json.txt") + " >&2",
      &status);
  ASSERT_EQ(status, 0);
  // Made world-readable (0644).
  chmod((work_ + "/fw.pkg").c_str(), 0644);
  // The package's directory names the board: "/dev/updatefile" sits beside it.
  box_->Dev(kWrongBoard, "printf '#0a1b#' >/dev/boardtype.txt");
  const std::string report = work_ + "/report.json";
  // All devices run at once (--parallel equals kDevices); stderr goes to a file, so out holds only
  // the line-per-object JSON stream, and the summary document goes to report.
  const std::string out =
      box_->Client(Quote(UPDATECTL) + " fleet " + Quote(work_ + "/fw.pkg") + " --all --parallel " +
                       std::to_string(kDevices) + " --json --report " + Quote(report) + " 2>" +
                       Quote(work_ + "/stderr"),
                   &status);
  // The board file is removed before any ASSERT below can end the test, so device kWrongBoard is
  // back to normal for later tests.
  box_->Dev(kWrongBoard, "rm -f /dev/boardtype.txt");
  // Exit status 1 is expected because exactly one device failed; stderr is added to the message
  // for diagnosis.
  EXPECT_EQ(status, 1) << out << ReadFile(work_ + "/stderr");

  // Every line an object; per camera (by MAC) the phases it passed and its summary.
  std::map<std::string, std::vector<std::string>> phases;
  std::map<std::string, nlohmann::json> summaries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json o;
    ASSERT_NO_THROW(o = nlohmann::json::parse(line)) << line;
    // A non-string "mac" maps to ""; at() throws if the key is absent, which fails the test.
    const std::string mac = o.at("mac").is_string() ? o.at("mac").get<std::string>() : "";
    if (o.at("type") == "summary") {
      EXPECT_EQ(summaries.count(mac), 0u) << "two summaries for " << mac;
      summaries[mac] = o;
    } else {
      ASSERT_EQ(o.at("type"), "progress") << line;
      EXPECT_EQ(summaries.count(mac), 0u) << "progress after the summaries: " << line;
      // Repeated phases in a row collapse to one entry, e.g. progress lines "downloading",
      // "downloading", "checking" record ["downloading", "checking"], so the list can be compared
      // with the expected sequence.
      if (phases[mac].empty() || phases[mac].back() != o.at("phase"))
        phases[mac].push_back(o.at("phase"));
    }
  }
  ASSERT_EQ(summaries.size(), static_cast<std::size_t>(kDevices)) << out;
  for (int i = 1; i <= kDevices; ++i) {
    const std::string mac = Sandbox::DevMac(i);
    ASSERT_EQ(summaries.count(mac), 1u) << mac << " missing in\n" << out;
    const auto &s = summaries[mac];
    EXPECT_EQ(s.at("address"), Sandbox::DevAddr(i));
    EXPECT_TRUE(s.at("serial").is_string()) << s;
    // stderr is discarded, so a device that never got the file yields "".
    const std::string file = box_->Dev(i, "cat /tmp/fleet-json.txt 2>/dev/null");
    if (i == kWrongBoard) {
      EXPECT_EQ(s.at("status"), "failed") << s;
      EXPECT_NE(s.at("message").get<std::string>().find("wrong board type"), std::string::npos)
          << s;
      EXPECT_EQ(phases[mac].back(), "failed");
      EXPECT_EQ(file, "");
    } else {
      EXPECT_EQ(s.at("status"), "updated") << s;
      const std::vector<std::string> road = {"starting", "stopping",   "downloading",
                                             "checking", "installing", "done"};
      EXPECT_EQ(phases[mac], road) << mac;
      EXPECT_EQ(file, "fleet by script\n") << i;
    }
  }

  nlohmann::json doc;
  const std::string text = ReadFile(report);
  ASSERT_NO_THROW(doc = nlohmann::json::parse(text)) << text;
  // The report's totals must match the stream: nine updated, one failed.
  EXPECT_EQ(doc.at("updated"), kDevices - 1);
  EXPECT_EQ(doc.at("failed"), 1);
  ASSERT_EQ(doc.at("cameras").size(), static_cast<std::size_t>(kDevices));
  for (const auto &camera : doc.at("cameras")) {
    if (camera.at("mac") == Sandbox::DevMac(kWrongBoard)) {
      EXPECT_EQ(camera.at("result"), "failed");
      EXPECT_NE(camera.at("reason").get<std::string>().find("wrong board type"), std::string::npos)
          << camera;
    } else {
      EXPECT_EQ(camera.at("result"), "updated") << camera;
    }
  }
}

}  // namespace
}  // namespace updatectl_system_test
