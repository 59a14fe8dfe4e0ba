// The life of a server record and what its sockets are like: one start per running
// server, a start again after a stop, sockets that children do not inherit, and
// descriptors beyond the 1,024 that select could watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "transport/test_util.h"

namespace transport_test {
namespace {

// Reads the descriptor flags with F_GETFD; a failed call (negative flags, as for a closed
// descriptor) counts as not close-on-exec instead of raising an error.
bool CloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Sends one framed request through Update_Tcp_Require with a 20000 timeout; any nonzero result is
// failure, and the reply is deleted unread, so only that an answer arrived is checked.
bool FramedExchangeWorks(int port) {
  JsonPtr request(Common_Json_Parse(R"({"Header":{}})", nullptr, nullptr));
  JsonNode *reply = nullptr;
  if (Update_Tcp_Require("127.0.0.1", port, request.get(), &reply, 20000) != 0) return false;
  Common_Json_Delete(reply);
  return true;
}

TEST(ServerLife, SecondStartOfARunningServerIsRefusedAndChangesNothing) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, true));
  srv.script.reply = R"({"Header":{"Code":0}})";
  // The copy taken before the second starts lets the test show that each refused start leaves
  // sockets and thread handles as they were; the TCP and UDP exchanges afterwards show the first
  // run still serves.
  ModuleServer before = srv.server;
  EXPECT_EQ(-1, Update_Tcp_Start(&srv.server));
  EXPECT_EQ(-1, Update_Udp_Start(&srv.server));
  EXPECT_EQ(before.nTcpSock, srv.server.nTcpSock);
  EXPECT_EQ(before.nUdpSock, srv.server.nUdpSock);
  EXPECT_EQ(before.hTcpThread, srv.server.hTcpThread);
  EXPECT_EQ(before.hUdpThread, srv.server.hUdpThread);
  EXPECT_TRUE(FramedExchangeWorks(srv.server.nTcpPort));
  JsonPtr request(Common_Json_Parse(R"({"Header":{}})", nullptr, nullptr));
  JsonNode *reply = nullptr;
  ASSERT_EQ(0, Update_Udp_Require("127.0.0.1", srv.server.nUdpPort, request.get(), &reply, 20000));
  Common_Json_Delete(reply);
}

TEST(ServerLife, StoppedRecordStartsAgain) {
  // Tasks and descriptors are counted before the server exists, so a thread or socket left behind
  // by any round shows up as a difference after the final stop.
  int tasks = TaskCount();
  int fds = FdCount();
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, true));
  srv.script.reply = R"({"Header":{"Code":0}})";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, Update_Server_Stop(&srv.server));
    // Stop must leave the stop flag at 0 and the handle null, since ClaimStart refuses a record
    // whose thread slot is still set.
    EXPECT_EQ(0, srv.server.nStop);
    EXPECT_EQ(nullptr, srv.server.hTcpThread);
    // Nothing but the ports changes between the runs (the old ones may be taken).
    srv.server.nTcpPort = FreePort(SOCK_STREAM);
    srv.server.nUdpPort = FreePort(SOCK_DGRAM);
    ASSERT_EQ(0, Update_Tcp_Start(&srv.server));
    ASSERT_EQ(0, Update_Udp_Start(&srv.server));
    ASSERT_GE(srv.server.nTcpSock, 0);
    EXPECT_TRUE(FramedExchangeWorks(srv.server.nTcpPort)) << round;
  }
  srv.Stop();
  EXPECT_TRUE(WaitTasks(tasks));
  EXPECT_EQ(fds, FdCount());
}

// Stays -1 until the handler runs, so a handler that never ran is told apart from one that saw an
// inheritable socket (0).
std::atomic<int> g_connectionCloseOnExec{-1};

int NoteConnectionFlags(ModuleClient *client, JsonNode *, JsonNode **, void *) {
  g_connectionCloseOnExec = CloseOnExec(client->nSock) ? 1 : 0;
  return 0;
}

TEST(ServerLife, SocketsAreNotInheritedByChildren) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, true));
  EXPECT_TRUE(CloseOnExec(srv.server.nTcpSock));
  EXPECT_TRUE(CloseOnExec(srv.server.nUdpSock));
  // Replacing the handler after Start works because each request reads pfnHandler from the record
  // when it is served.
  srv.server.pfnHandler = NoteConnectionFlags;
  EXPECT_TRUE(FramedExchangeWorks(srv.server.nTcpPort));
  EXPECT_EQ(1, g_connectionCloseOnExec.load());
}

// Takes descriptors until the next one is past 1,024, so that every socket made
// afterwards lies where an fd_set has no room.
class HighDescriptors : public ::testing::Test {
 protected:
  // Skips when the hard limit cannot reach 1200, then raises the soft limit to at least 1200 so
  // the dups below can pass 1030.
  void SetUp() override {
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
    if (saved_.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
    rlimit more = saved_;
    more.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, 1200);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &more));
    // dup returns the lowest free descriptor, so the loop fills every gap and stops at the first
    // one at or above 1030, leaving room below 1200 for the server's sockets.
    for (;;) {
      int fd = dup(0);
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
      if (fd >= 1030) break;
    }
  }
  void TearDown() override {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(HighDescriptors, ServersAndClientsWaitOnThem) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, true));
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"A":1}})";
  // Both the listening socket and the accepted connection below must lie past 1024 for the test to
  // mean anything.
  ASSERT_GE(srv.server.nTcpSock, 1024);
  EXPECT_TRUE(FramedExchangeWorks(srv.server.nTcpPort));

  int fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_GE(fd, 1024);
  ASSERT_TRUE(SendAll(fd, "GET /Update HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(0u, ReadToEnd(fd).rfind("HTTP/1.1 200 OK\r\n", 0));
  close(fd);

  JsonPtr request(Common_Json_Parse(R"({"Header":{}})", nullptr, nullptr));
  JsonNode *reply = nullptr;
  ASSERT_EQ(0, Update_Udp_Require("127.0.0.1", srv.server.nUdpPort, request.get(), &reply, 20000));
  // Owning the reply frees it when the test ends, whether or not the text comparison passes.
  JsonPtr owned(reply);
  JsonText text(Common_Json_ToText(reply, nullptr));
  EXPECT_STREQ(R"({"Header":{"Code":0},"Data":{"A":1}})", text.get());
}

}  // namespace
}  // namespace transport_test
