// Helpers shared by the files of the HTTP layer; not part of its interface.
#pragma once

#include <cstring>
#include <initializer_list>

#include "common/md5.h"
#include "http/http.h"

namespace http_detail {

// Releases *slot (when set) and clears it.
void FreeText(char *&slot, const char *tag);
// Replaces *slot with an owned copy of the len bytes at text; false without memory.
bool SetText(char *&slot, const char *text, int len, const char *tag);
// Releases every header entry and sets nHeaderNum to 0.
void ClearHeaders(HttpMessage &msg, const char *tag);
// Appends a copy of the pair while fewer than HTTP_MAX_HEADERS are held (a full
// table drops it silently); false only without memory.
bool AddHeader(HttpMessage &msg, const char *name, int nameLen, const char *value, int valueLen,
               const char *tag);
bool AddHeader(HttpMessage &msg, const char *name, const char *value, const char *tag);

// Decimal value of text read like atoi (leading blanks, optional sign, digits),
// saturated to the int range instead of overflowing.
int DecimalValue(const char *text);

}  // namespace http_detail

namespace http_detail {
// HTTP status for a result code of the message document (Header/Code).
int StatusOfResultCode(int code);
}  // namespace http_detail

namespace http_detail {
// MD5 over a sequence of texts, on the stack: the Digest functions must not fail, so
// they take no heap memory. An absent text counts as empty. The first Digest hash
// is fed the password, and the context keeps the last block's bytes after the digest
// is out, so the context is wiped as soon as the digest is written (and again when
// it goes, should it never be finished); the stack it lies on is reused by whatever
// the thread calls next.
class Md5Stack {
 public:
  Md5Stack() {
    // The RFC 1321 starting state, as Common_Md5_Create sets it.
    ctx_.uCount[0] = ctx_.uCount[1] = 0;
    ctx_.uState[0] = 0x67452301;
    ctx_.uState[1] = 0xefcdab89;
    ctx_.uState[2] = 0x98badcfe;
    ctx_.uState[3] = 0x10325476;
  }
  ~Md5Stack() { explicit_bzero(&ctx_, sizeof(ctx_)); }
  Md5Stack(const Md5Stack &) = delete;
  Md5Stack &operator=(const Md5Stack &) = delete;

  Md5Stack &Add(const void *data, int len) {
    if (data != nullptr && len > 0) Common_Md5_Update(&ctx_, data, len);
    return *this;
  }
  Md5Stack &Add(const char *text) {
    return text == nullptr ? *this : Add(text, static_cast<int>(std::strlen(text)));
  }
  Md5Stack &Add(std::initializer_list<const char *> texts) {
    for (const char *text : texts) Add(text);
    return *this;
  }
  // Writes the digest forms asked for; the context is then all zero bytes.
  void Finish(unsigned char digest[16], char hex[HTTP_DIGEST_HEX_SIZE]) {
    Common_Md5_Final(&ctx_, digest, hex);
    explicit_bzero(&ctx_, sizeof(ctx_));
  }
  const Md5Context &Context() const { return ctx_; }

 private:
  Md5Context ctx_{};
};
}  // namespace http_detail
