/*
 * Drives the HTTP reader through Common_Http_Parse and Common_Http_Recv and checks the record's
 * invariants after each call. Table-driven good cases are fed in pieces of several sizes by Feed,
 * which stops at HTTP_STATE_COMPLETE, and are then compared field by field by ExpectMessage; bad
 * cases must make Feed return -1. Further tests cover a body kept in the read buffer versus one
 * copied out, pipelined messages parsed without new bytes, and reuse of a record after a completed
 * message. The socket tests use a nonblocking Unix socket pair, so an empty socket reads as a wait
 * rather than an error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/test_util.h"

namespace http_test {
namespace {

// The record's own promises, checked after every call.
void ExpectInvariants(const HttpMessage &m) {
  // The buffer is allocated by the first call that reaches the reader, so an untouched record has
  // nothing to check.
  if (m.pRecvBuf == nullptr) return;
  EXPECT_EQ(m.nRecvBufSize, HTTP_RECV_BUF_ROOM);
  EXPECT_LE(0, m.nParsePos);
  EXPECT_LE(m.nParsePos, m.nRecvLen);
  EXPECT_LE(m.nRecvLen, m.nRecvBufSize);
  // The reader terminates the buffered bytes after every call, so they can be read as a C string.
  EXPECT_EQ(m.pRecvBuf[m.nRecvLen], '\0');
  EXPECT_LE(0, m.nHeaderNum);
  EXPECT_LE(m.nHeaderNum, HTTP_MAX_HEADERS);
  // A body kept in the read buffer must fit there whole, even before all nContentLength bytes have
  // arrived.
  if (m.pBody != nullptr && m.nBodyAlloc == 0) {
    EXPECT_LE(m.pBody + m.nContentLength, m.pRecvBuf + m.nRecvBufSize);
    EXPECT_GE(m.pBody, m.pRecvBuf);
  }
  if (m.pBody != nullptr && m.nBodyAlloc == 1) {
    // An allocated body is terminated right after the bytes received so far.
    EXPECT_EQ(m.pBody[m.nBodyLen], '\0');
  }
}

// Feeds bytes to Common_Http_Parse in pieces of at most `piece` bytes until the
// message is complete, the reader fails or the bytes run out. Returns -1 on a
// failure, else the count of bytes taken.
int Feed(HttpMessage *m, std::string_view bytes, size_t piece) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = std::min(piece, bytes.size() - at);
    // A call may take fewer bytes than offered, e.g. only the missing tail of a body, so the
    // offset advances by what was taken.
    int took = Common_Http_Parse(bytes.data() + at, static_cast<int>(n), m);
    ExpectInvariants(*m);
    if (took < 0) return -1;
    EXPECT_LE(static_cast<size_t>(took), n);
    at += static_cast<size_t>(took);
    // Any bytes left after completion are never fed; the atOnceOnly bad cases rely on this.
    if (m->nState == HTTP_STATE_COMPLETE) break;
    // Before completion, a call that takes nothing would loop forever, so it counts as a failure.
    if (took == 0) {
      ADD_FAILURE() << "reader took nothing in state " << m->nState;
      return -1;
    }
  }
  return static_cast<int>(at);
}

std::string Header(const HttpMessage &m, int i) {
  // Same "name=value" form as GoodCase::headers.
  return std::string(m.tHeaders[i].szName) + "=" + m.tHeaders[i].szValue;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string ManyHeaders(int count) {
  std::string head;
  // Each line is "X-H<i>: " plus 20 value bytes and CR LF, so 60 lines come to well over a
  // thousand bytes and the reader must move unparsed bytes to the front as it goes.
  for (int i = 0; i < count; ++i) head += "X-H" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvv\r\n";
  return head;
}

struct GoodCase {
  const char *name;
  std::string wire;
  int nIsResponse;
  int nMethod;
  const char *szMethod;  // or the status code text for a response
  const char *szUri;     // or the reason phrase for a response
  const char *szHttpVer;
  std::vector<std::string> headers;  // "name=value", in order; empty: not checked
  int nHeaderNum;
  std::string body;
  int nBodyAlloc;  // -1: depends on where the pieces put the head
  int nKeepAlive;
  int nContentLength;
};

std::vector<GoodCase> GoodCases() {
  // 5000 bytes cannot fit behind the head in the read buffer, so "post separate" expects an
  // allocated body.
  std::string big(5000, 'b');
  std::vector<std::string> sixtyFour;
  // The value starts two bytes after the colon, so "Content-Length:12" stores "2" and the body is
  // two bytes; the same rule empties "B:x", and the space before CR in "GET /x " leaves an empty
  // version. In "65 headers, late length" the 64 filler lines fill the table, so the length and
  // keep-alive lines are only inspected, not stored. A negative length is kept but means no body.
  return {
      {"get",
       "GET /Update HTTP/1.1\r\n\r\n",
       0,
       HTTP_METHOD_GET,
       "GET",
       "/Update",
       "HTTP/1.1",
       {},
       0,
       "",
       0,
       0,
       0},
      {"lower case method",
       "get /Update HTTP/1.1\r\nHost: x\r\n\r\n",
       0,
       HTTP_METHOD_GET,
       "get",
       "/Update",
       "HTTP/1.1",
       {"Host=x"},
       1,
       "",
       0,
       0,
       0},
      {"post in buffer",
       "POST /Update/Start HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       0,
       HTTP_METHOD_POST,
       "POST",
       "/Update/Start",
       "HTTP/1.1",
       {"Content-Length=5"},
       1,
       "hello",
       0,
       0,
       5},
      {"post separate",
       "POST /u HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + big,
       0,
       HTTP_METHOD_POST,
       "POST",
       "/u",
       "HTTP/1.1",
       {},
       1,
       big,
       1,
       0,
       5000},
      {"put",
       "Put /u HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}",
       0,
       HTTP_METHOD_PUT,
       "Put",
       "/u",
       "HTTP/1.1",
       {"content-length=2"},
       1,
       "{}",
       0,
       0,
       2},
      {"delete",
       "DELETE /Update/Updating/3 HTTP/1.1\r\n\r\n",
       0,
       HTTP_METHOD_DELETE,
       "DELETE",
       "/Update/Updating/3",
       "HTTP/1.1",
       {},
       0,
       "",
       0,
       0,
       0},
      {"content-length without space",
       "POST /u HTTP/1.1\r\nContent-Length:12\r\n\r\nab",
       0,
       HTTP_METHOD_POST,
       "POST",
       "/u",
       "HTTP/1.1",
       {"Content-Length=2"},
       1,
       "ab",
       0,
       0,
       2},
      {"keep-alive any case",
       "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
       0,
       0,
       "GET",
       "/",
       "HTTP/1.1",
       {"Connection=Keep-Alive"},
       1,
       "",
       0,
       1,
       0},
      {"connection close",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       0,
       0,
       "GET",
       "/",
       "HTTP/1.1",
       {"Connection=close"},
       1,
       "",
       0,
       0,
       0},
      {"empty version and values",
       "GET /x \r\nA:\r\nB:x\r\nC: \r\n\r\n",
       0,
       0,
       "GET",
       "/x",
       "",
       {"A=", "B=", "C="},
       3,
       "",
       0,
       0,
       0},
      {"status line",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       1,
       0,
       "200",
       "OK",
       "HTTP/1.1",
       {"Content-Length=0"},
       1,
       "",
       0,
       0,
       0},
      {"status with long phrase",
       "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabc",
       1,
       0,
       "404",
       "Not Found",
       "HTTP/1.0",
       {},
       1,
       "abc",
       0,
       0,
       3},
      {"65 headers, late length",
       "POST / HTTP/1.1\r\n" + ManyHeaders(64) +
           "Content-Length: 3\r\nConnection: keep-alive\r\n\r\nxyz",
       0,
       HTTP_METHOD_POST,
       "POST",
       "/",
       "HTTP/1.1",
       {},
       64,
       "xyz",
       -1,
       1,
       3},
      {"head longer than the buffer",
       "GET / HTTP/1.1\r\n" + ManyHeaders(60) + "\r\n",
       0,
       0,
       "GET",
       "/",
       "HTTP/1.1",
       {},
       60,
       "",
       0,
       0,
       0},
      {"line of 1023 bytes",
       "GET / HTTP/1.1\r\nX: " + Repeat('v', 1018) + "\r\n\r\n",
       0,
       0,
       "GET",
       "/",
       "HTTP/1.1",
       {"X=" + Repeat('v', 1018)},
       1,
       "",
       0,
       0,
       0},
      {"negative length",
       "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       0,
       0,
       "GET",
       "/",
       "HTTP/1.1",
       {},
       1,
       "",
       0,
       0,
       -5},
  };
}

void ExpectMessage(const GoodCase &c, const HttpMessage &m) {
  SCOPED_TRACE(c.name);
  // Stops this case on an incomplete message, since the field checks below would be meaningless.
  ASSERT_EQ(m.nState, HTTP_STATE_COMPLETE);
  EXPECT_EQ(m.nIsResponse, c.nIsResponse);
  if (c.nIsResponse == 0) {
    EXPECT_EQ(m.nMethod, c.nMethod);
    EXPECT_STREQ(m.szMethod, c.szMethod);
    EXPECT_STREQ(m.szUri, c.szUri);
  } else {
    EXPECT_STREQ(m.szCode, c.szMethod);
    EXPECT_EQ(m.nCode, std::stoi(c.szMethod));
    EXPECT_STREQ(m.szDescribe, c.szUri);
  }
  EXPECT_STREQ(m.szHttpVer, c.szHttpVer);
  EXPECT_EQ(m.nHeaderNum, c.nHeaderNum);
  for (size_t i = 0; i < c.headers.size() && static_cast<int>(i) < m.nHeaderNum; ++i) {
    EXPECT_EQ(Header(m, static_cast<int>(i)), c.headers[i]);
  }
  EXPECT_EQ(m.nKeepAlive, c.nKeepAlive);
  EXPECT_EQ(m.nContentLength, c.nContentLength);
  EXPECT_EQ(m.nBodyLen, static_cast<int>(c.body.size()));
  if (!c.body.empty()) {
    ASSERT_NE(m.pBody, nullptr);
    EXPECT_EQ(std::string(m.pBody, static_cast<size_t>(m.nBodyLen)), c.body);
    if (c.nBodyAlloc >= 0) {
      EXPECT_EQ(m.nBodyAlloc, c.nBodyAlloc);
    }
  } else {
    // A case without body text must never have allocated one.
    EXPECT_EQ(m.nBodyAlloc, 0);
  }
}

TEST(Reader, ReadsEveryMessageWhateverTheSizeOfThePieces) {
  for (const GoodCase &c : GoodCases()) {
    for (size_t piece :
         {size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{1023}, size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      Message m;
      // Each case ends exactly with its message, so every wire byte must be taken.
      EXPECT_EQ(Feed(m.get(), c.wire, piece), static_cast<int>(c.wire.size()));
      ExpectMessage(c, m.m);
    }
  }
}

TEST(Reader, ByteAtATimeCompletesOnTheFinalLineFeed) {
  const std::string wire = "GET /Update HTTP/1.1\r\n\r\n";
  Message m;
  for (size_t i = 0; i < wire.size(); ++i) {
    // Each byte is taken at once; the state can only become complete on the last byte, because
    // each line waits for its LF.
    ASSERT_EQ(Common_Http_Parse(wire.data() + i, 1, m.get()), 1) << i;
    if (i + 1 < wire.size()) {
      EXPECT_TRUE(m->nState == HTTP_STATE_START_LINE || m->nState == HTTP_STATE_HEADERS) << i;
    }
  }
  EXPECT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->szUri, "/Update");
}

TEST(Reader, BodyThatFitsButArrivesLaterStaysInTheBuffer) {
  Message m;
  const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe";
  ASSERT_EQ(Common_Http_Parse(head.data(), static_cast<int>(head.size()), m.get()),
            static_cast<int>(head.size()));
  EXPECT_EQ(m->nState, HTTP_STATE_BODY);
  EXPECT_EQ(m->nBodyLen, 2);
  // The reader takes only the bytes still missing from the body.
  ASSERT_EQ(Common_Http_Parse("lloGET", 6, m.get()), 3);
  EXPECT_EQ(m->nState, HTTP_STATE_COMPLETE);
  // The body fit behind the head, so the later bytes were appended in pRecvBuf.
  EXPECT_EQ(m->nBodyAlloc, 0);
  EXPECT_STREQ(m->pBody, "hello");
}

TEST(Reader, SeparateBodyCompletesOnlyWithItsLastByte) {
  Message m;
  const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
  // 5000 exceeds the space behind the head, so BeginBody allocates the body and copies the zero
  // bytes already buffered.
  ASSERT_GT(Common_Http_Parse(head.data(), static_cast<int>(head.size()), m.get()), 0);
  EXPECT_EQ(m->nState, HTTP_STATE_BODY);
  EXPECT_EQ(m->nBodyAlloc, 1);
  std::string body(4999, 'z');
  ASSERT_EQ(Common_Http_Parse(body.data(), 4999, m.get()), 4999);
  EXPECT_EQ(m->nState, HTTP_STATE_BODY);
  // Only one of the two bytes is needed to reach 5000.
  ASSERT_EQ(Common_Http_Parse("zz", 2, m.get()), 1);
  EXPECT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_EQ(m->nBodyLen, 5000);
}

TEST(Reader, PipelinedMessageWaitsInTheBufferForTheNextCall) {
  Message m;
  const std::string wire =
      "POST /a HTTP/1.1\r\nContent-Length: 2\r\nAuthorization: Basic eDp5\r\n\r\nab"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  // The whole wire fits in the read buffer and is taken, but only the first message is parsed.
  ASSERT_EQ(Common_Http_Parse(wire.data(), static_cast<int>(wire.size()), m.get()),
            static_cast<int>(wire.size()));
  ASSERT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->szUri, "/a");
  EXPECT_EQ(m->nBodyLen, 2);
  EXPECT_EQ(std::string(m->pBody, 2), "ab");
  // With the body in the buffer, StartNextMessage keeps the bytes behind it for the next message.
  EXPECT_EQ(m->nBodyAlloc, 0);
  // A call with nothing new parses what stayed behind the first message.
  ASSERT_EQ(Common_Http_Parse("", 0, m.get()), 0);
  ExpectInvariants(m.m);
  ASSERT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->szMethod, "GET");
  EXPECT_STREQ(m->szUri, "/b");
  ASSERT_EQ(m->nHeaderNum, 1);
  EXPECT_EQ(Header(m.m, 0), "Host=h");
  // StartNextMessage cleared the first message's body pointer and length; the second has none.
  EXPECT_EQ(m->pBody, nullptr);
  EXPECT_EQ(m->nContentLength, 0);
}

TEST(Reader, NullDataChangesNothing) {
  Message m;
  // Null data returns before the reader runs, so no buffer is allocated even with a nonzero
  // length.
  EXPECT_EQ(Common_Http_Parse(nullptr, 10, m.get()), 0);
  EXPECT_EQ(m->pRecvBuf, nullptr);
  EXPECT_EQ(m->nState, 0);
}

struct BadCase {
  const char *name;
  std::string wire;
  bool atOnceOnly;  // fails only when the bytes arrive in one read
};

// A bodiless head followed by more bytes in the same read fails in BeginBody; in smaller pieces
// the head completes first and Feed never feeds the rest. Lines of 1100 and exactly 1024 bytes
// fail because a line that fills the buffer from its front can never end. A too-large length,
// including one clamped from beyond int, fails while the headers are read.
std::vector<BadCase> BadCases() {
  return {
      {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", false},
      {"method without space", "GETX / HTTP/1.1\r\n\r\n", false},
      {"stray empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", false},
      {"bare LF ends start line", "GET / HTTP/1.1\n\r\n", false},
      {"CR without LF", "GET / HTTP/1.1\rX\r\n\r\n", false},
      {"bare LF in a header", "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", false},
      {"bare LF ends the head", "GET / HTTP/1.1\r\nA: b\r\n\n", false},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", false},
      {"target not closed", "GET /nospace\r\n\r\n", false},
      {"status without phrase space", "HTTP/1.1 200\r\n\r\n", false},
      {"status without spaces", "HTTP/1.1\r\n\r\n", false},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
      {"header with empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", false},
      {"header line of 1100", "GET / HTTP/1.1\r\nX: " + Repeat('v', 1097) + "\r\n\r\n", false},
      {"start line of 1100", "GET /" + Repeat('u', 1080) + " HTTP/1.1\r\n\r\n", false},
      {"line of exactly 1024", "GET / HTTP/1.1\r\nX: " + Repeat('v', 1019) + "\r\n\r\n", false},
      {"length beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", false},
      {"length beyond int", "POST / HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", false},
      {"two requests in one read", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", true},
      {"bytes after a bodiless message", "GET / HTTP/1.1\r\n\r\nx", true},
      {"bytes after zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n{}", true},
  };
}

TEST(Reader, RejectsMalformedInput) {
  for (const BadCase &c : BadCases()) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{100000}}) {
      if (c.atOnceOnly && piece != 100000) continue;
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      Message m;
      EXPECT_EQ(Feed(m.get(), c.wire, piece), -1);
    }
  }
}

// ---- Socket side -----------------------------------------------------------------

struct SocketPair {
  int reader = -1;
  int writer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader = fds[0];
    writer = fds[1];
    // Nonblocking, so recv on an empty socket fails with EAGAIN and Common_Http_Recv returns 0
    // instead of blocking.
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
  }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(send(writer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(ReaderSocket, ReadsByteAtATimeAndWaitsWithoutData) {
  SocketPair sp;
  Message m;
  // Even with no bytes, this call allocates the read buffer.
  EXPECT_EQ(Common_Http_Recv(sp.reader, m.get()), 0) << "nothing to read is no error";
  const std::string wire = "PUT /Update/Crypto/Burn HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  for (char c : wire) {
    sp.Send(std::string_view(&c, 1));
    // Each call receives only the one new byte; the three body bytes fit behind the head and stay
    // in the buffer.
    ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
    ExpectInvariants(m.m);
  }
  EXPECT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->pBody, "abc");
}

TEST(ReaderSocket, KeepAliveReusesTheRecordWithOnlyTheNewHeaders) {
  SocketPair sp;
  Message m;
  sp.Send(
      "POST /one HTTP/1.1\r\nConnection: keep-alive\r\nAuthorization: Basic eDp5\r\n"
      "Content-Length: 2000\r\n\r\n");
  ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
  // The head arrives whole; the 2000 byte body exceeds the buffer room, so it is allocated and
  // read by later calls, each taking at most the bytes still missing.
  ASSERT_EQ(m->nState, HTTP_STATE_BODY);
  sp.Send(std::string(2000, 'q'));
  while (m->nState != HTTP_STATE_COMPLETE) ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
  EXPECT_EQ(m->nBodyAlloc, 1);
  EXPECT_EQ(m->nHeaderNum, 3);
  EXPECT_EQ(m->nKeepAlive, 1);

  // The first body was allocated, so StartNextMessage also empties the read buffer; headers,
  // keep-alive and body now come only from this message.
  sp.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
  ExpectInvariants(m.m);
  ASSERT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->szUri, "/two");
  ASSERT_EQ(m->nHeaderNum, 1);
  EXPECT_EQ(Header(m.m, 0), "Host=h");
  EXPECT_EQ(m->nKeepAlive, 0);
  EXPECT_EQ(m->nBodyLen, 0);
  EXPECT_EQ(m->pBody, nullptr);
}

TEST(ReaderSocket, PipelinedRequestIsReadWithoutNewBytes) {
  SocketPair sp;
  Message m;
  sp.Send("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
  ASSERT_EQ(m->nState, HTTP_STATE_COMPLETE);
  // The POST body was in the buffer, so the GET behind it stays for the next call.
  EXPECT_LT(m->nParsePos, m->nRecvLen) << "the next message is already buffered";
  // The socket has nothing new and recv would block, yet the buffered GET is parsed.
  ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
  ASSERT_EQ(m->nState, HTTP_STATE_COMPLETE);
  EXPECT_STREQ(m->szUri, "/b");
}

TEST(ReaderSocket, PeerCloseAndSocketErrorsFail) {
  {
    SocketPair sp;
    Message m;
    // Nine bytes leave the start line waiting for its CR.
    sp.Send("GET / HTT");
    ASSERT_EQ(Common_Http_Recv(sp.reader, m.get()), 0);
    close(sp.writer);
    sp.writer = -1;
    // recv returns 0 at the peer's close, which Take reports as -1.
    EXPECT_EQ(Common_Http_Recv(sp.reader, m.get()), -1);
  }
  {
    Message m;
    // recv on an invalid descriptor fails with an error that is not a wait, giving -1.
    EXPECT_EQ(Common_Http_Recv(-1, m.get()), -1);
  }
}

}  // namespace
}  // namespace http_test
