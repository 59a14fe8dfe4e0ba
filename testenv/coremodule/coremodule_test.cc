// The core-module stand-in program on a free loopback port, asked the way the
// service asks it (Update_Tcp_Require, 127.0.0.1, the module framing) and over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/base.h"
#include "json/json.h"
#include "testenv/support/test_support.h"
#include "transport/transport.h"

namespace coremodule_test {
namespace {

using test_support::ConnectTcp;
using test_support::FreePort;
using test_support::ReadToEnd;
using test_support::SendAll;

class CoreModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Up to ten attempts are made, because FreePort only reports a port that is free at that
    // moment, and it may be taken before the child binds it.
    for (int attempt = 0; attempt < 10 && program_ == nullptr; ++attempt) {
      port_ = FreePort(SOCK_STREAM);
      auto program = std::make_unique<test_support::Child>(
          std::vector<std::string>{COREMODULE, "--port", std::to_string(port_), "--script", script_,
                                   "--record", record_, "--serial", "SN-TEST"});
      // Ready once it accepts; a port taken meanwhile makes it exit, and we retry.
      bool exited = false;
      const bool ready = test_support::WaitUntil(
          [&] {
            const int fd = ConnectTcp(port_);
            if (fd >= 0) {
              close(fd);
              return true;
            }
            // Wait with a zero timeout returns -1 while the child still runs. Any other value
            // means the child has exited, which ends WaitUntil as ready, but this attempt is then
            // discarded.
            exited = program->Wait(std::chrono::milliseconds(0)) != -1;
            return exited;
          },
          std::chrono::seconds(60));
      if (ready && !exited) program_ = std::move(program);
    }
    ASSERT_NE(program_, nullptr);
    // The connection probe above is recorded by nobody (it carried no request).
  }
  void TearDown() override {
    // Nothing is stopped when SetUp never got a running program.
    if (program_ != nullptr) program_->Stop(SIGTERM);
  }
  void Script(const std::string &text) {
    // The new text is written beside the script and renamed over it, so the server, which re-reads
    // the script per request, never parses a half-written file.
    const std::string tmp = script_ + ".new";
    test_support::WriteFile(tmp, text);
    std::rename(tmp.c_str(), script_.c_str());
  }
  // One exchange as the service makes it; the reply's compact text or "" on failure.
  std::string Ask(const std::string &uri, const std::string &method = "Get",
                  const std::string &data = "", int timeoutMs = 3000) {
    std::string text = R"({"Header":{"Uri":")" + uri + R"(","Method":")" + method + R"("}})";
    // The Data text is inserted before the final brace, so Data becomes a sibling of Header, as in
    // {"Header":{...},"Data":{...}}.
    if (!data.empty()) text.insert(text.size() - 1, R"(,"Data":)" + data);
    JsonPtr request(Common_Json_Parse(text.c_str(), nullptr, nullptr));
    JsonNode *reply = nullptr;
    // Stdout is captured around the exchange and discarded, which keeps anything printed during
    // the call out of the test output.
    testing::internal::CaptureStdout();
    const int rc = Update_Tcp_Require("127.0.0.1", port_, request.get(), &reply, timeoutMs);
    testing::internal::GetCapturedStdout();
    // The reply is owned here before rc is checked, so any returned document is freed even when
    // the exchange fails.
    JsonPtr owned(reply);
    if (rc != 0) return "";
    JsonText out(Common_Json_ToText(reply, nullptr));
    return out.get();
  }
  std::vector<std::string> Records() {
    std::vector<std::string> lines;
    std::istringstream in(test_support::ReadFile(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::ScratchDir dir_{"coremodule"};
  const std::string script_ = dir_ / "script.json";
  const std::string record_ = dir_ / "record.jsonl";
  int port_ = 0;
  std::unique_ptr<test_support::Child> program_;
};

TEST_F(CoreModule, DefaultsAnswerTheSixExchanges) {
  const std::string version = Ask("/Core/Version");
  EXPECT_NE(std::string::npos, version.find(R"("Header":{"Code":0})")) << version;
  EXPECT_NE(std::string::npos, version.find(R"("SerialNumber":"SN-TEST")")) << version;
  EXPECT_NE(std::string::npos, version.find(R"("Status":"Activated")")) << version;
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})",
            Ask("/Webserver/Port"));
  // The lower-case URI checks the case-insensitive match.
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"OnvifPort":8000}})", Ask("/onvif/port"));
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Rtsp":{"Enable":1,"RtspPort":554,"HttpPort":8080}}})",
            Ask("/MediaServer/Rtsp/Attribute"));
  EXPECT_EQ(R"({"Header":{"Code":0}})",
            Ask("/Network/Functions/ModifyMac", "Put",
                R"({"MacInfo":[{"EthName":"eth0","MacAddr":"02:00:00:00:00:01"}]})"));
  EXPECT_EQ(R"({"Header":{"Code":0}})",
            Ask("/Network/NetAttr/Eth/0", "Put", R"({"EthName":"eth0","EnableDhcp":0})"));
  EXPECT_EQ(R"({"Header":{"Code":-1}})", Ask("/Something/Else"));

  const auto lines = Records();
  // Seven exchanges were asked, and each is recorded once, in order. lines[4] is the fifth
  // exchange, the MAC change, whose Data is recorded as it was sent.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ(R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})", lines[0]);
  EXPECT_EQ(
      R"({"Header":{"Uri":"/Network/Functions/ModifyMac","Method":"Put"},"Data":{"MacInfo":[{"EthName":"eth0","MacAddr":"02:00:00:00:00:01"}]}})",
      lines[4]);
}

TEST_F(CoreModule, ScriptedRepliesAreReadForEveryRequest) {
  Script(R"({"/Webserver/Port":{"Reply":{"Header":{"Code":200},"Data":{"HttpPort":8081}}},
             "/Onvif/Port":{"Reply":{"Header":{"Code":1},"Data":{"OnvifPort":9}}}})");
  EXPECT_EQ(R"({"Header":{"Code":200},"Data":{"HttpPort":8081}})", Ask("/Webserver/Port"));
  EXPECT_EQ(R"({"Header":{"Code":1},"Data":{"OnvifPort":9}})", Ask("/Onvif/Port"));
  // URIs the script does not name keep their defaults.
  EXPECT_NE(std::string::npos, Ask("/Core/Version").find("IPC-Z1"));
  // Rewriting the script changes the very next answer without restarting the program.
  Script(R"({"/Webserver/Port":{"Reply":{"Header":{"Code":0}}}})");
  EXPECT_EQ(R"({"Header":{"Code":0}})", Ask("/Webserver/Port"));
}

TEST_F(CoreModule, SilenceOutlastsTheCallersTimeLimitAndSlowAnswersArrive) {
  Script(R"({"/Core/Version":{"Silent":true,"DelayMs":3000},
             "/Onvif/Port":{"DelayMs":300}})");
  // The silent entry with DelayMs 3000 holds the reply past the 500 ms limit, so the exchange
  // fails and Ask returns an empty string.
  EXPECT_EQ("", Ask("/Core/Version", "Get", "", 500));
  // The 300 ms delay stays under Ask's default 3000 ms limit. The entry has no Reply, so the
  // built-in ONVIF answer comes back.
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"OnvifPort":8000}})", Ask("/Onvif/Port"));
  // A silent request is still recorded.
  ASSERT_EQ(2u, Records().size());
  EXPECT_EQ(R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})", Records()[0]);
}

TEST_F(CoreModule, AnswersHttpToo) {
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  // The same port also serves plain HTTP, and the answer is read to the end of the connection.
  ASSERT_TRUE(SendAll(fd, "GET /Onvif/Port HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("\"OnvifPort\"")) << answer;
}

}  // namespace
}  // namespace coremodule_test
