// Serialising a filled HttpMessage and sending it without blocking.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/base.h"
#include "http/internal.h"

namespace {

constexpr const char *kTag = "Common_Http_Http2String";

// Writes the head into buf (or only measures it when buf is null) and returns its
// length. A CR or LF inside a field is written as a space: texts that came from a
// document can end neither the line nor the head.
class HeadWriter {
 public:
  explicit HeadWriter(char *buf) : buf_(buf) {}
  void Text(const char *text) {
    if (text == nullptr) return;
    for (const char *p = text; *p != '\0'; ++p) Byte(*p == '\r' || *p == '\n' ? ' ' : *p);
  }
  void Raw(std::string_view text) {
    for (char c : text) Byte(c);
  }
  long long Length() const { return len_; }

 private:
  void Byte(char c) {
    if (buf_ != nullptr) buf_[len_] = c;
    ++len_;
  }
  char *buf_;
  long long len_ = 0;
};

void WriteHead(const HttpMessage &msg, HeadWriter &out) {
  const char *first = msg.nIsResponse ? msg.szHttpVer : msg.szMethod;
  const char *second = msg.nIsResponse ? msg.szCode : msg.szUri;
  const char *third = msg.nIsResponse ? msg.szDescribe : msg.szHttpVer;
  out.Text(first);
  out.Raw(" ");
  out.Text(second);
  out.Raw(" ");
  out.Text(third);
  out.Raw("\r\n");
  for (int i = 0; i < msg.nHeaderNum && i < HTTP_MAX_HEADERS; ++i) {
    const HttpHeader &h = msg.tHeaders[i];
    if (h.szName == nullptr || h.szValue == nullptr) continue;
    out.Text(h.szName);
    out.Raw(": ");
    out.Text(h.szValue);
    out.Raw("\r\n");
  }
  out.Raw("\r\n");
}

}  // namespace

// The buffer has the usual room of HTTP_SEND_HEAD_ROOM bytes for the head; a head
// that needs more (long credentials, many long headers) gets a buffer of its size
// instead of being cut, so the peer always receives a whole message.
char *Common_Http_Http2String(HttpMessage *msg, int *length) {
  if (msg == nullptr) return nullptr;
  http_detail::FreeText(msg->pSendBuf, kTag);
  msg->nSendBufSize = 0;
  msg->nSendLen = 0;
  msg->nSentLen = 0;
  int bodyLen = (msg->pBody != nullptr && msg->nBodyLen > 0) ? msg->nBodyLen : 0;
  HeadWriter measure(nullptr);
  WriteHead(*msg, measure);
  long long head = measure.Length();
  long long room = bodyLen + static_cast<long long>(std::max<long long>(head, HTTP_SEND_HEAD_ROOM));
  if (room + 1 > INT32_MAX) return nullptr;
  auto *buf = static_cast<char *>(Common_Malloc(static_cast<int>(room + 1), kTag, __LINE__));
  if (buf == nullptr) return nullptr;
  HeadWriter out(buf);
  WriteHead(*msg, out);
  if (bodyLen > 0) std::memcpy(buf + head, msg->pBody, static_cast<size_t>(bodyLen));
  buf[head + bodyLen] = '\0';
  msg->pSendBuf = buf;
  msg->nSendBufSize = static_cast<int>(room);
  msg->nSendLen = static_cast<int>(head + bodyLen);
  if (length != nullptr) *length = msg->nSendLen;
  return buf;
}

int Common_Http_Send(int sock, HttpMessage *msg) {
  if (msg == nullptr) return -1;
  if (msg->pSendBuf == nullptr && Common_Http_Http2String(msg, nullptr) == nullptr) return -1;
  if (msg->nSentLen < msg->nSendLen) {
    ssize_t n = send(sock, msg->pSendBuf + msg->nSentLen,
                     static_cast<size_t>(msg->nSendLen - msg->nSentLen), MSG_NOSIGNAL);
    if (n < 0) return -1;
    msg->nSentLen += static_cast<int>(n);
  }
  if (msg->nSentLen >= msg->nSendLen) msg->nState = HTTP_STATE_COMPLETE;
  return 0;
}
