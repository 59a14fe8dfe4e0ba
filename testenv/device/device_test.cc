// The device sandbox itself: three devices and the client side on one bridge, without
// the service. Each device has its own address, MAC, /dev, command server, core-module
// stand-in and system log; the client side serves TFTP and FTP; broadcasts cross the
// bridge both ways; "down" leaves no process behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "json/json.h"
#include "testenv/device/test_util.h"
#include "transport/transport.h"

namespace device_test {
namespace {

// Devices 1 to 3 are brought up once for the whole suite and shared by every case of the fixture.
constexpr int kDevices = 3;

class DeviceSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new Sandbox;
    // If bring-up fails, box_ stays null, so each case's SetUp fails with a message instead of
    // dereferencing a null sandbox.
    if (!box_->Up(kDevices, "--no-service")) {
      delete box_;
      box_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(nullptr, box_) << "device.sh up failed"; }
  static Sandbox *box_;
};
Sandbox *DeviceSandbox::box_ = nullptr;

TEST_F(DeviceSandbox, EveryDeviceHasItsOwnEth0AndDefaultRoute) {
  for (int i = 1; i <= kDevices; ++i) {
    const std::string link = box_->Dev(i, "ip -o link show eth0");
    EXPECT_NE(std::string::npos, link.find("link/ether " + Sandbox::DevMac(i))) << link;
    const std::string addr = box_->Dev(i, "ip -o -4 addr show eth0");
    EXPECT_NE(std::string::npos, addr.find("inet " + Sandbox::DevAddr(i) + "/24")) << addr;
    // The expected text keeps the space that ip prints before the newline.
    EXPECT_EQ("default via 10.231.0.1 dev eth0 \n", box_->Dev(i, "ip route show default"));
    EXPECT_EQ("dev" + std::to_string(i) + "\n", box_->Dev(i, "hostname"));
  }
}

TEST_F(DeviceSandbox, CommandServerRunsInsideItsDeviceOnly) {
  const std::string payload = "image bytes\n";
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/image.bin", payload));
  int status = -1;
  // The transfer runs through the command server of device 1, and the later checks show the file
  // lands only in that device's /dev.
  box_->Dev(1, std::string(Quote(SYSCMD)) + " 'tftp -g -l /dev/updatefile -r image.bin 10.231.0.1'",
            &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(payload, box_->Dev(1, "cat /dev/updatefile"));
  EXPECT_EQ("absent\n", box_->Dev(2, "test -e /dev/updatefile || echo absent"));
  // The expression is 0 when access fails, so this asserts the file did not appear in the host's
  // /dev.
  EXPECT_EQ(0, access("/dev/updatefile", F_OK) == 0 ? 1 : 0);
  box_->Dev(1, "rm -f /dev/updatefile");

  // The module stand-ins: killall through the command server ends device 1's only.
  ASSERT_TRUE(box_->Modules(1) && box_->Modules(2));
  EXPECT_NE("", box_->Dev(1, "pidof zelt_ptz"));
  // Killing through device 1's command server must leave device 2's processes running. Modules(1)
  // then starts device 1's processes again for later cases.
  box_->Dev(1, std::string(Quote(SYSCMD)) + " 'killall zelt_ptz zelt_alarm'", &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(test_support::WaitUntil(
      [] { return box_->Dev(1, "pidof zelt_ptz zelt_alarm").empty(); }, std::chrono::seconds(20)));
  EXPECT_NE("", box_->Dev(2, "pidof zelt_ptz"));
  EXPECT_NE("", box_->Dev(1, "pidof zelt_record"));
  ASSERT_TRUE(box_->Modules(1));
  EXPECT_NE("", box_->Dev(1, "pidof zelt_ptz"));
}

TEST_F(DeviceSandbox, CoreModuleAnswersTheModuleClientOnLoopback) {
  std::set<std::string> serials;
  for (int i = 1; i <= kDevices; ++i) {
    JsonPtr request(Common_Json_Parse(R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})",
                                      nullptr, nullptr));
    JsonNode *reply = nullptr;
    int rc = -1;
    // Anything the module client prints while the call runs is captured and then dropped, keeping
    // it out of the test output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(box_->InNetns(
        i, [&] { rc = Update_Tcp_Require("127.0.0.1", 10009, request.get(), &reply, 3000); }));
    testing::internal::GetCapturedStdout();
    JsonPtr owned(reply);
    ASSERT_EQ(0, rc) << i;
    const char *serial = nullptr;
    Common_Json_GetAttrValue(reply, -1, "Data/SerialNumber", nullptr, &serial, nullptr, nullptr);
    ASSERT_NE(nullptr, serial);
    serials.insert(serial);
    EXPECT_NE(std::string::npos,
              box_->CoreRecord(i).find(R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})"));
  }
  EXPECT_EQ(static_cast<size_t>(kDevices), serials.size());
  // A scripted reply is taken at the next request, over HTTP too.
  ASSERT_TRUE(box_->CoreScript(
      2, R"({"/Onvif/Port":{"Reply":{"Header":{"Code":200},"Data":{"OnvifPort":8899}}}})"));
  const std::string http = box_->Dev(2, "curl -s http://127.0.0.1:10009/Onvif/Port");
  EXPECT_NE(std::string::npos, http.find("8899")) << http;
  // An empty script is written back so later cases see the default replies again.
  ASSERT_TRUE(box_->CoreScript(2, "{}"));
}

TEST_F(DeviceSandbox, TftpAndFtpTransfersFromTheClientSide) {
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/t.bin", "tftp\n"));
  ASSERT_TRUE(WriteFile(box_->FtpAnonDir() + "/a.bin", "anonymous\n"));
  ASSERT_TRUE(WriteFile(box_->FtpUserDir() + "/u.bin", "user\n"));
  EXPECT_EQ("tftp\n", box_->Dev(3, "tftp -g -l /tmp/t -r t.bin 10.231.0.1 && cat /tmp/t"));
  // The same fetch, naming the TFTP port explicitly.
  EXPECT_EQ("tftp\n", box_->Dev(3, "tftp -g -l /tmp/t69 -r t.bin 10.231.0.1 69 && cat /tmp/t69"));
  EXPECT_EQ("anonymous\n", box_->Dev(3, "ftpget 10.231.0.1 /tmp/a a.bin && cat /tmp/a"));
  // The anonymous FTP server also answers on port 2121.
  EXPECT_EQ("anonymous\n", box_->Dev(3, "ftpget -P 2121 10.231.0.1 /tmp/s a.bin && cat /tmp/s"));
  const std::string login =
      "ftpget -u " + Quote(box_->FtpUser()) + " -p " + Quote(box_->FtpPassword()) + " 10.231.0.1";
  EXPECT_EQ("user\n", box_->Dev(3, login + " /tmp/u u.bin && cat /tmp/u"));
  int status = 0;
  // A wrong password must make ftpget exit nonzero. Its error text is discarded.
  box_->Dev(3,
            "ftpget -u " + Quote(box_->FtpUser()) + " -p wrong 10.231.0.1 /tmp/w u.bin 2>/dev/null",
            &status);
  EXPECT_NE(0, status);
}

TEST_F(DeviceSandbox, SystemLogIsCapturedPerDevice) {
  box_->Dev(1, "logger -t Update 'sandbox syslog probe'");
  EXPECT_TRUE(test_support::WaitUntil(
      [] { return box_->Syslog(1).find("Update: sandbox syslog probe") != std::string::npos; },
      std::chrono::seconds(20)));
  EXPECT_EQ(std::string::npos, box_->Syslog(2).find("sandbox syslog probe"));
}

// Owns a UDP socket made in some namespace. The constructor sets a 10-second receive timeout and
// allows sending to broadcast addresses; the destructor closes the descriptor.
struct Udp {
  int fd;
  explicit Udp(int f) : fd(f) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ~Udp() { close(fd); }
  // Binds to every local address; port 0 lets the kernel choose, and Port reads the chosen port
  // back.
  bool Bind(int port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool SendTo(const char *addr, int port, const std::string &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr, &to.sin_addr);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  // Returns false when nothing arrives within the receive timeout. A datagram longer than 2048
  // bytes is cut to the buffer. The 16-byte text buffer fits the longest dotted IPv4 address plus
  // its terminator.
  bool Receive(std::string *bytes, std::string *from) const {
    char buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
    if (n < 0) return false;
    bytes->assign(buf, static_cast<size_t>(n));
    char text[16];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    *from = text;
    return true;
  }
};

TEST_F(DeviceSandbox, BroadcastsCrossTheBridgeBothWays) {
  std::vector<std::unique_ptr<Udp>> devices;
  // Each device binds port 10008 in its own network namespace, so the three binds do not clash.
  for (int i = 1; i <= kDevices; ++i) {
    devices.push_back(std::make_unique<Udp>(box_->Socket(i, SOCK_DGRAM)));
    ASSERT_GE(devices.back()->fd, 0);
    ASSERT_TRUE(devices.back()->Bind(10008));
  }
  Udp client(box_->ClientSocket(SOCK_DGRAM));
  ASSERT_TRUE(client.Bind(0));
  ASSERT_TRUE(client.SendTo("255.255.255.255", 10008, "who is there"));
  for (int i = 1; i <= kDevices; ++i) {
    std::string bytes, from;
    ASSERT_TRUE(devices[i - 1]->Receive(&bytes, &from)) << i;
    EXPECT_EQ("who is there", bytes);
    EXPECT_EQ(Sandbox::ClientAddr(), from);
    ASSERT_TRUE(
        devices[i - 1]->SendTo("255.255.255.255", client.Port(), "dev" + std::to_string(i)));
  }
  // Replies can arrive in any order, so they are compared as a set. The expected addresses follow
  // DevAddr(i), which is 10.231.0.(10 + i).
  std::set<std::string> answers;
  for (int i = 1; i <= kDevices; ++i) {
    std::string bytes, from;
    ASSERT_TRUE(client.Receive(&bytes, &from)) << i;
    answers.insert(from + " " + bytes);
  }
  EXPECT_EQ((std::set<std::string>{"10.231.0.11 dev1", "10.231.0.12 dev2", "10.231.0.13 dev3"}),
            answers);
}

// Host pids of every live process whose command line names the state directory.
std::set<int> ProcessesOf(const std::string &state) {
  std::set<int> found;
  DIR *proc = opendir("/proc");
  // Entries of /proc whose names are not numbers give atoi 0 and are skipped along with this
  // process.
  while (dirent *entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Argument separators are NUL bytes in cmdline. Turning them into spaces lets a single find
    // search the whole command line.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(state) != std::string::npos) found.insert(pid);
  }
  closedir(proc);
  return found;
}

TEST(DeviceSandboxLife, DownLeavesNoProcessBehind) {
  Sandbox box;
  ASSERT_TRUE(box.Up(2, "--no-service"));
  const std::string state = box.State();
  // The namespace path is read before "down", so it can be checked after the state is gone.
  const std::string init = box.Info("DEV1_NETNS");
  // At least three processes must name the state directory, so the later empty result is not
  // vacuous.
  EXPECT_GE(ProcessesOf(state).size(), 3u);
  test_support::Shell(Sandbox::Script() + " down " + Quote(state));
  EXPECT_TRUE(test_support::WaitUntil([&] { return ProcessesOf(state).empty(); },
                                      std::chrono::seconds(30)));
  // The namespaces went with their first processes.
  EXPECT_NE(0, access(init.c_str(), F_OK));
  EXPECT_NE(0, access((state + "/env").c_str(), F_OK));
}

}  // namespace
}  // namespace device_test
