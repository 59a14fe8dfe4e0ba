// One HTTP exchange with the update service: the request document mapped to an HTTP
// request by the service's own writer, the answer read by its own reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base.h"
#include "http/http.h"
#include "tools/updatectl/updatectl.h"

namespace updatectl {
namespace {

NetError Classify(int err) {
  switch (err) {
    case ECONNREFUSED:
      return NetError::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return NetError::kUnreachable;
    case ECONNRESET:
    case EPIPE:
      return NetError::kReset;
    case ETIMEDOUT:
      return NetError::kTimeout;
    default:
      return NetError::kOther;
  }
}

}  // namespace

std::string IpText(in_addr addr) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

bool ResolveHost(const std::string &host, in_addr *out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

bool LocalAddressFor(in_addr peer, in_addr *local) {
  const CommonFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = peer;
  to.sin_port = htons(kServicePort);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  const bool ok = connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                  getsockname(s.get(), reinterpret_cast<sockaddr *>(&me), &len) == 0;
  if (ok) *local = me.sin_addr;
  return ok;
}

JsonPtr MakeRequest(const char *method, const char *uri, JsonPtr data) {
  JsonPtr doc(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  if (!doc) return nullptr;
  JsonNode *header = Common_Json_New("Header", JsonType_Object, nullptr, 0, 0);
  if (Common_Json_AddItem(doc.get(), -1, "Header", header) != 0) {
    Common_Json_Delete(header);
    return nullptr;
  }
  JsonPutText(doc.get(), "Header/Method", method);
  JsonPutText(doc.get(), "Header/Uri", uri);
  if (data) {
    JsonNode *raw = data.release();
    if (Common_Json_AddItem(doc.get(), -1, "Data", raw) != 0) Common_Json_Delete(raw);
  }
  return doc;
}

std::string TextAt(JsonNode *doc, const char *path) {
  std::string text;
  JsonGetText(doc, path, &text);
  return text;
}

std::optional<int> IntAt(JsonNode *doc, const char *path) {
  int value = 0;
  if (!JsonGetNumber(doc, path, &value)) return std::nullopt;
  return value;
}

HttpCall::~HttpCall() { Abort(); }

void HttpCall::Abort() {
  sock_.reset();
  if (in_ != nullptr) {
    Common_Http_Free(in_);
    delete in_;
    in_ = nullptr;
  }
}

void HttpCall::Fail(NetError error, const std::string &message) {
  reply_.error = error;
  reply_.message = message;
  done_ = true;
  Abort();
}

bool HttpCall::Begin(const std::string &host, int port, JsonNode *request) {
  host_ = host;
  HttpMessage msg;
  Common_Http_Init(&msg);
  int length = 0;
  char *text = nullptr;
  if (Common_Http_Json2Http(request, &msg) == 0) text = Common_Http_Http2String(&msg, &length);
  if (text != nullptr) out_.assign(text, static_cast<std::size_t>(length));
  Common_Http_Free(&msg);
  if (text == nullptr) {
    Fail(NetError::kOther, "the request could not be formed");
    return false;
  }
  in_addr addr{};
  if (!ResolveHost(host, &addr)) {
    Fail(NetError::kUnreachable, "unknown host " + host);
    return false;
  }
  sock_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock_) {
    Fail(NetError::kOther, std::string("socket: ") + std::strerror(errno));
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(sock_.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    connected_ = true;
  } else if (errno != EINPROGRESS) {
    const int err = errno;
    Fail(Classify(err), std::strerror(err));
    return false;
  }
  in_ = new HttpMessage;
  Common_Http_Init(in_);
  return true;
}

short HttpCall::Events() const {
  if (done_) return 0;
  return !connected_ || sent_ < out_.size() ? POLLOUT : POLLIN;
}

bool HttpCall::Step() {
  if (done_) return true;
  pollfd p{sock_.get(), static_cast<short>(Events()), 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (!connected_) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail(Classify(err), std::strerror(err));
      return true;
    }
    connected_ = true;
  }
  while (sent_ < out_.size()) {
    const ssize_t n = send(sock_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      const int err = errno;
      Fail(Classify(err), std::strerror(err));
      return true;
    }
    sent_ += static_cast<std::size_t>(n);
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  // Read what has arrived; the reader takes one recv per call.
  for (int i = 0; i < 64 && in_->nState != HTTP_STATE_COMPLETE; ++i) {
    const int before = in_->nRecvLen + in_->nParsePos;
    if (Common_Http_Recv(sock_.get(), in_) != 0) {
      Fail(NetError::kReset, "the connection closed without a complete answer");
      return true;
    }
    if (in_->nState != HTTP_STATE_COMPLETE && in_->nRecvLen + in_->nParsePos == before) break;
  }
  if (in_->nState != HTTP_STATE_COMPLETE) return false;
  JsonNode *doc = nullptr;
  if (!in_->nIsResponse || Common_Http_Http2Json(in_, &doc) != 0) {
    Fail(NetError::kBadReply, "the answer is not an HTTP response of the service");
    return true;
  }
  reply_.document.reset(doc);
  reply_.status = in_->nCode;
  reply_.describe = in_->szDescribe != nullptr ? in_->szDescribe : "";
  done_ = true;
  Abort();
  return true;
}

Reply Exchange(const std::string &host, int port, JsonNode *request, int timeoutMs) {
  HttpCall call;
  if (!call.Begin(host, port, request)) return std::move(call.Result());
  const std::int64_t deadline = Common_MonotonicMs() + timeoutMs;
  while (!call.Step()) {
    const std::int64_t left = deadline - Common_MonotonicMs();
    if (left <= 0) {
      call.Abort();
      Reply r;
      r.error = NetError::kTimeout;
      r.message = "no answer within " + std::to_string((timeoutMs + 999) / 1000) + " s";
      return r;
    }
    pollfd p{call.Fd(), call.Events(), 0};
    poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 200)));
  }
  return std::move(call.Result());
}

std::string DescribeFailure(const std::string &host, int port, const Reply &reply) {
  const std::string where = host + ":" + std::to_string(port);
  switch (reply.error) {
    case NetError::kRefused:
      return where + ": connection refused (is the update service running on the camera?)";
    case NetError::kTimeout:
      return where + ": time-out: " + reply.message;
    case NetError::kUnreachable:
      return where + ": not reachable: " + reply.message;
    default:
      return where + ": " + reply.message;
  }
}

}  // namespace updatectl
