/*
 * Exercises Common_Http_Send and Common_Http_Http2String over a non-blocking Unix socket pair:
 * answers are built from a document through Json2Http, sent from one end and drained from the
 * other. The tests cover a send that finishes in one call, a large body sent in pieces against a
 * small send buffer, a closed peer and null records, and the head printed for an empty record.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/base.h"
#include "http/http.h"
#include "http/test_util.h"
#include "json/json.h"

namespace http_test {
namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both ends are non-blocking, so Drain stops once the socket is empty and Send fails instead
    // of waiting when the buffer is full.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  std::string Drain() const {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

void FillAnswer(Message &m, int bodyBytes) {
  // A Base64 text under Data/NoJsonData gives the record a body of bodyBytes raw bytes, all the
  // letter k.
  std::string doc = R"({"Header":{"Code":0},"Data":{"NoJsonData":")";
  std::string raw(static_cast<size_t>(bodyBytes), 'k');
  CommonPtr<char> b64(Common_Base64_Encode(raw.data(), bodyBytes, nullptr));
  doc += b64.get();
  doc += "\"}}";
  JsonPtr tree(Common_Json_Parse(doc.c_str(), nullptr, nullptr));
  ASSERT_EQ(Common_Http_Json2Http(tree.get(), m.get()), 0);
}

TEST(Send, SmallAnswerGoesInOneCall) {
  SocketPair sp;
  Message m;
  FillAnswer(m, 10);
  ASSERT_EQ(Common_Http_Send(sp.fds[0], m.get()), 0);
  EXPECT_EQ(m.m.nState, HTTP_STATE_COMPLETE);
  EXPECT_EQ(sp.Drain(), std::string(m.m.pSendBuf, static_cast<size_t>(m.m.nSendLen)));
  // A second drain finds nothing, so nothing beyond the record's send text was written.
  EXPECT_EQ(sp.Drain(), "");
}

// A socket that takes only part of the text: each call resumes where the last one
// stopped, and a call that would block is a failure the caller acts on.
TEST(Send, ResumesAfterAPartialSendAndFailsWhenItWouldBlock) {
  SocketPair sp;
  int small = 4096;
  setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Message m;
  FillAnswer(m, 1 << 20);
  std::string received;
  bool sawBlock = false;
  // The round cap ends the loop should the state never become complete.
  for (int rounds = 0; m.m.nState != HTTP_STATE_COMPLETE && rounds < 100000; ++rounds) {
    ASSERT_EQ(Common_Http_Send(sp.fds[0], m.get()), 0);
    if (m.m.nState == HTTP_STATE_COMPLETE) break;
    // Nothing was read since: the socket is full.
    int before = m.m.nSentLen;
    if (Common_Http_Send(sp.fds[0], m.get()) == -1) {
      sawBlock = true;
      EXPECT_EQ(m.m.nSentLen, before);
    }
    received += sp.Drain();
  }
  ASSERT_EQ(m.m.nState, HTTP_STATE_COMPLETE);
  EXPECT_TRUE(sawBlock);
  received += sp.Drain();
  EXPECT_EQ(received, std::string(m.m.pSendBuf, static_cast<size_t>(m.m.nSendLen)));
}

TEST(Send, FailsForAClosedPeerOrNoRecord) {
  SocketPair sp;
  close(sp.fds[1]);
  // Marked closed so that the destructor does not close it again.
  sp.fds[1] = -1;
  Message m;
  FillAnswer(m, 10);
  EXPECT_EQ(Common_Http_Send(sp.fds[0], m.get()), -1);  // EPIPE, and no SIGPIPE
  EXPECT_EQ(Common_Http_Send(sp.fds[0], nullptr), -1);
  EXPECT_EQ(Common_Http_Http2String(nullptr, nullptr), nullptr);
}

TEST(Http2String, ReplacesAnEarlierTextAndPrintsAbsentFieldsEmpty) {
  Message m;
  int len = -1;
  const char *first = Common_Http_Http2String(m.get(), &len);
  ASSERT_NE(first, nullptr);
  // Three empty start-line fields leave two spaces, then the line end and the blank line, 6 bytes
  // in all. That is within the default head room, so the buffer is exactly that room.
  EXPECT_EQ(std::string(first), "  \r\n\r\n");
  EXPECT_EQ(m.m.nSendBufSize, HTTP_SEND_HEAD_ROOM);
  m.m.nIsResponse = 1;
  const char *second = Common_Http_Http2String(m.get(), &len);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(len, 6);
}

}  // namespace
}  // namespace http_test
