// Broadcast and unicast answers of the UDP server, and the periodic broadcast of the
// module client, between a server namespace and a client namespace joined by veth.
// The test thread moves between the namespaces with setns; every socket stays in the
// namespace it was made in, and threads start in their creator's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "transport/test_util.h"

using namespace transport_test;

namespace transport_ns_test {
namespace {

constexpr const char *kServerAddr = "10.231.0.1";
constexpr const char *kClientAddr = "10.231.0.2";
constexpr int kPort = 10008;

int Sh(const std::string &command) { return std::system(command.c_str()); }

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string id = std::to_string(getpid());
    srvNs = "trs" + id;
    cliNs = "trc" + id;
    std::string a = "trs" + id + "a", b = "trc" + id + "b";
    ASSERT_EQ(
        0, Sh("ip netns add " + srvNs + " && ip netns add " + cliNs + " && ip link add " + a +
              " type veth peer name " + b + " && ip link set " + a + " netns " + srvNs +
              " && ip link set " + b + " netns " + cliNs + " && ip -n " + srvNs + " addr add " +
              kServerAddr + "/24 dev " + a + " && ip -n " + cliNs + " addr add " + kClientAddr +
              "/24 dev " + b + " && ip -n " + srvNs + " link set " + a + " up && ip -n " + cliNs +
              " link set " + b + " up && ip -n " + srvNs + " link set lo up && ip -n " + cliNs +
              " link set lo up && ip -n " + srvNs + " route add default dev " + a + " && ip -n " +
              cliNs + " route add default dev " + b));
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
  }
  void TearDown() override {
    Update_Broadcast_Stop();
    srv.Stop();
    if (home >= 0) {
      setns(home, CLONE_NEWNET);
      close(home);
    }
    Sh("ip netns del " + srvNs + " 2>/dev/null; ip netns del " + cliNs + " 2>/dev/null");
  }
  void Enter(const std::string &ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
    close(fd);
  }
  void StartServer() {
    Enter(srvNs);
    srv.server.nUdpPort = kPort;
    srv.server.nTcpPort = kPort;
    srv.server.pfnHandler = ScriptedHandler;
    srv.server.pUserData = &srv.script;
    ASSERT_EQ(0, Update_Udp_Start(&srv.server));
    srv.udp = true;
    ASSERT_GE(srv.server.nUdpSock, 0);
  }
  std::string srvNs, cliNs;
  int home = -1;
  TestServer srv;
};

// A client socket bound to every address, reporting where each datagram was sent.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    SetTimeouts(fd, std::chrono::seconds(5));
  }
  ~Listener() { close(fd); }
  void SendTo(const char *addr, int port_, const std::string &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  using Datagram = test_support::AddressedDatagram;
  bool Receive(Datagram *d) const { return test_support::ReceiveAddressed(fd, d); }
};

int BroadcastFlag(int sock) {
  int on = -1;
  socklen_t len = sizeof on;
  getsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, &len);
  return on;
}

TEST_F(Namespaces, DiscoveryAnswerIsBroadcastToTheRequesterPort) {
  StartServer();
  srv.script.reply = R"({"Header":{"Code":0,"SendType":"Broadcast"},"Data":{"Serial":"S1"}})";
  EXPECT_EQ(0, BroadcastFlag(srv.server.nUdpSock));
  Enter(cliNs);
  Listener client;
  for (int round = 0; round < 3; ++round) {
    client.SendTo(
        kServerAddr, kPort,
        Frame(R"({"Header":{"Method":"GET","Uri":"/Update/Discovery"}})", "", 0, 0x4200 + round));
    Listener::Datagram d;
    ASSERT_TRUE(client.Receive(&d)) << round;
    EXPECT_EQ("255.255.255.255", d.to);
    EXPECT_EQ(kServerAddr, d.from);
    EXPECT_EQ(kPort, d.fromPort);
    ModuleHead head;
    std::string text;
    ASSERT_TRUE(Unframe(d.bytes, &head, &text));
    EXPECT_EQ(MODULE_REPLY_FLAG, head.uSeqFlag & MODULE_REPLY_FLAG);
    EXPECT_EQ(0x4200 + round, head.uRequestId);
    EXPECT_EQ(R"({"Header":{"Code":0,"SendType":"Broadcast"},"Data":{"Serial":"S1"}})",
              Compact(text));
  }
  EXPECT_EQ(1, srv.server.nBroadcastOn);
  EXPECT_EQ(1, BroadcastFlag(srv.server.nUdpSock));

  // The same discovery as an HTTP datagram is answered by broadcast in HTTP.
  client.SendTo(kServerAddr, kPort, "GET /Update/Discovery HTTP/1.1\r\n\r\n");
  Listener::Datagram d;
  ASSERT_TRUE(client.Receive(&d));
  EXPECT_EQ("255.255.255.255", d.to);
  EXPECT_EQ(0u, d.bytes.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, d.bytes.find("SendType: Broadcast\r\n"));
}

TEST_F(Namespaces, AnswerWithoutSendTypeGoesToTheSenderOnly) {
  StartServer();
  srv.script.reply = R"({"Header":{"Code":0}})";
  Enter(cliNs);
  Listener client;
  client.SendTo(kServerAddr, kPort, Frame("{}", "", 0, 7));
  Listener::Datagram d;
  ASSERT_TRUE(client.Receive(&d));
  EXPECT_EQ(kClientAddr, d.to);
  EXPECT_EQ(0, BroadcastFlag(srv.server.nUdpSock));
  client.SendTo(kServerAddr, kPort, "GET /Update HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.Receive(&d));
  EXPECT_EQ(kClientAddr, d.to);
  EXPECT_EQ(0u, d.bytes.find("HTTP/1.1 200 OK\r\n"));
  // The module client's exchange across the link.
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Big":")" + std::string(4000, 'b') + R"("}})";
  JsonPtr request(Common_Json_Parse(R"({"Header":{"Uri":"/Update/Discovery"}})", nullptr, nullptr));
  JsonNode *reply = nullptr;
  testing::internal::CaptureStdout();
  int rc = Update_Udp_Require(kServerAddr, kPort, request.get(), &reply, 5000);
  testing::internal::GetCapturedStdout();
  JsonPtr owned(reply);
  ASSERT_EQ(0, rc);
  JsonText text(Common_Json_ToText(reply, nullptr));
  EXPECT_EQ(srv.script.reply.Get(), text.get());
}

struct Answers {
  std::mutex lock;
  std::vector<std::string> senders;
  std::vector<int> ports;
  std::vector<std::string> documents;
};

void OnAnswer(const char *addr, int port, JsonNode *answer, void *user) {
  auto *a = static_cast<Answers *>(user);
  JsonText text(Common_Json_ToText(answer, nullptr));
  std::lock_guard guard(a->lock);
  a->senders.emplace_back(addr);
  a->ports.push_back(port);
  a->documents.emplace_back(text != nullptr ? text.get() : "");
}

struct Stamps {
  std::mutex lock;
  std::vector<std::int64_t> ms;
};
Stamps g_stamps;

int StampingHandler(ModuleClient *client, JsonNode *request, JsonNode **reply, void *user) {
  {
    std::lock_guard guard(g_stamps.lock);
    g_stamps.ms.push_back(Common_MonotonicMs());
  }
  return ScriptedHandler(client, request, reply, user);
}

TEST_F(Namespaces, PeriodicBroadcastSendsNTimesAndDeliversAnswers) {
  StartServer();
  srv.server.pfnHandler = StampingHandler;
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Serial":"S9"}})";
  Enter(cliNs);
  Answers answers;
  JsonPtr doc(Common_Json_Parse(R"({"Header":{"Method":"GET","Uri":"/Update/Discovery"}})", nullptr,
                                nullptr));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, Update_Broadcast_Start(kPort, doc.get(), nullptr, 0, 3, 2, OnAnswer, &answers));
  // One task per process: a second start is refused while the first runs.
  char *data = static_cast<char *>(COMMON_MALLOC(4));
  std::memcpy(data, "ping", 4);
  EXPECT_EQ(-1, Update_Broadcast_Start(kPort, nullptr, data, 4, 1, 1, OnAnswer, &answers));
  COMMON_FREE(data);
  // Three broadcasts 2 s apart take about 4 s; wait well past them.
  for (int i = 0; i < 150; ++i) {
    {
      std::lock_guard guard(answers.lock);
      if (answers.documents.size() >= 3) break;
    }
    usleep(100000);
  }
  sleep(3);  // no fourth broadcast comes
  EXPECT_EQ(0, Update_Broadcast_Stop());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(3, srv.script.udpCalls.load());
  {
    std::lock_guard guard(g_stamps.lock);
    ASSERT_EQ(3u, g_stamps.ms.size());
    // Stamped where the server handles them, so one broadcast handled late on a busy
    // machine shortens one gap: the two 2 s intervals together must span well over
    // what 1 s intervals would, and no gap may be shorter than 1 s.
    EXPECT_GE(g_stamps.ms[2] - g_stamps.ms[0], 3000);
    for (int i = 1; i < 3; ++i) EXPECT_GE(g_stamps.ms[i] - g_stamps.ms[i - 1], 1000) << i;
  }
  ASSERT_EQ(3u, answers.documents.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kServerAddr, answers.senders[i]);
    EXPECT_EQ(kPort, answers.ports[i]);
    EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Serial":"S9"}})", answers.documents[i]);
  }
  size_t sends = 0;
  for (size_t at = out.find("[Broadcast]Send end"); at != std::string::npos;
       at = out.find("[Broadcast]Send end", at + 1)) {
    ++sends;
  }
  EXPECT_EQ(3u, sends);
  EXPECT_NE(std::string::npos, out.find("nTimes = 3 nTimeCount = 3 nInterval = 2"));
}

TEST_F(Namespaces, BroadcastIntervalOfZeroMeansOneSecond) {
  StartServer();
  srv.server.pfnHandler = StampingHandler;
  srv.script.reply = R"({"Header":{"Code":0}})";
  {
    std::lock_guard guard(g_stamps.lock);
    g_stamps.ms.clear();
  }
  Enter(cliNs);
  Answers answers;
  // Bytes that are not a document go out as they are, in one datagram.
  const char kProbe[] = "GET /Update/Discovery HTTP/1.1\r\n\r\n";
  char *data = static_cast<char *>(COMMON_MALLOC(sizeof kProbe - 1));
  std::memcpy(data, kProbe, sizeof kProbe - 1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(
      0, Update_Broadcast_Start(kPort, nullptr, data, sizeof kProbe - 1, 2, 0, OnAnswer, &answers));
  sleep(4);
  EXPECT_EQ(0, Update_Broadcast_Stop());
  testing::internal::GetCapturedStdout();
  {
    std::lock_guard guard(g_stamps.lock);
    ASSERT_EQ(2u, g_stamps.ms.size());
    // Without the one-second floor the answer to the first broadcast would wake the
    // thread and the second would follow at once.
    EXPECT_GE(g_stamps.ms[1] - g_stamps.ms[0], 700);
  }
  EXPECT_EQ(R"({"Header":{"Method":"GET","Uri":"/Update/Discovery","HttpVer":"HTTP/1.1"}})",
            LastRequest(srv.script));
  // The HTTP answers come back mapped to documents.
  ASSERT_EQ(2u, answers.documents.size());
  EXPECT_EQ(R"({"Header":{"Code":"200","Describe":"OK","HttpVer":"HTTP/1.1"}})",
            answers.documents[0]);
}

}  // namespace
}  // namespace transport_ns_test
