// The TCP request server against real loopback sockets.
#include <gtest/gtest.h>
#include <poll.h>

#include "transport/internal.h"
#include "transport/test_util.h"

namespace transport_test {
namespace {

// Each test gets its own TestServer with only the TCP server started on a free loopback port.
// TestServer's destructor stops it when the fixture is destroyed.
class TcpServerTest : public ::testing::Test {
 protected:
  // The ASSERT ends the test early when Start finds no usable port within its attempts, so no test
  // body runs against a server that did not start.
  void SetUp() override { ASSERT_TRUE(srv.Start(true, false)); }
  int Port() const { return srv.server.nTcpPort; }
  TestServer srv;
};

// True when nothing arrives and the connection stays open for a while.
bool StaysOpen(int fd, int ms) {
  // poll returns 0 only when the wait times out. If the server closed the connection, the socket
  // would be readable (end of file), and poll would return 1.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

TEST_F(TcpServerTest, FramedRequestGetsReplyWithRequestHeadThenClose) {
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Answer":42}})";
  int fd = ConnectTcp(Port());
  ASSERT_GE(fd, 0);
  // Sequence bits, reply flag and request id are echoed back as they came.
  ModuleHead req = MakeHead(22, 0, 0x8123, 0x4567);
  req.uReserved1 = 0;
  ASSERT_TRUE(SendAll(fd, HeadBytes(req) + R"({"Header":{"Ab":12}} )" + std::string(1, '\0')));
  bool closed = false;
  std::string bytes = ReadToEnd(fd, &closed);
  close(fd);
  // The server answers one framed request and then closes, so ReadToEnd sees end of file.
  EXPECT_TRUE(closed);
  ModuleHead head;
  std::string reply;
  ASSERT_TRUE(Unframe(bytes, &head, &reply));
  EXPECT_EQ(0, std::memcmp(head.uMagic, MODULE_MAGIC, 4));
  EXPECT_EQ(0, head.uExtLen);
  EXPECT_EQ(0x8123, head.uSeqFlag);
  EXPECT_EQ(0x4567, head.uRequestId);
  // nPayloadLen counts the zero byte that Unframe strips from the text.
  EXPECT_EQ(static_cast<int>(reply.size()) + 1, head.nPayloadLen);
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Answer":42}})", Compact(reply));
  EXPECT_EQ(R"({"Header":{"Ab":12}})", LastRequest(srv.script));
}

TEST_F(TcpServerTest, ExtensionBytesAreSkippedBeforeTheText) {
  int fd = ConnectTcp(Port());
  ASSERT_GE(fd, 0);
  // Payload length 10, extension 4: 14 bytes follow the head.
  std::string frame =
      HeadBytes(MakeHead(10, 4)) + std::string("{\"x\"") + R"({"B":[7]})" + std::string(1, '\0');
  // The frame is a 16-byte head, 4 extension bytes and a 10-byte payload (9 characters plus the
  // zero byte). The extension begins like a JSON text, so parsing it instead of skipping it would
  // change the recorded request.
  ASSERT_EQ(16u + 14u, frame.size());
  ASSERT_TRUE(SendAll(fd, frame));
  ModuleHead head;
  std::string reply;
  ASSERT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_EQ(R"({"B":[7]})", LastRequest(srv.script));
  // The reply carries no extension, even though the request had one.
  EXPECT_EQ(0, head.uExtLen);
}

// A result of 0 with no document gives the fixed empty reply. Any non-zero result, including 3,
// gives Code -6, even when the handler left a document.
TEST_F(TcpServerTest, ResultsAndEmptySlotGiveTheFixedFramedReplies) {
  struct Case {
    int result;
    const char *reply;
    const char *want;
  } cases[] = {
      {0, "", MODULE_EMPTY_REPLY},                                    // the fixed text, verbatim
      {-1, "", R"({"Header":{"Code":-6}})"},                          // failed call
      {-1, R"({"Header":{"Code":5}})", R"({"Header":{"Code":-6}})"},  // its document is dropped
      {3, "", R"({"Header":{"Code":-6}})"},
  };
  for (const Case &c : cases) {
    srv.script.result = c.result;
    srv.script.reply = c.reply;
    int fd = ConnectTcp(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Frame(R"({"Header":{}})")));
    ModuleHead head;
    std::string reply;
    ASSERT_TRUE(Unframe(ReadToEnd(fd), &head, &reply)) << c.result;
    close(fd);
    // Only the fixed reply is compared byte for byte; the other replies are compared as documents
    // through Compact.
    if (c.result == 0) {
      EXPECT_EQ(c.want, reply);
    } else {
      EXPECT_EQ(c.want, Compact(reply)) << c.result;
    }
  }
}

TEST_F(TcpServerTest, MissingHandlerAnswersAsFailedCall) {
  // With no handler, the server still answers, using the failed-call reply.
  srv.server.pfnHandler = nullptr;
  int fd = ConnectTcp(Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame("{}")));
  ModuleHead head;
  std::string reply;
  ASSERT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_EQ(R"({"Header":{"Code":-6}})", Compact(reply));
}

// Each case must be closed without any reply bytes. The 0x7fffffff length with a 255-byte
// extension sums beyond INT_MAX.
TEST_F(TcpServerTest, BadFramesCloseWithoutReplyAndWithoutHandlerCall) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"length 0", HeadBytes(MakeHead(0))},
      {"negative length", HeadBytes(MakeHead(-5)) + "{}"},
      {"length beyond the bound", HeadBytes(MakeHead(MODULE_MAX_PAYLOAD + 1))},
      {"length near INT_MAX with extension", HeadBytes(MakeHead(0x7fffffff, 255))},
      {"not JSON", Frame("this is not json")},
      {"empty text", Frame("")},
  };
  for (const Case &c : cases) {
    int fd = ConnectTcp(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.bytes));
    bool closed = false;
    EXPECT_EQ("", ReadToEnd(fd, &closed)) << c.what;
    EXPECT_TRUE(closed) << c.what;
    close(fd);
  }
  // Checked after all cases: no bad frame may reach the handler.
  EXPECT_EQ(0, srv.script.calls.load());
}

TEST_F(TcpServerTest, PeerWithThreeBytesIsWaitedForThenServed) {
  int fd = ConnectTcp(Port());
  ASSERT_GE(fd, 0);
  std::string frame = Frame(R"({"Slow":1})");
  ASSERT_TRUE(SendAll(fd, frame.substr(0, 3)));
  // Three bytes are less than the 16-byte head, so the server must keep waiting instead of closing
  // within 500 ms.
  EXPECT_TRUE(StaysOpen(fd, 500));
  // The rest, a byte at a time, still makes one request.
  for (size_t i = 3; i < frame.size(); ++i) ASSERT_TRUE(SendAll(fd, frame.substr(i, 1)));
  ModuleHead head;
  std::string reply;
  EXPECT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_EQ(R"({"Slow":1})", LastRequest(srv.script));
}

TEST_F(TcpServerTest, PeerThatSendsThreeBytesAndShutsItsSideIsClosed) {
  // The thread count is taken before connecting, so WaitTasks can show that the connection's
  // thread ended after the peer half-closed mid-head.
  int base = TaskCount();
  int fd = ConnectTcp(Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "yel"));
  shutdown(fd, SHUT_WR);
  bool closed = false;
  EXPECT_EQ("", ReadToEnd(fd, &closed));
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_TRUE(WaitTasks(base));
}

TEST_F(TcpServerTest, LargeReplyIsCompletedHeadOnce) {
  // Several MiB that a small receive buffer cannot take at once.
  std::string big(6 * 1024 * 1024, 'x');
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Blob":")" + big + R"("}})";
  int fd = ConnectTcp(Port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame("{}", "", 0x0102, 0x0304)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the server stall
  bool closed = false;
  std::string bytes = ReadToEnd(fd, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  ModuleHead head;
  std::string reply;
  // Unframe demands that the total size equal head plus payload exactly, so a repeated head or any
  // lost or doubled bytes fail here.
  ASSERT_TRUE(Unframe(bytes, &head, &reply)) << bytes.size();
  EXPECT_EQ(0x0102, head.uSeqFlag);
  EXPECT_EQ(0x0304, head.uRequestId);
  JsonPtr doc(Common_Json_Parse(reply.c_str(), nullptr, nullptr));
  ASSERT_NE(nullptr, doc);
  const char *blob = nullptr;
  Common_Json_GetAttrValue(doc.get(), -1, "Data/Blob", nullptr, &blob, nullptr, nullptr);
  ASSERT_NE(nullptr, blob);
  EXPECT_EQ(big.size(), std::strlen(blob));
}

TEST_F(TcpServerTest, PeerVanishingMidReplyLeavesServerAnswering) {
  std::string big(4 * 1024 * 1024, 'y');
  srv.script.reply = R"({"Data":")" + big + R"("})";
  int base = TaskCount();
  // Each of the three clients reads only 100 bytes of a 4 MiB reply and then closes. After that, a
  // fourth request must still be answered, and every connection thread must end.
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectTcp(Port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Frame("{}")));
    char some[100];
    ASSERT_GT(recv(fd, some, sizeof some, 0), 0);
    close(fd);  // with unread data: the server's next send fails
  }
  srv.script.reply = R"({"Header":{"Code":0}})";
  int fd = ConnectTcp(Port());
  ASSERT_TRUE(SendAll(fd, Frame("{}")));
  ModuleHead head;
  std::string reply;
  EXPECT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_TRUE(WaitTasks(base));
}

TEST(TcpServerStart, PortOutOfRangeStartsNothing) {
  // The accepted range is 1 to 65534, so 0 and 65535 are refused along with -1 and 70000. No
  // thread handle may be left set.
  for (int port : {0, 65535, -1, 70000}) {
    ModuleServer server{};
    server.nTcpPort = port;
    EXPECT_EQ(-1, Update_Tcp_Start(&server)) << port;
    EXPECT_EQ(nullptr, server.hTcpThread);
  }
  EXPECT_EQ(-1, Update_Tcp_Start(nullptr));
}

TEST(TcpServerStart, PortInUseStillStartsAndIdles) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // A zeroed address binds to any local address on a port the kernel picks. The listening holder
  // then keeps the server from binding the same port.
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, listen(holder, 1));
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  int base = TaskCount();
  ModuleServer server{};
  server.nTcpPort = ntohs(a.sin_port);
  // The start still succeeds with the socket at -1, leaving the accept thread idle, and Stop must
  // still end that thread.
  EXPECT_EQ(0, Update_Tcp_Start(&server));
  EXPECT_EQ(-1, server.nTcpSock);
  EXPECT_EQ(0, Update_Server_Stop(&server));
  EXPECT_TRUE(WaitTasks(base));
  close(holder);
}

TEST(TcpServerStart, StopEndsEveryThreadAndDescriptor) {
  int tasks = TaskCount();
  int fds = FdCount();
  {
    TestServer srv;
    // Connection a sends the start of an HTTP request line, and b sends a head announcing 100
    // payload bytes that never come. Both threads are left waiting mid-request when Stop runs.
    ASSERT_TRUE(srv.Start(true, true));
    // Open connections that never finish their request.
    int a = ConnectTcp(srv.server.nTcpPort);
    int b = ConnectTcp(srv.server.nTcpPort);
    ASSERT_TRUE(SendAll(a, "GET /Upd"));
    ASSERT_TRUE(SendAll(b, HeadBytes(MakeHead(100))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    srv.Stop();
    bool closed = false;
    ReadToEnd(a, &closed);
    EXPECT_TRUE(closed);
    close(a);
    close(b);
  }
  // The thread and descriptor counts are compared only after srv has been destroyed and both
  // client sockets have been closed.
  EXPECT_TRUE(WaitTasks(tasks));
  EXPECT_EQ(fds, FdCount());
}

}  // namespace
}  // namespace transport_test
