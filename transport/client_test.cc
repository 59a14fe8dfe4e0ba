// The module client against stand-in peers on loopback and against the server.
#include <gtest/gtest.h>

#include <thread>

#include "transport/internal.h"
#include "transport/test_util.h"

namespace transport_test {
namespace {

// A listening socket on a free loopback port whose peer side the test scripts.
struct Listener {
  // listen with a backlog of 4 lets the kernel complete connections that nobody accepts, which the
  // silent-peer test relies on.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = BoundLoopback(SOCK_STREAM, &port);
    listen(fd, 4);
  }
  ~Listener() { close(fd); }
};

// Accepts one connection, reads one framed request and answers with bytes.
std::thread AnswerOnce(Listener &l, std::string answer, std::string *request = nullptr) {
  // l and request are captured by reference, so the Listener and the string must outlive the
  // thread. Each test that calls this joins the thread before either goes out of scope.
  return std::thread([&l, answer, request] {
    int c = accept(l.fd, nullptr, nullptr);
    if (c < 0) return;
    SetTimeouts(c, std::chrono::seconds(20));
    ModuleHead head;
    // The head and the whole payload are read with MSG_WAITALL, so the request is fully consumed
    // before the answer goes out.
    if (recv(c, &head, sizeof head, MSG_WAITALL) == sizeof head && head.nPayloadLen > 0) {
      std::string text(static_cast<size_t>(head.nPayloadLen), '\0');
      recv(c, text.data(), text.size(), MSG_WAITALL);
      if (request != nullptr) *request = text;
    }
    SendAll(c, answer);
    // After answering, the peer drains the connection until the client closes it, so the peer
    // never closes first.
    ReadToEnd(c);
    close(c);
  });
}

JsonPtr Doc(const char *text) { return JsonPtr(Common_Json_Parse(text, nullptr, nullptr)); }

std::string Text(JsonNode *doc) {
  JsonText t(Common_Json_ToText(doc, nullptr));
  return t != nullptr ? t.get() : "";
}

// LastRequest shows the server received exactly the request document that was sent.
TEST(TcpRequire, RoundTripThroughTheServer) {
  TestServer srv;
  ASSERT_TRUE(srv.Start(true, false));
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Serial":"X1"}})";
  JsonPtr request = Doc(R"({"Header":{"Method":"GET","Uri":"/Core/Info"}})");
  JsonNode *reply = nullptr;
  ASSERT_EQ(0, Update_Tcp_Require("127.0.0.1", srv.server.nTcpPort, request.get(), &reply, 10000));
  JsonPtr owned(reply);
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Serial":"X1"}})", Text(reply));
  EXPECT_EQ(R"({"Header":{"Method":"GET","Uri":"/Core/Info"}})", LastRequest(srv.script));
  // Without a slot the reply is received and released.
  EXPECT_EQ(0, Update_Tcp_Require("127.0.0.1", srv.server.nTcpPort, request.get(), nullptr, 10000));
}

// FreePort yields a port with no listener, so the pending connect's SO_ERROR reports the refusal.
// The call ends long before the 60 s budget.
TEST(TcpRequire, RefusedPortFailsAtOnce) {
  int port = FreePort(SOCK_STREAM);
  JsonPtr request = Doc("{}");
  std::int64_t start = Common_MonotonicMs();
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", port, request.get(), nullptr, 60000));
  EXPECT_LT(Common_MonotonicMs() - start, 30000);  // far from the budget: no waiting
}

// The connection completes through the backlog and the request fits in the socket buffers. RecvAll
// then waits out the whole 3000 ms budget, which is why at least 2900 ms must pass.
TEST(TcpRequire, SilentPeerFailsAfterTheTimeOut) {
  Listener l;  // accepted by the kernel's backlog, never answered
  JsonPtr request = Doc("{}");
  JsonNode *reply = nullptr;
  std::int64_t start = Common_MonotonicMs();
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", l.port, request.get(), &reply, 3000));
  std::int64_t elapsed = Common_MonotonicMs() - start;
  EXPECT_GE(elapsed, 2900);
  EXPECT_LT(elapsed, 20000);
  EXPECT_EQ(nullptr, reply);
}

// Each case uses a fresh listener. The extension case puts "abcd" between head and JSON, and the
// reply must be parsed from after those bytes. Bad magic and lengths of 0 or less fail the range
// check. Invalid JSON fails the parse. In the short payload, the head claims 100 bytes but fewer
// arrive, so the client waits out its 2000 ms budget. The join then completes once the client
// closes.
TEST(TcpRequire, RepliesOfThePeer) {
  std::string json = R"({"Header":{"Code":0}})";
  std::string zero(1, '\0');
  struct Case {
    const char *what;
    std::string answer;
    int want;
  } cases[] = {
      {"extension 4",
       HeadBytes(MakeHead(static_cast<int>(json.size()) + 1, 4)) + "abcd" + json + zero, 0},
      {"not json", Frame("no json here"), -1},
      {"wrong magic", "xxxx" + Frame(json).substr(4), -1},
      {"length 0", HeadBytes(MakeHead(0)), -1},
      {"negative length", HeadBytes(MakeHead(-3)) + json, -1},
      {"short payload", HeadBytes(MakeHead(100)) + json, -1},
  };
  for (const Case &c : cases) {
    Listener l;
    std::string seen;
    std::thread peer = AnswerOnce(l, c.answer, &seen);
    JsonPtr request = Doc(R"({"Q":1})");
    JsonNode *reply = nullptr;
    EXPECT_EQ(c.want, Update_Tcp_Require("127.0.0.1", l.port, request.get(), &reply, 2000))
        << c.what;
    peer.join();
    JsonPtr owned(reply);
    if (c.want == 0) {
      EXPECT_EQ(json, Text(reply)) << c.what;
    } else {
      EXPECT_EQ(nullptr, reply) << c.what;
    }
    // In every case the peer must also have received the request intact; Compact removes the line
    // breaks that Common_Json_Print adds.
    EXPECT_EQ(R"({"Q":1})", Compact(seen)) << c.what;
  }
}

// Port 65535 is refused after InParam is logged ("{}" prints as "{\n}"). The null request logs
// nothing, so the output ends with two "Here" lines. The unchanged descriptor count shows that
// neither call opened a socket.
TEST(TcpRequire, BadAddressOrPortPrintsHere) {
  JsonPtr request = Doc("{}");
  int fds = FdCount();
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", 65535, request.get(), nullptr, 1000));
  EXPECT_EQ(-1, Update_Require(nullptr, 80, nullptr, nullptr, 1000));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("\n[TCP]InParam<{\n}>\nHere\nHere\n", out);
  EXPECT_EQ(fds, FdCount());
}

// OutParam is the body exactly as the peer framed it, compact text included.
TEST(TcpRequire, RequirePrintsInAndOutParam) {
  Listener l;
  std::thread peer = AnswerOnce(l, Frame(R"({"R":2})"));
  JsonPtr request = Doc(R"({"Q":1})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, Update_Require("127.0.0.1", l.port, request.get(), nullptr, 5000));
  std::string out = testing::internal::GetCapturedStdout();
  peer.join();
  JsonText in(Common_Json_Print(request.get(), nullptr));
  EXPECT_EQ(std::string("InParam<") + in.get() + ">OutParam<{\"R\":2}>", out);
}

// ---- UDP exchange ------------------------------------------------------------------

struct UdpPeer {
  int fd = -1;
  int port = 0;
  UdpPeer() {
    fd = BoundLoopback(SOCK_DGRAM, &port);
    SetTimeouts(fd, std::chrono::seconds(20));
  }
  ~UdpPeer() { close(fd); }
  // One request: its head and the requester's address.
  bool Receive(ModuleHead *head, sockaddr_in *from, std::string *text) {
    // Datagrams are taken as a 16-byte head, then uExtLen extension bytes, then nPayloadLen bytes
    // of text. Anything shorter than a head is rejected.
    char buf[2000];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
    if (n < 16) return false;
    std::memcpy(head, buf, 16);
    *text = std::string(buf + 16 + head->uExtLen, static_cast<size_t>(head->nPayloadLen));
    return true;
  }
  void SendTo(const sockaddr_in &to, const std::string &bytes) const {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
};

// After the request, the peer sends answers with the wrong request id, without the reply flag,
// from another socket, and as unframed bytes. The only one it sends correctly comes last. The
// client must skip the first four and return that last one.
TEST(UdpRequire, IgnoresForeignAnswersAndTakesTheMatchingOne) {
  UdpPeer peer;
  UdpPeer stranger;
  std::string good = R"({"Header":{"Code":0},"Data":{"Ok":1}})";
  std::thread t([&] {
    ModuleHead head;
    sockaddr_in from{};
    std::string text;
    if (!peer.Receive(&head, &from, &text)) return;
    int id = head.uRequestId;
    peer.SendTo(from, Frame(R"({"Wrong":"id"})", "", MODULE_REPLY_FLAG, id + 1));
    peer.SendTo(from, Frame(R"({"Wrong":"flag"})", "", 0, id));
    stranger.SendTo(from, Frame(R"({"Wrong":"sender"})", "", MODULE_REPLY_FLAG, id));
    peer.SendTo(from, "garbage");
    // Bits other than the reply flag are also set, and the answer must still be accepted.
    peer.SendTo(from, Frame(good, "", MODULE_REPLY_FLAG | 5, id));
  });
  JsonPtr request = Doc(R"({"Header":{"Uri":"/Update/Discovery"}})");
  JsonNode *reply = nullptr;
  testing::internal::CaptureStdout();
  int rc = Update_Udp_Require("127.0.0.1", peer.port, request.get(), &reply, 10000);
  // Stdout is captured only to keep the client's log out of the test output.
  testing::internal::GetCapturedStdout();
  t.join();
  JsonPtr owned(reply);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(good, Text(reply));
}

TEST(UdpRequire, FragmentedAnswersOfTwoAndMoreFragments) {
  // The test expects each of these answer sizes to arrive split over two or more datagrams.
  for (int size : {1385, 3000, 9000}) {
    UdpPeer peer;
    std::string big(static_cast<size_t>(size), 'z');
    std::string answer = R"({"Data":")" + big + R"("})";
    std::thread t([&] {
      ModuleHead head;
      sockaddr_in from{};
      std::string text;
      if (!peer.Receive(&head, &from, &text)) return;
      char addr[16];
      inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      int seq = 32766;  // the answer's sequence numbers wrap through 0
      // The length includes the terminating NUL of the answer text.
      Update_udp_SendPkt(peer.fd, addr, ntohs(from.sin_port), 1, head.uRequestId, &seq,
                         answer.c_str(), static_cast<int>(answer.size()) + 1);
    });
    JsonPtr request = Doc("{}");
    JsonNode *reply = nullptr;
    testing::internal::CaptureStdout();
    int rc = Update_Udp_Require("127.0.0.1", peer.port, request.get(), &reply, 10000);
    testing::internal::GetCapturedStdout();
    t.join();
    JsonPtr owned(reply);
    EXPECT_EQ(0, rc) << size;
    EXPECT_EQ(answer, Text(reply)) << size;
  }
}

// A 300 ms budget keeps the wait short. The null-address call is refused with "Here", and the
// first call must still have logged its [UDP] InParam line.
TEST(UdpRequire, SilentPeerTimesOut) {
  UdpPeer peer;
  JsonPtr request = Doc("{}");
  JsonNode *reply = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", peer.port, request.get(), &reply, 300));
  EXPECT_EQ(-1, Update_Udp_Require(nullptr, peer.port, request.get(), &reply, 300));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[UDP]InParam<{\n}>"));
  EXPECT_NE(std::string::npos, out.find("Here\n"));
  EXPECT_EQ(nullptr, reply);
}

// Each call is wrong in exactly one argument: zero length, null data, port 0, port 65535, or a
// null callback.
TEST(Broadcast, StartRefusesBadArguments) {
  auto cb = [](const char *, int, JsonNode *, void *) {};
  char *data = static_cast<char *>(COMMON_MALLOC(4));
  EXPECT_EQ(-1, Update_Broadcast_Start(10008, nullptr, data, 0, 3, 2, cb, nullptr));
  EXPECT_EQ(-1, Update_Broadcast_Start(10008, nullptr, nullptr, 4, 3, 2, cb, nullptr));
  EXPECT_EQ(-1, Update_Broadcast_Start(0, nullptr, data, 4, 3, 2, cb, nullptr));
  EXPECT_EQ(-1, Update_Broadcast_Start(65535, nullptr, data, 4, 3, 2, cb, nullptr));
  EXPECT_EQ(-1, Update_Broadcast_Start(10008, nullptr, data, 4, 3, 2, nullptr, nullptr));
  COMMON_FREE(data);                      // a refused start leaves the data with the caller
  EXPECT_EQ(0, Update_Broadcast_Stop());  // nothing runs: harmless
}

}  // namespace
}  // namespace transport_test
