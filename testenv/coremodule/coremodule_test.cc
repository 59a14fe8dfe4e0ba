// The core-module stand-in program on a free loopback port, asked the way the
// service asks it (Update_Tcp_Require, 127.0.0.1, the module framing) and over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base.h"
#include "json/json.h"
#include "transport/test_util.h"
#include "transport/transport.h"

namespace {

using transport_test::ConnectTcp;
using transport_test::FreePort;
using transport_test::ReadToEnd;
using transport_test::SendBytes;

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CoreModule : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/coremodule.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    script_ = dir_ + "/script.json";
    record_ = dir_ + "/record.jsonl";
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) {
      port_ = FreePort(SOCK_STREAM);
      const std::string port = std::to_string(port_);
      pid_ = fork();
      if (pid_ == 0) {
        execl(COREMODULE, "coremodule", "--port", port.c_str(), "--script", script_.c_str(),
              "--record", record_.c_str(), "--serial", "SN-TEST", nullptr);
        _exit(127);
      }
      // Ready once it accepts; a port taken meanwhile makes it exit, and we retry.
      for (int i = 0; i < 500; ++i) {
        const int fd = ConnectTcp(port_);
        if (fd >= 0) {
          close(fd);
          break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
    }
    ASSERT_GT(pid_, 0);
    // The connection probe above is recorded by nobody (it carried no request).
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(script_.c_str());
    std::remove(record_.c_str());
    rmdir(dir_.c_str());
  }
  void Script(const std::string &text) {
    const std::string tmp = script_ + ".new";
    std::ofstream(tmp) << text;
    std::rename(tmp.c_str(), script_.c_str());
  }
  // One exchange as the service makes it; the reply's compact text or "" on failure.
  std::string Ask(const std::string &uri, const std::string &method = "Get",
                  const std::string &data = "", int timeoutMs = 3000) {
    std::string text = R"({"Header":{"Uri":")" + uri + R"(","Method":")" + method + R"("}})";
    if (!data.empty()) text.insert(text.size() - 1, R"(,"Data":)" + data);
    JsonPtr request(Common_Json_Parse(text.c_str(), nullptr, nullptr));
    JsonNode *reply = nullptr;
    testing::internal::CaptureStdout();
    const int rc = Update_Tcp_Require("127.0.0.1", port_, request.get(), &reply, timeoutMs);
    testing::internal::GetCapturedStdout();
    JsonPtr owned(reply);
    if (rc != 0) return "";
    JsonText out(Common_Json_ToText(reply, nullptr));
    return out.get();
  }
  std::vector<std::string> Records() {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_, script_, record_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(CoreModule, DefaultsAnswerTheSixExchanges) {
  const std::string version = Ask("/Core/Version");
  EXPECT_NE(std::string::npos, version.find(R"("Header":{"Code":0})")) << version;
  EXPECT_NE(std::string::npos, version.find(R"("SerialNumber":"SN-TEST")")) << version;
  EXPECT_NE(std::string::npos, version.find(R"("Status":"Activated")")) << version;
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})",
            Ask("/Webserver/Port"));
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
  Script(R"({"/Webserver/Port":{"Reply":{"Header":{"Code":0}}}})");
  EXPECT_EQ(R"({"Header":{"Code":0}})", Ask("/Webserver/Port"));
}

TEST_F(CoreModule, SilenceOutlastsTheCallersTimeLimitAndSlowAnswersArrive) {
  Script(R"({"/Core/Version":{"Silent":true,"DelayMs":3000},
             "/Onvif/Port":{"DelayMs":300}})");
  EXPECT_EQ("", Ask("/Core/Version", "Get", "", 500));
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"OnvifPort":8000}})", Ask("/Onvif/Port"));
  // A silent request is still recorded.
  ASSERT_EQ(2u, Records().size());
  EXPECT_EQ(R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})", Records()[0]);
}

TEST_F(CoreModule, AnswersHttpToo) {
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendBytes(fd, "GET /Onvif/Port HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("\"OnvifPort\"")) << answer;
}

}  // namespace
