// Interoperability with real HTTP clients: the bytes curl, wget and Python's
// http.client send (captured once by testdata/capture.py) are read and mapped, and
// curl reads the answers our writer sends from a small server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base.h"
#include "http/http.h"
#include "http/test_util.h"
#include "json/json.h"

namespace http_test {
namespace {

// Reads the file in binary so the CRLF line ends of the captures survive; a missing file is
// reported and yields an empty text.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// ---- Captured client requests ----------------------------------------------------

TEST(Interop, CapturedClientRequestsMapToTheirDocuments) {
  // For each client and method, the .http file holds the captured request bytes and the .json file
  // the expected compact document.
  const std::string dir = HTTP_TESTDATA_DIR;
  for (const char *client : {"curl", "wget", "python"}) {
    for (const char *method : {"get", "put", "post", "delete"}) {
      const std::string base = dir + "/" + client + "_" + method;
      const std::string wire = ReadFile(base + ".http");
      std::string expected = ReadFile(base + ".json");
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      // Each capture is fed one byte at a time, 13 bytes at a time, and whole, so the reader must
      // resume correctly from any split point inside lines and the body.
      for (size_t piece : {size_t{1}, size_t{13}, wire.size()}) {
        SCOPED_TRACE(base + ", pieces of " + std::to_string(piece));
        Message m;
        size_t at = 0;
        while (at < wire.size() && m.m.nState != HTTP_STATE_COMPLETE) {
          int n = static_cast<int>(std::min(piece, wire.size() - at));
          int took = Common_Http_Parse(wire.data() + at, n, m.get());
          ASSERT_GT(took, 0);
          at += static_cast<size_t>(took);
        }
        // No byte may be left over once the message is complete.
        EXPECT_EQ(at, wire.size()) << "read completely";
        ASSERT_EQ(m.m.nState, HTTP_STATE_COMPLETE);
        // Only the wget captures expect keep-alive; curl and python expect 0.
        EXPECT_EQ(m.m.nKeepAlive, std::string(client) == "wget" ? 1 : 0);
        JsonNode *tree = nullptr;
        ASSERT_EQ(Common_Http_Http2Json(m.get(), &tree), 0);
        JsonPtr owner(tree);
        EXPECT_EQ(Compact(tree), expected);
      }
    }
  }
}

// ---- curl reading our answers ----------------------------------------------------

using Handler = std::function<std::string(JsonNode *request)>;

// Serves HTTP on 127.0.0.1 (a port the kernel picks) the way the request port does:
// non-blocking socket, one record per connection reused for every request on it,
// the answer document mapped and sent with the writer. The handler turns a request
// document into the JSON text of the answer document.
class TinyServer {
 public:
  // The zeroed address leaves port 0, so the kernel picks one and getsockname reads it back. The
  // thread starts last, after port_ is known.
  explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Both loops poll with a 50 ms timeout and then check stop_, so join returns soon after the flag
  // is set; the listener is closed only after that.
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  int Connections() const { return connections_; }

 private:
  // Serves one connection at a time, to its end, before accepting the next.
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int sock = accept(listener_, nullptr, nullptr);
      if (sock < 0) continue;
      ++connections_;
      // Common_Http_Recv does a single non-blocking recv per call, so the socket must be
      // non-blocking for it to return when no data is ready.
      fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
      Serve(sock);
      close(sock);
    }
  }

  // One request record is reused for every request on the connection, and each answer gets a fresh
  // reply record.
  void Serve(int sock) {
    Message request;
    while (!stop_) {
      // Bytes of a following request may already sit in the buffer.
      bool buffered =
          request.m.nState == HTTP_STATE_COMPLETE && request.m.nParsePos < request.m.nRecvLen;
      // Polling while a pipelined request is already buffered would wait for bytes that have
      // already been read.
      if (!buffered) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
      }
      // A nonzero result means the peer closed, the socket failed or the message was malformed;
      // the connection then ends.
      if (Common_Http_Recv(sock, request.get()) != 0) return;
      if (request.m.nState != HTTP_STATE_COMPLETE) continue;
      ++requests_;
      JsonNode *tree = nullptr;
      if (Common_Http_Http2Json(request.get(), &tree) != 0) return;
      JsonPtr doc(tree);
      JsonPtr answer(Common_Json_Parse(handler_(doc.get()).c_str(), nullptr, nullptr));
      Message reply;
      if (!answer || Common_Http_Json2Http(answer.get(), reply.get()) != 0) return;
      // A send that would block also returns -1, which ends the connection.
      while (reply.m.nState != HTTP_STATE_COMPLETE) {
        if (Common_Http_Send(sock, reply.get()) != 0) return;
      }
      // The connection stays open only when the answer document asked for it through its
      // Connection member.
      if (reply.m.nKeepAlive == 0) return;
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  // These are atomic because the test thread reads the counters and sets stop_ while the server
  // thread runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Runs curl and returns what it printed (headers with -D -, then the body), and
// its exit status.
std::string Curl(const std::string &args, int *status) {
  // -D - prints the received head before the body, and 2>&1 puts curl's error text in the compared
  // output too. The status is -1 when popen fails or curl does not exit normally.
  std::string cmd = "curl -sS --max-time 30 -D - " + args + " 2>&1";
  FILE *pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string Formatted(const std::string &json) {
  JsonPtr doc(Common_Json_Parse(json.c_str(), nullptr, nullptr));
  JsonText text(Common_Json_Print(doc.get(), nullptr));
  return text.get();
}

// Returns the text at path, or the empty text when it is absent or not text.
std::string Text(JsonNode *doc, const char *path) {
  const char *s = nullptr;
  Common_Json_GetAttrValue(doc, -1, path, nullptr, &s, nullptr, nullptr);
  return s != nullptr ? s : "";
}

TEST(Interop, CurlReadsOurAnswers) {
  // The answer depends on the request Uri; /json echoes the request method into Data.
  TinyServer server([](JsonNode *request) {
    std::string uri = Text(request, "Header/Uri");
    if (uri == "/json") {
      return std::string(R"({"Header":{"Code":0,"SendType":"Broadcast","Retry":3},)"
                         R"("Data":{"Uri":")") +
             Text(request, "Header/Method") + R"(","A":1}})";
    }
    if (uri == "/missing") return std::string(R"({"Header":{"Code":-8}})");
    if (uri == "/text")
      return std::string(R"({"Header":{"Code":0},"Data":{"NoJsonData":"aGVsbG8K"}})");
    if (uri == "/challenge") {
      return std::string(R"({"Header":{"Code":401,"Describe":"Unauthorized","Auth":{"Method":2,)"
                         R"("Digest":{"Realm":"Burn@Update.x","Nonce":"n","Opaque":"o"}}}})");
    }
    return std::string(R"({"Header":{"Code":404,"Describe":"No Such Resource"}})");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string args;
    std::string output;
  };
  // The /json body must match the printer's output byte for byte, including its Content-Length.
  const std::string json = Formatted(R"({"Uri":"POST","A":1})");
  const Case cases[] = {
      {"-X POST --data-binary '{\"x\":1}' " + url + "/json",
       "HTTP/1.1 200 OK\r\nSendType: Broadcast\r\nRetry: 3\r\n"
       "Content-Type: application/json; charset=UTF-8\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json},
      {url + "/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {url + "/text",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 6\r\n\r\n"
       "hello\n"},
      {url + "/challenge",
       "HTTP/1.1 401 Unauthorized\r\n"
       "Authorization: Digest realm=\"Burn@Update.x\"nonce=\"n\"opaque=\"o\"\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"-X DELETE " + url + "/other", "HTTP/1.1 404 No Such Resource\r\nContent-Length: 0\r\n\r\n"},
  };
  // Every case must give exactly the expected bytes and a zero exit status.
  for (const Case &c : cases) {
    int status = -1;
    EXPECT_EQ(Curl(c.args, &status), c.output) << c.args;
    EXPECT_EQ(status, 0) << c.args;
  }
}

// Two URLs in one curl command with Keep-Alive answers: curl must send both requests over the one
// connection the server accepted.
TEST(Interop, CurlReusesAKeptAliveConnection) {
  TinyServer server([](JsonNode *request) {
    return R"({"Header":{"Code":0,"Connection":"Keep-Alive"},"Data":{"Uri":")" +
           Text(request, "Header/Uri") + R"("}})";
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  int status = -1;
  std::string out = Curl("-H 'Connection: keep-alive' " + url + "/one " + url + "/two", &status);
  EXPECT_EQ(status, 0) << out;
  // The printed body puts a tab after each colon, and the search text assumes that format.
  EXPECT_NE(out.find("\"Uri\":\t\"/one\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Uri\":\t\"/two\""), std::string::npos) << out;
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Connections(), 1);
}

}  // namespace
}  // namespace http_test
