// What waiting connections cost: peers that stop in the middle of the first bytes,
// idle keep-alive connections, and an accept that keeps failing must leave the
// server's threads asleep. Shown by the process's CPU time over a stretch of wall
// time, against a bound that a spinning thread exceeds many times over.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <vector>

#include "transport/test_util.h"

namespace transport_test {
namespace {

constexpr int kPartialPeers = 20;
constexpr int kIdlePeers = 200;
constexpr double kWallSeconds = 2.0;
constexpr double kCpuBoundSeconds = 0.2;  // one spinning thread alone burns ~2 s

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time the process spends while the test thread sleeps kWallSeconds.
double CpuWhileAsleep() {
  double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWallSeconds));
  return ProcessCpuSeconds() - before;
}

struct Peers {
  std::vector<int> fds;
  ~Peers() {
    for (int fd : fds) close(fd);
  }
  // Connects in small batches, each accepted before the next: the listen backlog is
  // 20, and a burst beyond it costs the client a one-second SYN retry.
  bool Open(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ConnectTcp(port);
      if (fd < 0) return false;
      fds.push_back(fd);
      if (fds.size() % 16 == 0 && !WaitConnectionThreads(static_cast<int>(fds.size()), true)) {
        return false;
      }
    }
    return WaitConnectionThreads(static_cast<int>(fds.size()), true);
  }
};

TEST(ServerCpu, PartialAndIdleConnectionsCostNoCpu) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, false));
  srv.script.reply = R"({"Header":{"Code":0}})";
  int port = srv.server.nTcpPort;
  // Connections of earlier tests have ended.
  ASSERT_TRUE(WaitConnectionThreads(0, false));
  Peers peers;
  // One to three bytes of a request line or of the framing's magic, then nothing.
  const std::string starts[] = {"G", "GE", "GET", "y", "ye", "yel"};
  ASSERT_TRUE(peers.Open(port, kPartialPeers + kIdlePeers));
  for (int i = 0; i < kPartialPeers; ++i) ASSERT_TRUE(SendAll(peers.fds[i], starts[i % 6]));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first bytes are taken
  EXPECT_LT(CpuWhileAsleep(), kCpuBoundSeconds);

  // The waiting peers are still served once the rest of their request arrives.
  ASSERT_TRUE(SendAll(peers.fds[2], " /Update HTTP/1.1\r\n\r\n"));
  bool closed = false;
  std::string http = ReadToEnd(peers.fds[2], &closed);
  EXPECT_EQ(0u, http.rfind("HTTP/1.1 200 OK\r\n", 0)) << http;
  std::string framed = Frame(R"({"Header":{}})");
  ASSERT_TRUE(SendAll(peers.fds[5], framed.substr(3)));
  ModuleHead head;
  std::string reply;
  ASSERT_TRUE(Unframe(ReadToEnd(peers.fds[5]), &head, &reply));
  EXPECT_EQ(R"({"Header":{"Code":0}})", Compact(reply));
}

// A pending connection that cannot be accepted (no descriptor left) keeps the
// listening socket readable; the accept thread must pause, not retry at once.
TEST(ServerCpu, AcceptWithoutDescriptorsBacksOff) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, false));
  srv.script.reply = R"({"Header":{"Code":0}})";
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  sockaddr_in a = Loopback(srv.server.nTcpPort);
  int connected = connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
  double cpu = CpuWhileAsleep();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_EQ(0, connected);
  EXPECT_LT(cpu, kCpuBoundSeconds);

  // With descriptors back, the waiting connection is accepted and served.
  SetTimeouts(client, std::chrono::seconds(20));
  ASSERT_TRUE(SendAll(client, Frame("{}")));
  ModuleHead head;
  std::string reply;
  EXPECT_TRUE(Unframe(ReadToEnd(client), &head, &reply));
  close(client);
}

}  // namespace
}  // namespace transport_test
