// The HTTP reader fed in pieces of fuzzer-chosen sizes, each completed message
// mapped to its document, the document mapped back and serialised, and the text
// read again; Digest fields found on the way go through the Digest computations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/http.h"
#include "json/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecord(const HttpMessage &m) {
  if (m.pRecvBuf == nullptr) return;
  Check(0 <= m.nParsePos && m.nParsePos <= m.nRecvLen && m.nRecvLen <= m.nRecvBufSize);
  Check(m.nRecvBufSize == HTTP_RECV_BUF_ROOM);
  Check(m.pRecvBuf[m.nRecvLen] == '\0');
  Check(0 <= m.nHeaderNum && m.nHeaderNum <= HTTP_MAX_HEADERS);
  Check(m.nState >= HTTP_STATE_START_LINE && m.nState <= HTTP_STATE_COMPLETE);
  if (m.pBody != nullptr) Check(0 <= m.nBodyLen && m.nBodyLen <= m.nContentLength);
  if (m.pBody != nullptr && m.nBodyAlloc == 0) {
    Check(m.pBody >= m.pRecvBuf && m.pBody + m.nContentLength <= m.pRecvBuf + m.nRecvBufSize);
  }
}

const char *Text(JsonNode *doc, const char *path) {
  const char *s = nullptr;
  Common_Json_GetAttrValue(doc, -1, path, nullptr, &s, nullptr, nullptr);
  return s;
}

void Digest(JsonNode *doc) {
  if (Common_Json_GetItem(doc, -1, "Header/Auth/Digest") == nullptr) return;
  char ha1[HTTP_DIGEST_HEX_SIZE];
  char response[HTTP_DIGEST_HEX_SIZE];
  Common_Http_DigestHA1(Text(doc, "Header/Auth/Digest/Qop"), Text(doc, "Header/Auth/UserName"),
                        Text(doc, "Header/Auth/Digest/Realm"), "password",
                        Text(doc, "Header/Auth/Digest/Nonce"),
                        Text(doc, "Header/Auth/Digest/Cnonce"), ha1);
  Common_Http_DigestResponse(
      ha1, Text(doc, "Header/Auth/Digest/Nonce"), Text(doc, "Header/Auth/Digest/Nc"),
      Text(doc, "Header/Auth/Digest/Cnonce"), Text(doc, "Header/Auth/Digest/Qop"),
      Text(doc, "Header/Method"), Text(doc, "Header/Auth/Digest/Uri"), ha1, response);
  Check(response[32] == '\0');
}

// Maps a completed message to its document and back to text, then reads that text.
void RoundTrip(const HttpMessage &m) {
  JsonNode *doc = nullptr;
  Check(Common_Http_Http2Json(&m, &doc) == 0 && doc != nullptr);
  Digest(doc);
  HttpMessage out;
  Common_Http_Init(&out);
  if (Common_Http_Json2Http(doc, &out) == 0) {
    int len = -1;
    char *text = Common_Http_Http2String(&out, &len);
    if (text != nullptr) {
      Check(len == out.nSendLen && len <= out.nSendBufSize && text[len] == '\0');
      HttpMessage again;
      Common_Http_Init(&again);
      for (int at = 0; at < len && again.nState != HTTP_STATE_COMPLETE;) {
        int took = Common_Http_Parse(text + at, len - at, &again);
        if (took <= 0) break;
        at += took;
        CheckRecord(again);
      }
      Common_Http_Free(&again);
    }
  }
  Common_Http_Free(&out);
  Common_Json_Delete(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first four bytes choose the sizes of the pieces, in turn.
  uint8_t sizes[4] = {1, 7, 200, 255};
  for (size_t i = 0; i < 4 && i < size; ++i) sizes[i] = data[i];
  size_t skip = size < 4 ? size : 4;
  data += skip;
  size -= skip;

  HttpMessage m;
  Common_Http_Init(&m);
  size_t at = 0;
  int turn = 0;
  int idle = 0;
  while (idle < 2) {
    uint8_t s = sizes[turn++ % 4];
    size_t piece = s < 128 ? (s % 16) + 1 : (static_cast<size_t>(s) - 127) * 16;
    size_t n = size - at < piece ? size - at : piece;
    // An empty piece still lets the reader parse a pipelined message it holds.
    int took = Common_Http_Parse(data + at, static_cast<int>(n), &m);
    if (took < 0) break;
    CheckRecord(m);
    Check(static_cast<size_t>(took) <= n);
    at += static_cast<size_t>(took);
    if (m.nState == HTTP_STATE_COMPLETE) {
      RoundTrip(m);
      idle = 0;
      continue;
    }
    idle = took == 0 ? idle + 1 : 0;
  }
  // Whatever was read of an unfinished message is mapped too (the UDP server does).
  if (m.pRecvBuf != nullptr && m.nState != HTTP_STATE_COMPLETE) {
    JsonNode *doc = nullptr;
    if (Common_Http_Http2Json(&m, &doc) == 0) Common_Json_Delete(doc);
  }
  Common_Http_Free(&m);
  return 0;
}
