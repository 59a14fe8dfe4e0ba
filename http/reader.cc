// The incremental HTTP/1.1 reader shared by Common_Http_Recv (socket) and
// Common_Http_Parse (memory). It works in place in one read buffer per record and
// copies only the start-line fields and header texts; a body that fits behind the
// head stays in the buffer.
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base.h"
#include "http/internal.h"

namespace {

using http_detail::FreeText;
using http_detail::SetText;

enum class Step { kGoOn, kWait, kFail };

// Where the bytes of one call come from.
struct Source {
  int sock = -1;                        // Common_Http_Recv
  const unsigned char *data = nullptr;  // Common_Http_Parse
  int length = 0;
  int taken = 0;  // bytes taken from data
  const char *tag = nullptr;
  int maxBody = HTTP_MAX_BODY_LEN;

  // Moves at most room bytes to dst. Result: bytes moved, 0 when nothing is there
  // now (would block), -1 for a closed or failed socket.
  int Take(char *dst, int room) {
    if (data == nullptr) {
      ssize_t n = recv(sock, dst, static_cast<size_t>(room), 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) {
        return 0;
      }
      return -1;
    }
    int n = std::min(room, length - taken);
    if (n <= 0) return 0;
    std::memcpy(dst, data + taken, static_cast<size_t>(n));
    taken += n;
    return n;
  }
};

// A completed message is forgotten when the next call begins, but bytes behind it
// in the read buffer are the start of the next message and stay.
void StartNextMessage(HttpMessage &m, const char *tag) {
  FreeText(m.szMethod, tag);
  FreeText(m.szUri, tag);
  FreeText(m.szCode, tag);
  FreeText(m.szDescribe, tag);
  FreeText(m.szHttpVer, tag);
  http_detail::ClearHeaders(m, tag);
  if (m.nBodyAlloc == 1) {
    FreeText(m.pBody, tag);
    m.nBodyAlloc = 0;
    m.nRecvLen = 0;
    m.nParsePos = 0;
    m.pRecvBuf[0] = '\0';
  }
  m.pBody = nullptr;
  m.nState = HTTP_STATE_START_LINE;
  m.nKeepAlive = 0;
  m.nIsResponse = 0;
  m.nMethod = 0;
  m.nCode = 0;
  m.nContentLength = 0;
  m.nBodyLen = 0;
}

// Finds the CR of the line that starts at nParsePos. Lines end in CR LF and in
// nothing else; a zero byte is never part of a line, so the scan stops there.
Step FindLineEnd(const HttpMessage &m, int *cr) {
  const char *buf = m.pRecvBuf;
  for (int i = m.nParsePos; i < m.nRecvLen; ++i) {
    char c = buf[i];
    if (c == '\0') break;
    if (c == '\n') return Step::kFail;
    if (c == '\r') {
      if (i + 1 >= m.nRecvLen) break;
      if (buf[i + 1] != '\n') return Step::kFail;
      *cr = i;
      return Step::kGoOn;
    }
  }
  // A line that began at the front of a full buffer can never end; one that began
  // further in gets room when the next call moves it to the front.
  if (m.nRecvLen >= m.nRecvBufSize && m.nParsePos == 0) return Step::kFail;
  return Step::kWait;
}

const char *FindByte(const char *from, const char *to, char c) {
  return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(to - from)));
}

struct MethodWord {
  const char *szWord;  // with its trailing space
  int nLen;
  int nMethod;
};
constexpr MethodWord kMethods[] = {
    {"GET ", 4, HTTP_METHOD_GET},
    {"PUT ", 4, HTTP_METHOD_PUT},
    {"POST ", 5, HTTP_METHOD_POST},
    {"DELETE ", 7, HTTP_METHOD_DELETE},
};
constexpr int kShortestStartLine = 7;

Step ReadStartLine(HttpMessage &m, const char *tag) {
  if (m.nRecvLen - m.nParsePos < kShortestStartLine) return Step::kWait;
  const char *line = m.pRecvBuf + m.nParsePos;
  const MethodWord *method = nullptr;
  for (const MethodWord &word : kMethods) {
    if (strncasecmp(line, word.szWord, static_cast<size_t>(word.nLen)) == 0) {
      method = &word;
      break;
    }
  }
  bool response = false;
  if (method == nullptr) {
    if (strncasecmp(line, "HTTP/", 5) != 0) return Step::kFail;
    response = true;
  }
  int cr = 0;
  Step found = FindLineEnd(m, &cr);
  if (found != Step::kGoOn) return found;
  const char *end = m.pRecvBuf + cr;

  if (!response) {
    const char *target = line + method->nLen;
    const char *space = FindByte(target, end, ' ');
    if (space == nullptr || space == target) return Step::kFail;
    m.nIsResponse = 0;
    m.nMethod = method->nMethod;
    if (!SetText(m.szMethod, line, method->nLen - 1, tag) ||
        !SetText(m.szUri, target, static_cast<int>(space - target), tag) ||
        !SetText(m.szHttpVer, space + 1, static_cast<int>(end - space - 1), tag)) {
      return Step::kFail;
    }
  } else {
    const char *space1 = FindByte(line, end, ' ');
    if (space1 == nullptr) return Step::kFail;
    const char *space2 = FindByte(space1 + 1, end, ' ');
    if (space2 == nullptr) return Step::kFail;
    m.nIsResponse = 1;
    if (!SetText(m.szHttpVer, line, static_cast<int>(space1 - line), tag) ||
        !SetText(m.szCode, space1 + 1, static_cast<int>(space2 - space1 - 1), tag) ||
        !SetText(m.szDescribe, space2 + 1, static_cast<int>(end - space2 - 1), tag)) {
      return Step::kFail;
    }
    m.nCode = http_detail::DecimalValue(m.szCode);
  }
  m.nParsePos = cr + 2;
  m.nState = HTTP_STATE_HEADERS;
  return Step::kGoOn;
}

// The head has been read (nParsePos is behind the empty line): place the body.
Step BeginBody(HttpMessage &m, const char *tag) {
  int buffered = m.nRecvLen - m.nParsePos;
  if (m.nContentLength <= 0) {
    // Without a length nothing may follow the head in the same read: there is no
    // way to tell a second message from garbage.
    if (buffered > 0) return Step::kFail;
    m.nState = HTTP_STATE_COMPLETE;
    return Step::kGoOn;
  }
  if (m.nContentLength <= m.nRecvBufSize - m.nParsePos) {
    m.pBody = m.pRecvBuf + m.nParsePos;
    m.nBodyAlloc = 0;
    int take = std::min(buffered, m.nContentLength);
    m.nBodyLen = take;
    m.nParsePos += take;
    if (take == m.nContentLength) m.nState = HTTP_STATE_COMPLETE;
    return Step::kGoOn;
  }
  auto *body = static_cast<char *>(Common_Malloc(m.nContentLength + 1, tag, __LINE__));
  if (body == nullptr) return Step::kFail;
  std::memcpy(body, m.pRecvBuf + m.nParsePos, static_cast<size_t>(buffered));
  body[buffered] = '\0';
  body[m.nContentLength] = '\0';
  m.pBody = body;
  m.nBodyAlloc = 1;
  m.nBodyLen = buffered;
  m.nParsePos = m.nRecvLen;
  return Step::kGoOn;
}

Step ReadHeaderLines(HttpMessage &m, const char *tag, int maxBody) {
  while (m.nState == HTTP_STATE_HEADERS) {
    int cr = 0;
    Step found = FindLineEnd(m, &cr);
    if (found != Step::kGoOn) return found;
    const char *line = m.pRecvBuf + m.nParsePos;
    const char *end = m.pRecvBuf + cr;
    if (line == end) {
      m.nParsePos = cr + 2;
      m.nState = HTTP_STATE_BODY;
      return BeginBody(m, tag);
    }
    const char *colon = FindByte(line, end, ':');
    if (colon == nullptr || colon == line) return Step::kFail;
    // The value begins after the colon and the one space that conventionally
    // follows it; a peer that omits the space loses the first character.
    const char *value = std::min(colon + 2, end);
    int nameLen = static_cast<int>(colon - line);
    int valueLen = static_cast<int>(end - value);
    bool stored = m.nHeaderNum < HTTP_MAX_HEADERS;
    if (stored && !http_detail::AddHeader(m, line, nameLen, value, valueLen, tag)) {
      return Step::kFail;
    }
    // Compare on a terminated copy (the stored one, or a stack copy for a dropped
    // line) so that the buffer is never modified.
    char nameCopy[HTTP_RECV_BUF_SIZE];
    char valueCopy[HTTP_RECV_BUF_SIZE];
    const char *name = nameCopy;
    const char *valueText = valueCopy;
    if (stored) {
      name = m.tHeaders[m.nHeaderNum - 1].szName;
      valueText = m.tHeaders[m.nHeaderNum - 1].szValue;
    } else {
      std::memcpy(nameCopy, line, static_cast<size_t>(nameLen));
      nameCopy[nameLen] = '\0';
      std::memcpy(valueCopy, value, static_cast<size_t>(valueLen));
      valueCopy[valueLen] = '\0';
    }
    if (strcasecmp(name, "Content-Length") == 0) {
      m.nContentLength = http_detail::DecimalValue(valueText);
      if (m.nContentLength > maxBody) return Step::kFail;
    } else if (strcasecmp(name, "Connection") == 0 && strcasecmp(valueText, "keep-alive") == 0) {
      m.nKeepAlive = 1;
    }
    m.nParsePos = cr + 2;
  }
  return Step::kGoOn;
}

// Takes in what the source has and advances the state machine. Result: -1, or 0.
int Advance(HttpMessage &m, Source &src) {
  const char *tag = src.tag;
  if (m.pRecvBuf == nullptr) {
    m.pRecvBuf = static_cast<char *>(Common_Malloc(HTTP_RECV_BUF_SIZE, tag, __LINE__));
    if (m.pRecvBuf == nullptr) return -1;
    m.nRecvBufSize = HTTP_RECV_BUF_ROOM;
    m.nRecvLen = 0;
    m.nParsePos = 0;
    m.pRecvBuf[HTTP_RECV_BUF_ROOM] = '\0';
    m.pRecvBuf[0] = '\0';
  }
  if (m.nState == HTTP_STATE_COMPLETE) StartNextMessage(m, tag);

  if (m.nState == HTTP_STATE_BODY) {
    int got = src.Take(m.pBody + m.nBodyLen, m.nContentLength - m.nBodyLen);
    if (got < 0) return -1;
    m.nBodyLen += got;
    m.pBody[m.nBodyLen] = '\0';
    if (m.nBodyAlloc == 0) {
      m.nRecvLen += got;
      m.nParsePos += got;
    }
    if (m.nBodyLen == m.nContentLength) m.nState = HTTP_STATE_COMPLETE;
    return 0;
  }

  if (m.nRecvLen >= m.nRecvBufSize) {
    if (m.nParsePos == 0) return -1;
    m.nRecvLen -= m.nParsePos;
    std::memmove(m.pRecvBuf, m.pRecvBuf + m.nParsePos, static_cast<size_t>(m.nRecvLen));
    m.nParsePos = 0;
    m.pRecvBuf[m.nRecvLen] = '\0';
  }
  int got = src.Take(m.pRecvBuf + m.nRecvLen, m.nRecvBufSize - m.nRecvLen);
  if (got < 0) return -1;
  m.nRecvLen += got;
  m.pRecvBuf[m.nRecvLen] = '\0';
  // Nothing new (a receive that would block, or an empty feed) still parses what is
  // buffered: it may be a whole pipelined message behind the one just completed.
  if (got == 0 && m.nParsePos >= m.nRecvLen) return 0;

  Step step = Step::kGoOn;
  if (m.nState == HTTP_STATE_START_LINE) step = ReadStartLine(m, tag);
  if (step == Step::kGoOn && m.nState == HTTP_STATE_HEADERS)
    step = ReadHeaderLines(m, tag, src.maxBody);
  return step == Step::kFail ? -1 : 0;
}

}  // namespace

int Common_Http_Recv(int sock, HttpMessage *msg) {
  return Common_Http_RecvLimit(sock, msg, HTTP_MAX_BODY_LEN);
}

int Common_Http_RecvLimit(int sock, HttpMessage *msg, int maxBody) {
  if (msg == nullptr) return -1;
  Source src;
  src.sock = sock;
  src.tag = "Common_Http_Recv";
  src.maxBody = std::min(maxBody, HTTP_MAX_BODY_LEN);
  return Advance(*msg, src);
}

int Common_Http_Parse(const void *data, int length, HttpMessage *msg) {
  return Common_Http_ParseLimit(data, length, msg, HTTP_MAX_BODY_LEN);
}

int Common_Http_ParseLimit(const void *data, int length, HttpMessage *msg, int maxBody) {
  if (data == nullptr) return 0;
  if (msg == nullptr) return -1;
  Source src;
  src.data = static_cast<const unsigned char *>(data);
  src.length = std::max(length, 0);
  src.tag = "Common_Http_Parse";
  src.maxBody = std::min(maxBody, HTTP_MAX_BODY_LEN);
  if (Advance(*msg, src) < 0) return -1;
  return src.taken;
}
