// The largest requests the servers take: framed payloads, HTTP bodies and
// reassembled UDP messages up to MODULE_MAX_REQUEST are served, longer ones are
// refused before they are read (closed without an answer, or no answer at all),
// and the deepest document the JSON layer admits fits a server thread's stack.
#include <gtest/gtest.h>

#include <set>

#include "transport/internal.h"
#include "transport/test_util.h"

using namespace transport_detail;

namespace transport_test {
namespace {

// A JSON text of exactly length characters that is as slow to read as a text of
// that length gets: an array of zeros, one node per two characters.
std::string ArrayText(int length) {
  std::string text = R"({"Data":[0)";
  const std::string end = "]}";
  while (static_cast<int>(text.size() + end.size()) + 2 <= length) text += ",0";
  while (static_cast<int>(text.size() + end.size()) < length) text += ' ';
  return text + end;
}

std::string HttpPost(const std::string &body) {
  return "POST /Update HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class RequestLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Start(true, true));
    srv.script.reply = R"({"Header":{"Code":0}})";
  }
  TestServer srv;
};

TEST_F(RequestLimits, FramedPayloadUpToTheLimitIsServedBeyondItRefusedAtTheHead) {
  // Payload = text + its zero byte.
  std::string text = ArrayText(MODULE_MAX_REQUEST - 1);
  int fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_TRUE(SendAll(fd, Frame(text)));
  ModuleHead head;
  std::string reply;
  EXPECT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_EQ(Compact(text), LastRequest(srv.script));

  int calls = srv.script.calls;
  struct Case {
    const char *name;
    int payload, ext;
  } cases[] = {{"payload one beyond", MODULE_MAX_REQUEST + 1, 0},
               {"payload and extension beyond", MODULE_MAX_REQUEST - 3, 4},
               {"2 GiB announced", 0x7fffffff, 0}};
  for (const Case &c : cases) {
    fd = ConnectTcp(srv.server.nTcpPort);
    // Only the head is sent: the server must refuse on it, not wait for the payload.
    ASSERT_TRUE(SendAll(fd, HeadBytes(MakeHead(c.payload, c.ext))));
    bool closed = false;
    EXPECT_EQ("", ReadToEnd(fd, &closed)) << c.name;
    EXPECT_TRUE(closed) << c.name;
    close(fd);
  }
  EXPECT_EQ(calls, srv.script.calls.load());
}

TEST_F(RequestLimits, HttpBodyUpToTheLimitIsServedBeyondItRefusedAtTheHeaders) {
  std::string body = ArrayText(MODULE_MAX_REQUEST);
  int fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_TRUE(SendAll(fd, HttpPost(body)));
  EXPECT_EQ(0u, ReadToEnd(fd).rfind("HTTP/1.1 200 OK\r\n", 0));
  close(fd);
  EXPECT_NE(std::string::npos, LastRequest(srv.script).find(Compact(body).substr(8, 100)));

  int calls = srv.script.calls;
  for (const char *length : {"8193", "16777216", "2147483647"}) {
    fd = ConnectTcp(srv.server.nTcpPort);
    ASSERT_TRUE(SendAll(
        fd, std::string("POST /Update HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n{"));
    bool closed = false;
    EXPECT_EQ("", ReadToEnd(fd, &closed)) << length;
    EXPECT_TRUE(closed) << length;
    close(fd);
  }
  EXPECT_EQ(calls, srv.script.calls.load());
}

// The one UDP thread takes datagrams in order, so the answer to a small request
// sent last shows that everything before it has been dealt with.
TEST_F(RequestLimits, UdpMessagesUpToTheLimitAreAnsweredLongerOnesIgnored) {
  int port = 0;
  int fd = BoundLoopback(SOCK_DGRAM, &port);
  SetTimeouts(fd, std::chrono::seconds(20));
  int seq = 0;
  auto send = [&](const std::string &text, int id) {
    ASSERT_EQ(0, Update_udp_SendPkt(fd, "127.0.0.1", srv.server.nUdpPort, 0, id, &seq, text.c_str(),
                                    static_cast<int>(text.size()) + 1));
  };
  send(ArrayText(MODULE_MAX_REQUEST), 1);  // one byte beyond with its zero byte
  send(ArrayText(MODULE_MAX_REQUEST - 1), 2);
  std::string http = HttpPost(ArrayText(100));
  http.replace(http.find("100"), 3, "16777216");  // a body the datagram cannot hold
  sockaddr_in to = Loopback(srv.server.nUdpPort);
  sendto(fd, http.data(), http.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  send("{}", 3);
  std::set<int> answered;
  char buf[2048];
  while (answered.count(3) == 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no answer to the last request";
    if (n >= MODULE_HEAD_SIZE && HasMagic(buf, static_cast<int>(n))) {
      ModuleHead head;
      std::memcpy(&head, buf, sizeof head);
      answered.insert(head.uRequestId);
    } else {
      answered.insert(-1);
    }
  }
  close(fd);
  EXPECT_EQ((std::set<int>{2, 3}), answered);
}

// Hands the request back as the answer, so that it is read and written at full depth.
int EchoHandler(ModuleClient *, JsonNode *request, JsonNode **reply, void *) {
  *reply = Common_cJSON_Duplicate(request, 1);
  return *reply != nullptr ? 0 : -1;
}

TEST_F(RequestLimits, DeepestDocumentFitsTheServerThreadStack) {
  std::string deep = R"({"Data":)" + std::string(JSON_MAX_DEPTH - 1, '[') +
                     std::string(JSON_MAX_DEPTH - 1, ']') + "}";
  ASSERT_NE(nullptr, JsonPtr(Common_Json_Parse(deep.c_str(), nullptr, nullptr)));
  srv.server.pfnHandler = EchoHandler;
  int fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_TRUE(SendAll(fd, HttpPost(deep)));
  std::string http = ReadToEnd(fd);
  close(fd);
  ASSERT_NE(std::string::npos, http.find("\r\n\r\n"));
  EXPECT_EQ(Compact(deep), Compact(http.substr(http.find("\r\n\r\n") + 4)));

  fd = ConnectTcp(srv.server.nTcpPort);
  ASSERT_TRUE(SendAll(fd, Frame(deep)));
  ModuleHead head;
  std::string reply;
  ASSERT_TRUE(Unframe(ReadToEnd(fd), &head, &reply));
  close(fd);
  EXPECT_EQ(Compact(deep), Compact(reply));
}

}  // namespace
}  // namespace transport_test
