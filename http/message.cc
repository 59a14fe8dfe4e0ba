/*
 * Owns the heap texts of an HttpMessage: SetText replaces a slot with a terminated copy, AddHeader
 * appends a name and value to the fixed header table, and Common_Http_Free releases every owned
 * buffer before resetting the record as Common_Http_Init does. FreeText nulls each slot it
 * releases.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "http/internal.h"

namespace http_detail {

void FreeText(char *&slot, const char *tag) {
  Common_Free(slot, tag, __LINE__);
  slot = nullptr;
}

// Frees first, so a failed allocation leaves the slot null; a negative length stores an empty
// string.
bool SetText(char *&slot, const char *text, int len, const char *tag) {
  FreeText(slot, tag);
  if (len < 0) len = 0;
  auto *copy = static_cast<char *>(Common_Malloc(len + 1, tag, __LINE__));
  if (copy == nullptr) return false;
  if (len > 0) std::memcpy(copy, text, static_cast<size_t>(len));
  copy[len] = '\0';
  slot = copy;
  return true;
}

void ClearHeaders(HttpMessage &msg, const char *tag) {
  for (HttpHeader &header : msg.tHeaders) {
    FreeText(header.szName, tag);
    FreeText(header.szValue, tag);
  }
  msg.nHeaderNum = 0;
}

bool AddHeader(HttpMessage &msg, const char *name, int nameLen, const char *value, int valueLen,
               const char *tag) {
  // A full table drops the header but still reports success.
  if (msg.nHeaderNum < 0 || msg.nHeaderNum >= HTTP_MAX_HEADERS) return true;
  HttpHeader &header = msg.tHeaders[msg.nHeaderNum];
  // On failure both texts are freed and the count stays, leaving the slot empty.
  if (!SetText(header.szName, name, nameLen, tag) ||
      !SetText(header.szValue, value, valueLen, tag)) {
    FreeText(header.szName, tag);
    FreeText(header.szValue, tag);
    return false;
  }
  ++msg.nHeaderNum;
  return true;
}

bool AddHeader(HttpMessage &msg, const char *name, const char *value, const char *tag) {
  return AddHeader(msg, name, static_cast<int>(std::strlen(name)), value,
                   static_cast<int>(std::strlen(value)), tag);
}

// Text without leading digits gives 0; out-of-range values clamp, e.g. "99999999999999" gives
// INT_MAX.
int DecimalValue(const char *text) {
  if (text == nullptr) return 0;
  errno = 0;
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace http_detail

int Common_Http_Init(HttpMessage *msg) {
  if (msg != nullptr) *msg = HttpMessage{};
  return 0;
}

int Common_Http_Free(HttpMessage *msg) {
  if (msg == nullptr) return 0;
  using http_detail::FreeText;
  constexpr const char *kTag = "Common_Http_Free";
  FreeText(msg->pRecvBuf, kTag);
  FreeText(msg->szUri, kTag);
  FreeText(msg->szMethod, kTag);
  FreeText(msg->szHttpVer, kTag);
  FreeText(msg->szCode, kTag);
  FreeText(msg->szDescribe, kTag);
  http_detail::ClearHeaders(*msg, kTag);
  // Otherwise pBody points into pRecvBuf, already freed above.
  if (msg->nBodyAlloc == 1) FreeText(msg->pBody, kTag);
  FreeText(msg->pSendBuf, kTag);
  *msg = HttpMessage{};
  return 0;
}
