// HTTP Digest values (RFC 2617, section 3.2.2) and the server's nonce and opaque.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "http/internal.h"

std::atomic<std::uint16_t> g_nNonceCount{51795};

namespace {

using http_detail::Md5Stack;

bool IsEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

int Common_Http_DigestHA1(const char *algorithm, const char *userName, const char *realm,
                          const char *password, const char *nonce, const char *cnonce,
                          char out[HTTP_DIGEST_HEX_SIZE]) {
  unsigned char raw[16];
  Md5Stack first;
  first.Add({userName, ":", realm, ":", password}).Finish(raw, out);
  if (algorithm != nullptr && strcasecmp(algorithm, "md5-sess") == 0) {
    // The session key hashes the raw 16 bytes of the first digest, not its hex form.
    Md5Stack session;
    session.Add(raw, 16).Add({":", nonce, ":", cnonce}).Finish(nullptr, out);
  }
  // The raw first digest stands in for the password wherever Digest is checked.
  explicit_bzero(raw, sizeof(raw));
  return 0;
}

int Common_Http_DigestResponse(const char *ha1, const char *nonce, const char *nc,
                               const char *cnonce, const char *qop, const char *method,
                               const char *digestUri, const char *entityDigest,
                               char out[HTTP_DIGEST_HEX_SIZE]) {
  char ha2[HTTP_DIGEST_HEX_SIZE];
  Md5Stack second;
  second.Add({method, ":", digestUri});
  if (qop != nullptr && strcasecmp(qop, "auth-int") == 0) second.Add({":", entityDigest});
  second.Finish(nullptr, ha2);

  Md5Stack response;
  response.Add({ha1, ":", nonce, ":"});
  if (!IsEmpty(qop)) response.Add({nc, ":", cnonce, ":", qop, ":"});
  response.Add(ha2).Finish(nullptr, out);
  return 0;
}

// The nonce's fields (time, counter, random number) are fixed-width hex, so their
// last digits sit at fixed places; the factory password is derived from them.
int Common_Http_MakeNonce(char *out) {
  auto now = static_cast<unsigned int>(std::time(nullptr));
  std::srand(now);
  unsigned short count = g_nNonceCount.fetch_add(1);
  auto random = static_cast<unsigned int>(std::rand());
  std::snprintf(out, HTTP_NONCE_LEN + 1, "%8.8x%4.4hx%8.8x", now, count, random);
  return HTTP_NONCE_LEN;
}

int Common_Http_MakeOpaque(char *out) {
  auto now = static_cast<unsigned int>(std::time(nullptr));
  std::srand(now + static_cast<unsigned int>(std::rand()));
  auto random = static_cast<unsigned int>(std::rand());
  std::snprintf(out, HTTP_OPAQUE_LEN + 1, "%8.8x", random);
  return HTTP_OPAQUE_LEN;
}
