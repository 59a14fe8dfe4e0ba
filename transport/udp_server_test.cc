// The UDP request server: replies, fragments and reassembly on loopback.
#include <gtest/gtest.h>

#include <vector>

#include "transport/internal.h"
#include "transport/test_util.h"

using namespace transport_detail;

namespace transport_test {
namespace {

// A bound loopback datagram socket that plays the requester.
struct Requester {
  // Bound to a loopback port chosen by BoundLoopback, whose number lands in port; the 300 ms
  // receive timeout keeps a plain recv from blocking a test for ever.
  int fd = -1;
  int port = 0;
  Requester() {
    fd = BoundLoopback(SOCK_DGRAM, &port);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Requester() { close(fd); }
  // The port_ parameter is the server's port, not this requester's own port field.
  void SendTo(int port_, const std::string &bytes) const {
    sockaddr_in to = Loopback(port_);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // Every datagram that arrives until a quiet moment (waiting up to `first` for one).
  std::vector<std::string> Collect(int firstMs = 5000) const {
    std::vector<std::string> out;
    // The first wait is firstMs: 5000 gives {5, 0}, 1000 gives {1, 0}, 1500 gives {1, 500000}.
    timeval first{firstMs / 1000, (firstMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &first, sizeof first);
    // Larger than any IPv4 UDP payload, so no datagram is cut short.
    char buf[70000];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // A timeout or error ends the collection; whatever arrived so far is returned.
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      // After the first datagram the wait shrinks to 300 ms, so a burst of fragments is gathered
      // and the loop stops at the first quiet gap.
      timeval quiet{0, 300000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    }
    return out;
  }
};

// Copies the fixed header from the front of the datagram; the tests treat it as 16 bytes, with the
// fragment extension right after it.
ModuleHead HeadOf(const std::string &datagram) {
  ModuleHead h{};
  std::memcpy(&h, datagram.data(), sizeof h);
  return h;
}

ModuleFragExt ExtOf(const std::string &datagram) {
  ModuleFragExt e{};
  // The fragment extension starts at offset 16, directly after the header.
  std::memcpy(&e, datagram.data() + 16, sizeof e);
  return e;
}

// A reply document whose formatted text plus its zero byte is exactly size bytes.
std::string ReplyOfSize(int size) {
  // Tries n from size downwards, because the wrapper around the q's makes the printed text longer
  // than n; the first n whose printed length plus its zero byte equals size wins, and "" means no
  // n fits, which the caller asserts against.
  for (int n = size; n > 0; --n) {
    std::string text =
        R"({"Header":{"Code":0},"Data":")" + std::string(static_cast<size_t>(n), 'q') + "\"}";
    JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
    int length = 0;
    JsonText printed(Common_Json_Print(doc.get(), &length));
    if (length + 1 == size) return text;
  }
  return "";
}

// The datagrams a sender of this framing makes of a message (text and zero byte).
std::vector<std::string> Fragments(const std::string &text, int seq, int requestId) {
  // The zero byte is part of the payload, just as AnswerFramed sends length + 1 bytes.
  std::string payload = text + std::string(1, '\0');
  int total = static_cast<int>(payload.size());
  // Rounds up: a total of 1385 with a per-fragment payload of 1372 gives two fragments, 1372 and
  // 13 bytes, the split the boundary test expects from the server.
  int count = (total + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    int size = std::min(MODULE_UDP_FRAG_PAYLOAD, total - i * MODULE_UDP_FRAG_PAYLOAD);
    // Each fragment takes the next sequence number, masked, so a series started near the top
    // (32765 in the 6 KiB test) wraps to 0 partway through.
    ModuleHead h = MakeHead(size, MODULE_FRAG_EXT_SIZE, (seq + i) & MODULE_SEQ_MASK, requestId);
    ModuleFragExt e{};
    e.uIsFrag = 1;
    // Every fragment repeats the total and the count, so the receiver can check them against the
    // first fragment.
    e.nTotalLen = total;
    e.uFragNum = static_cast<std::uint16_t>(count);
    e.uFragIndex = static_cast<std::uint16_t>(i);
    out.push_back(HeadBytes(h) + std::string(reinterpret_cast<const char *>(&e), sizeof e) +
                  payload.substr(static_cast<size_t>(i) * MODULE_UDP_FRAG_PAYLOAD,
                                 static_cast<size_t>(size)));
  }
  return out;
}

class UdpServerTest : public ::testing::Test {
 protected:
  // Each test gets a freshly started server; a failed start ends the test before anything is sent.
  void SetUp() override { ASSERT_TRUE(srv.Start(false, true)); }
  int Port() const { return srv.server.nUdpPort; }
  TestServer srv;
  Requester client;
};

// The answer echoes the request id (0x1234), carries the reply flag with a fresh counter at 0, and
// has no extension because it fits one datagram, so its size is exactly 16 plus the announced
// payload.
TEST_F(UdpServerTest, FramedRequestIsAnsweredToTheSender) {
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Id":3}})";
  client.SendTo(Port(),
                Frame(R"({"Header":{"Method":"GET","Uri":"/Update/Discovery"}})", "", 77, 0x1234));
  auto got = client.Collect();
  ASSERT_EQ(1u, got.size());
  ModuleHead h = HeadOf(got[0]);
  EXPECT_EQ(MODULE_REPLY_FLAG | 0, h.uSeqFlag);  // reply flag, the reply's own counter from 0
  EXPECT_EQ(0x1234, h.uRequestId);
  EXPECT_EQ(0, h.uExtLen);
  ASSERT_EQ(got[0].size(), 16u + static_cast<size_t>(h.nPayloadLen));
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Id":3}})", Compact(got[0].substr(16)));
  EXPECT_EQ(1, srv.script.udpCalls.load());
}

// Text that does not start with the frame magic goes down the HTTP path; the handler sees method,
// URI and HttpVer under Header, and only the reply's Data object becomes the response body.
TEST_F(UdpServerTest, HttpDatagramGetsHttpResponse) {
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Id":3}})";
  client.SendTo(Port(), "GET /Update/Discovery HTTP/1.1\r\n\r\n");
  auto got = client.Collect();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u,
            got[0].find("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"));
  EXPECT_EQ(R"({"Id":3})", Compact(got[0].substr(got[0].find("\r\n\r\n") + 4)));
  EXPECT_EQ(R"({"Header":{"Method":"GET","Uri":"/Update/Discovery","HttpVer":"HTTP/1.1"}})",
            LastRequest(srv.script));
}

// The body of 1411 bytes plus the headers exceeds one parser call's 1023 bytes, so this passes
// only if ParseHttpDatagram keeps feeding the rest of the datagram.
TEST_F(UdpServerTest, HttpDatagramLongerThanOneParserBufferKeepsItsWholeBody) {
  srv.script.reply = R"({"Header":{"Code":0}})";
  std::string body = R"({"Blob":")" + std::string(1400, 'h') + R"("})";
  client.SendTo(Port(), "POST /Update/Set HTTP/1.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(1u, client.Collect().size());
  EXPECT_EQ(R"({"Header":{"Method":"POST","Uri":"/Update/Set","HttpVer":"HTTP/1.1"},"Data":)" +
                body + "}",
            LastRequest(srv.script));
}

TEST_F(UdpServerTest, UnusableDatagramsGetNoAnswer) {
  srv.script.reply = R"({"Header":{"Code":0}})";
  std::string frame = Frame(R"({"A":1})");
  // "yel" and "xy" are shorter than 4 bytes and so go down the framed path; none of these
  // datagrams may reach the handler.
  for (const std::string &bad :
       {std::string("yel"), std::string("a text line without a method\r\n"),
        frame.substr(0, frame.size() - 3),  // shorter than announced
        HeadBytes(MakeHead(-1)) + "{}", Frame("not json"), std::string("xy")}) {
    client.SendTo(Port(), bad);
  }
  EXPECT_TRUE(client.Collect(1000).empty());
  EXPECT_EQ(0, srv.script.calls.load());
  // A valid frame sent after the bad ones shows that the receive thread is still running.
  client.SendTo(Port(), frame);  // and the server still answers
  EXPECT_EQ(1u, client.Collect().size());
}

// On UDP the handler's result is ignored: a document left in the slot is still sent, while an
// empty reply string leaves nothing to send.
TEST_F(UdpServerTest, FailedHandlerStillHasItsDocumentSentAndEmptySlotNothing) {
  srv.script.result = -1;
  srv.script.reply = R"({"Header":{"Code":-1}})";
  client.SendTo(Port(), Frame("{}"));
  auto got = client.Collect();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(R"({"Header":{"Code":-1}})", Compact(got[0].substr(16)));
  srv.script.result = 0;
  srv.script.reply = "";
  client.SendTo(Port(), Frame("{}"));
  EXPECT_TRUE(client.Collect(1000).empty());
}

// 1384 payload bytes plus the 16-byte header make 1400, which still goes as one plain datagram;
// one byte more splits the reply into 1372 + 13 bytes, each fragment carrying the 12-byte
// extension, so 28 + size bytes each and again 1400 for the first.
TEST_F(UdpServerTest, RepliesAtTheFragmentBoundary) {
  srv.script.reply = ReplyOfSize(1384);
  ASSERT_FALSE(srv.script.reply.empty());
  client.SendTo(Port(), Frame("{}", "", 0, 9));
  auto one = client.Collect();
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(1400u, one[0].size());
  EXPECT_EQ(1384, HeadOf(one[0]).nPayloadLen);

  srv.script.reply = ReplyOfSize(1385);
  client.SendTo(Port(), Frame("{}", "", 0, 9));
  auto two = client.Collect();
  ASSERT_EQ(2u, two.size());
  int sizes[2] = {1372, 13};
  for (int i = 0; i < 2; ++i) {
    ModuleHead h = HeadOf(two[i]);
    ModuleFragExt e = ExtOf(two[i]);
    EXPECT_EQ(sizes[i], h.nPayloadLen);
    EXPECT_EQ(12, h.uExtLen);
    EXPECT_EQ(MODULE_REPLY_FLAG | i, h.uSeqFlag);
    EXPECT_EQ(9, h.uRequestId);
    EXPECT_EQ(1, e.uIsFrag);
    EXPECT_EQ(1385, e.nTotalLen);
    EXPECT_EQ(2, e.uFragNum);
    EXPECT_EQ(i, e.uFragIndex);
    EXPECT_EQ(28u + static_cast<size_t>(sizes[i]), two[i].size());
  }
}

// Five fragments, well within the largest request, with the sequence wrapping.
TEST_F(UdpServerTest, FragmentedRequestOf6KiBIsReassembledAndAnswered) {
  // The answer carries the request id of the fragments (0x55), which comes from the head of the
  // first fragment kept during reassembly.
  srv.script.reply = R"({"Header":{"Code":0}})";
  std::string body(6 * 1024, 'k');
  std::string request = R"({"Data":")" + body + R"("})";
  for (const std::string &d : Fragments(request, 32765, 0x55)) client.SendTo(Port(), d);
  auto got = client.Collect();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x55, HeadOf(got[0]).uRequestId);
  EXPECT_EQ(request, LastRequest(srv.script));
}

// A sender starting at 32767 uses that number and moves to 0; the flag argument 1 sets the reply
// flag on the second datagram, whose counter then moves to 1. An address that does not parse, or a
// null text, returns -1.
TEST(UdpSendPkt, SequenceCounterWrapsAfter32767) {
  Requester sink;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int seq = 32767;
  std::string text = "{}";
  ASSERT_EQ(0, Update_udp_SendPkt(fd, "127.0.0.1", sink.port, 0, 1, &seq, text.c_str(), 3));
  EXPECT_EQ(0, seq);
  ASSERT_EQ(0, Update_udp_SendPkt(fd, "127.0.0.1", sink.port, 1, 1, &seq, text.c_str(), 3));
  EXPECT_EQ(1, seq);
  auto got = sink.Collect();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(32767, HeadOf(got[0]).uSeqFlag);
  EXPECT_EQ(MODULE_REPLY_FLAG | 0, HeadOf(got[1]).uSeqFlag);
  EXPECT_EQ(-1, Update_udp_SendPkt(fd, "not an address", sink.port, 0, 1, &seq, text.c_str(), 3));
  EXPECT_EQ(-1, Update_udp_SendPkt(fd, "127.0.0.1", sink.port, 0, 1, &seq, nullptr, 3));
  close(fd);
}

// ---- Reassembly, fed straight to the datagram handler -------------------------------

class Reassembly : public ::testing::Test {
 protected:
  // The datagram handler is called directly on the test thread with the loopback address, so
  // answers go to client's port through this unbound socket.
  void SetUp() override {
    server.nUdpSock = socket(AF_INET, SOCK_DGRAM, 0);
    server.pfnHandler = ScriptedHandler;
    server.pUserData = &script;
    script.reply = R"({"Header":{"Code":0}})";
  }
  void TearDown() override {
    // Frees the slots a test left half assembled.
    ReleasePending(&server);
    close(server.nUdpSock);
  }
  void Feed(const std::string &d, int port = 0) {
    deal_udp_data(&server, htonl(INADDR_LOOPBACK), port != 0 ? port : client.port, d.data(),
                  static_cast<int>(d.size()));
  }
  ModuleServer server{};
  Script script;
  Requester client;
  // 5000 + 11 characters plus the zero byte make 5012 bytes.
  std::string request = R"({"Data":")" + std::string(5000, 'r') + R"("})";  // 4 fragments
};

TEST_F(Reassembly, InOrderCompletesOnce) {
  auto f = Fragments(request, 5, 1);
  ASSERT_EQ(4u, f.size());
  for (auto &d : f) Feed(d);
  EXPECT_EQ(1, script.calls.load());
  EXPECT_EQ(request, LastRequest(script));
  // Completing a request frees its slot.
  EXPECT_EQ(0, server.nPendingNum);
}

TEST_F(Reassembly, BadSeriesAreGivenUpWithoutHandlerCall) {
  auto f = Fragments(request, 5, 1);
  auto gap = Fragments(request, 5, 1);
  gap[2] = Fragments(request, 9, 1)[2];  // sequence number jumps
  auto otherId = Fragments(request, 5, 1);
  otherId[3] = Fragments(request, 5, 2)[3];
  std::string liar = f[1];
  ModuleFragExt e = ExtOf(liar);
  e.nTotalLen = 100000;  // announces another total than the first fragment
  std::memcpy(liar.data() + 16, &e, sizeof e);
  std::string longPayload = f[3] + std::string(50, 'x');  // more than its index may hold
  ModuleHead lh = HeadOf(longPayload);
  // The header announces the 50 extra bytes, so the datagram passes the length check and is
  // refused only by reassembly.
  lh.nPayloadLen += 50;
  std::memcpy(longPayload.data(), &lh, sizeof lh);
  std::vector<std::vector<std::string>> series = {
      {f[1], f[0], f[2], f[3]},        // out of order
      {f[0], f[1], f[1], f[2], f[3]},  // duplicate index
      {f[0], f[1], f[3], f[2]},        // index skipped
      gap,
      otherId,
      {f[0], liar, f[2], f[3]},
      {f[0], f[1], f[2], longPayload},
      {f[0], f[1], Frame("{}"), f[2], f[3]},  // an unfragmented datagram in between
  };
  // Slots are released between series so a leftover from one series cannot complete or block the
  // next.
  for (size_t i = 0; i < series.size(); ++i) {
    script.calls = 0;
    for (auto &d : series[i]) Feed(d);
    // In the last series the unfragmented frame from the same sender drops its pending slot, so
    // f[2] and f[3] find no slot and are ignored; only the small request is answered.
    int wanted = i == series.size() - 1 ? 1 : 0;  // only the small request in the last one
    EXPECT_EQ(wanted, script.calls.load()) << i;
    // The full request must never come out of reassembly.
    EXPECT_NE(request, LastRequest(script)) << i;
    ReleasePending(&server);
  }
}

TEST_F(Reassembly, FirstFragmentsThatLie) {
  auto f = Fragments(request, 0, 1);
  auto withExt = [&](auto change) {
    std::string d = f[0];
    ModuleFragExt e = ExtOf(d);
    change(e);
    std::memcpy(d.data() + 16, &e, sizeof e);
    return d;
  };
  std::vector<std::string> bad = {
      withExt([](ModuleFragExt &e) {
        // One byte above the largest message.
        e.nTotalLen = MODULE_MAX_UDP_MESSAGE + 1;
        e.uFragNum = 766;
      }),
      withExt([](ModuleFragExt &e) { e.nTotalLen = -5; }),
      withExt([](ModuleFragExt &e) { e.nTotalLen = 100; }),   // fewer than this fragment holds
      withExt([](ModuleFragExt &e) { e.uFragNum = 60000; }),  // count does not fit the total
  };
  for (auto &d : bad) {
    Feed(d);
    // A first fragment that fails to open is dropped right away, so no slot stays taken.
    EXPECT_EQ(0, server.nPendingNum);
  }
  EXPECT_EQ(0, script.calls.load());
}

TEST_F(Reassembly, EightSlotsThenRefusalAndExpiry) {
  auto f = Fragments(request, 0, 1);
  // Nine senders (ports 1000 to 1008) send a first fragment; the ninth finds every slot taken and
  // is ignored.
  for (int port = 1000; port < 1009; ++port) Feed(f[0], port);
  EXPECT_EQ(MODULE_PENDING_SLOTS, server.nPendingNum);
  // A slot whose last fragment is older than a minute goes at the next datagram.
  server.pPending[3]->nLastTime -= MODULE_PENDING_SECONDS + 2;
  // A datagram from any other sender runs the sweep; being unfragmented and from port 2000, it
  // removes only the aged slot.
  Feed(Frame("{}"), 2000);
  EXPECT_EQ(MODULE_PENDING_SLOTS - 1, server.nPendingNum);
  // Those that stayed still complete.
  for (size_t i = 1; i < f.size(); ++i) Feed(f[i], 1000);
  EXPECT_EQ(request, LastRequest(script));
}

}  // namespace
}  // namespace transport_test
