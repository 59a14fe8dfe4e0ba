// HTTP on the request port: raw sockets for the exact bytes, curl and Python's
// http.client for real clients.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>

#include "transport/test_util.h"

namespace transport_test {
namespace {

class TcpHttpTest : public ::testing::Test {
 protected:
  // A failed start ends the test in SetUp, before any test body runs.
  void SetUp() override { ASSERT_TRUE(srv.Start(true, false)); }
  int Port() const { return srv.server.nTcpPort; }
  TestServer srv;
};

// Reads one response (head and Content-Length body) from a blocking socket.
std::string ReadResponse(int fd) {
  // Takes the head one byte at a time so no byte of a following response is consumed, then exactly
  // Content-Length bytes; with "Content-Length: 17\r\n", at + 16 points at "17" and stoul stops at
  // the \r. No header means an empty body; a short read returns what arrived.
  std::string data;
  char c;
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return data;
    data += c;
  }
  size_t at = data.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
  std::string body(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return data + body.substr(0, got);
}

// Waits up to 5 s; only a readable socket whose recv gives 0 or an error counts as closed, while
// data or a timeout gives false.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

// Collects the command's standard output; a popen failure yields an empty string, so the
// expectation fails instead of the test crashing.
std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST_F(TcpHttpTest, GetIsAnsweredWithMappedResponseThenClosed) {
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"A":1}})";
  int fd = ConnectTcp(Port());
  ASSERT_TRUE(SendAll(fd, "GET /Update HTTP/1.1\r\n\r\n"));
  bool closed = false;
  std::string response = ReadToEnd(fd, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  // The expected body is printed by the same JSON printer from Data alone, so spacing cannot
  // differ; the reply's Header never reaches the body.
  JsonPtr data(Common_Json_Parse(R"({"A":1})", nullptr, nullptr));
  JsonText body(Common_Json_Print(data.get(), nullptr));
  std::string want =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(std::strlen(body.get())) + "\r\n\r\n" + body.get();
  EXPECT_EQ(want, response);
  // The request line reaches the handler as Header fields, and with no Connection header the
  // server closes after answering.
  EXPECT_EQ(R"({"Header":{"Method":"GET","Uri":"/Update","HttpVer":"HTTP/1.1"}})",
            LastRequest(srv.script));
}

TEST_F(TcpHttpTest, PostBodyReachesHandlerAsData) {
  int fd = ConnectTcp(Port());
  std::string body = R"({"TransMode":2,"FilePath":"a.bin"})";
  ASSERT_TRUE(SendAll(fd, "POST /Update/Start HTTP/1.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(R"({"Header":{"Method":"POST","Uri":"/Update/Start","HttpVer":"HTTP/1.1"},)"
            R"("Data":{"TransMode":2,"FilePath":"a.bin"}})",
            LastRequest(srv.script));
}

TEST_F(TcpHttpTest, FailedCallAndEmptySlotGive400) {
  struct Case {
    int result;
    const char *reply;
  } cases[] = {{-1, ""}, {-1, R"({"Header":{"Code":0}})"}, {0, ""}};
  for (const Case &c : cases) {
    srv.script.result = c.result;
    srv.script.reply = c.reply;
    int fd = ConnectTcp(Port());
    ASSERT_TRUE(SendAll(fd, "GET /Update HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    std::string response = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", response) << c.result;
  }
}

TEST_F(TcpHttpTest, KeepAliveOnlyWhenBothSidesAskForIt) {
  struct Case {
    const char *requestHeader;
    const char *replyConnection;  // Header/Connection of the answer, or null
    bool staysOpen;
  } cases[] = {
      {"Connection: keep-alive\r\n", nullptr, false},
      {"Connection: keep-alive\r\n", "Keep-Alive", true},
      {"Connection: Keep-Alive\r\n", "keep-alive", true},
      {"Connection: keep-alive\r\n", "Close", false},
      {"", "Keep-Alive", false},
      {"Connection: close\r\n", "Keep-Alive", false},
  };
  for (const Case &c : cases) {
    srv.script.reply =
        c.replyConnection == nullptr
            ? R"({"Header":{"Code":0}})"
            : std::string(R"({"Header":{"Code":0,"Connection":")") + c.replyConnection + "\"}}";
    int fd = ConnectTcp(Port());
    std::string request = std::string("GET /Update HTTP/1.1\r\n") + c.requestHeader + "\r\n";
    ASSERT_TRUE(SendAll(fd, request));
    EXPECT_EQ(0u, ReadResponse(fd).find("HTTP/1.1 200 OK\r\n"));
    if (c.staysOpen) {
      // A second exchange on the same socket is the proof that it stayed open.
      ASSERT_TRUE(SendAll(fd, request));
      EXPECT_EQ(0u, ReadResponse(fd).find("HTTP/1.1 200 OK\r\n")) << c.requestHeader;
    } else {
      EXPECT_TRUE(ClosedByPeer(fd)) << c.requestHeader << c.replyConnection;
    }
    close(fd);
  }
}

TEST_F(TcpHttpTest, PipelinedRequestsInOneWriteAreAllAnswered) {
  srv.script.reply = R"({"Header":{"Code":0,"Connection":"Keep-Alive"}})";
  int fd = ConnectTcp(Port());
  std::string one = "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}";
  std::string last = "GET /b HTTP/1.1\r\n\r\n";
  // Two keep-alive POSTs and a GET without Connection in one write: the second and third sit in
  // the read buffer and must be parsed without the socket turning readable again, and the GET lets
  // the server close after the third answer.
  ASSERT_TRUE(SendAll(fd, one + one + last));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, ReadResponse(fd).find("HTTP/1.1 200 OK")) << i;
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
  EXPECT_EQ(3, srv.script.calls.load());
}

TEST_F(TcpHttpTest, LargeResponseToASlowReaderArrivesWhole) {
  std::string big(4 * 1024 * 1024, 'w');
  srv.script.reply = R"({"Header":{"Code":0},"Data":{"Blob":")" + big + R"("}})";
  // The reply carries a 4 MiB body; the pause lets the server fill the socket before anything is
  // read, so the rest must wait for room and still arrive whole, as the Content-Length check
  // against the bytes after the head shows.
  int fd = ConnectTcp(Port(), 4096);
  ASSERT_TRUE(SendAll(fd, "GET /Update HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the socket fills up
  bool closed = false;
  std::string response = ReadToEnd(fd, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  size_t end = response.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  size_t at = response.find("Content-Length: ");
  ASSERT_LT(at, end);
  EXPECT_EQ(std::stoul(response.substr(at + 16)), response.size() - end - 4);
  EXPECT_NE(std::string::npos, response.find(big));
}

TEST_F(TcpHttpTest, MalformedRequestClosesWithoutReply) {
  // An unknown method, bare LF line ends and an empty URI are each closed with no byte sent, and
  // the handler is never called.
  for (const char *bad :
       {"BREW /pot HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1\n\n", "GET  HTTP/1.1\r\n\r\n"}) {
    int fd = ConnectTcp(Port());
    ASSERT_TRUE(SendAll(fd, bad));
    bool closed = false;
    EXPECT_EQ("", ReadToEnd(fd, &closed)) << bad;
    EXPECT_TRUE(closed) << bad;
    close(fd);
  }
  EXPECT_EQ(0, srv.script.calls.load());
}

TEST_F(TcpHttpTest, CurlGetsStatusHeadersAndBodyWithAndWithoutKeepAlive) {
  srv.script.reply = R"({"Header":{"Code":0,"Connection":"Keep-Alive","SendType":"Unicast"},)"
                     R"("Data":{"Serial":"AB12"}})";
  std::string url = "http://127.0.0.1:" + std::to_string(Port());
  // %{num_connects} prints 1 when curl opened a connection and 0 when it reused one, so "200
  // 1\n200 0\n200 0\n" means three transfers on one connection.
  std::string format = " -w '%{http_code} %{num_connects}\\n'";
  auto sink = [&](const char *path) { return " " + url + path + " -o /dev/null"; };
  // Three transfers on one command line: curl reuses the connection when it may.
  std::string kept = RunCommand("curl -s --max-time 20 -H 'Connection: keep-alive'" + format +
                                sink("/Update/a") + sink("/Update/b") + sink("/Update/c"));
  EXPECT_EQ("200 1\n200 0\n200 0\n", kept);
  std::string fresh =
      RunCommand("curl -s --max-time 20" + format + sink("/Update/a") + sink("/Update/b"));
  EXPECT_EQ("200 1\n200 1\n", fresh);
  // With -i the head shows SendType copied from the reply's Header into the response headers,
  // while the body holds only Data.
  std::string headers = RunCommand("curl -s -i --max-time 20 " + url + "/Update");
  EXPECT_NE(std::string::npos, headers.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, headers.find("SendType: Unicast\r\n"));
  EXPECT_NE(std::string::npos, headers.find("Content-Type: application/json; charset=UTF-8\r\n"));
  EXPECT_EQ(R"({"Serial":"AB12"})", Compact(headers.substr(headers.find("\r\n\r\n") + 4)));
  srv.script.result = -1;
  EXPECT_EQ("400 1\n", RunCommand("curl -s --max-time 20" + format + sink("/Update")));
}

TEST_F(TcpHttpTest, PythonHttpClientOnOneConnection) {
  srv.script.reply = R"({"Header":{"Code":0,"Connection":"Keep-Alive"},"Data":{"N":7}})";
  std::string script =
      "import http.client, json\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(Port()) +
      ", timeout=20)\n"
      "for uri, body in (('/Update/x', None), ('/Update/y', '{\"K\":1}')):\n"
      "    c.request('POST' if body else 'GET', uri, body=body, headers={'Connection': "
      "'keep-alive'})\n"
      "    r = c.getresponse()\n"
      "    print(r.status, r.reason, r.getheader('Content-Type'), json.loads(r.read())['N'],\n"
      "          c.sock is not None)\n";
  // The quoted heredoc delimiter keeps the shell from expanding the script, so its quotes reach
  // python3 -c unchanged.
  std::string out = RunCommand("python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\"");
  EXPECT_EQ(
      "200 OK application/json; charset=UTF-8 7 True\n"
      "200 OK application/json; charset=UTF-8 7 True\n",
      out);
  // The last request shows the headers Python sent (Host, Accept-Encoding, Connection) arriving in
  // Header beside the POST body in Data, and c.sock staying set shows both requests shared one
  // connection.
  EXPECT_EQ(R"({"Header":{"Method":"POST","Uri":"/Update/y","HttpVer":"HTTP/1.1","Host":)"
            R"("127.0.0.1:)" +
                std::to_string(Port()) +
                R"(","Accept-Encoding":"identity","Connection":"keep-alive"},"Data":{"K":1}})",
            LastRequest(srv.script));
}

}  // namespace
}  // namespace transport_test
