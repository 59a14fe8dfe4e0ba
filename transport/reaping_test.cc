// Connections whose peer is gone or stalls are reaped: keep-alive probing ends one
// whose peer vanished without a word, and a reply that the peer takes nothing of
// for the stall limit is given up. Both limits are shortened here; the service uses
// 60 s idle + 4 probes 15 s apart, and 60 s of stall.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "transport/internal.h"
#include "transport/test_util.h"

using namespace transport_detail;

namespace transport_test {
namespace {

class Reaping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitConnectionThreads(0, false));  // those of earlier tests have ended
    ASSERT_TRUE(srv.Start(true, false));
  }
  void TearDown() override {
    ConnectionTunables &t = Tunables();
    t.nKeepIdleSeconds = 60;
    t.nKeepIntervalSeconds = 15;
    t.nKeepCount = 4;
    t.nSendStallMs = 60000;
  }
  static bool ConnectionServed() { return WaitConnectionThreads(1, true); }
  static bool ConnectionEnded() { return WaitConnectionThreads(0, false); }
  TestServer srv;
};

TEST_F(Reaping, KeepAliveEndsAConnectionWhosePeerVanished) {
  ConnectionTunables &t = Tunables();
  t.nKeepIdleSeconds = 1;
  t.nKeepIntervalSeconds = 1;
  t.nKeepCount = 2;
  int fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET"));
  ASSERT_TRUE(ConnectionServed());
  // In repair mode a socket closes without sending anything, as if the peer's power
  // went: only the server's keep-alive probe can find out (the peer's kernel answers
  // it with a reset).
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
    close(fd);
    GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
  }
  close(fd);
  EXPECT_TRUE(ConnectionEnded());
}

TEST_F(Reaping, ReplyThatThePeerTakesNothingOfIsGivenUp) {
  Tunables().nSendStallMs = 300;
  srv.script.reply = R"({"Data":")" + std::string(8 * 1024 * 1024, 'y') + R"("})";
  int fd = ConnectTcp(srv.server.nTcpPort, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame("{}")));
  ASSERT_TRUE(ConnectionServed());
  // The peer reads nothing: the connection thread waits for room, gives up after the
  // stall limit and ends.
  EXPECT_TRUE(ConnectionEnded());
  close(fd);
}

TEST_F(Reaping, StopEndsAReplyStuckOnAPeerThatDoesNotRead) {
  srv.script.reply = R"({"Data":")" + std::string(8 * 1024 * 1024, 'y') + R"("})";
  int fd = ConnectTcp(srv.server.nTcpPort, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame("{}")));
  ASSERT_TRUE(ConnectionServed());
  srv.Stop();  // returns once the connection thread has left its routine
  EXPECT_TRUE(ConnectionEnded());
  close(fd);
}

}  // namespace
}  // namespace transport_test
