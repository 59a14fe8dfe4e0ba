#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "http/http.h"
#include "http/internal.h"

namespace http_test {
namespace {

// The worked example of RFC 2617, section 3.5.
constexpr const char *kUser = "Mufasa";
constexpr const char *kRealm = "testrealm@host.com";
constexpr const char *kPassword = "Circle Of Life";
constexpr const char *kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char *kCnonce = "0a4f113b";
constexpr const char *kNc = "00000001";
constexpr const char *kUri = "/dir/index.html";

// Expected values not given by the RFC were computed with Python's hashlib:
//   md5 = lambda b: hashlib.md5(b).hexdigest()
//   ha1 = md5(b"Mufasa:testrealm@host.com:Circle Of Life")
//   sess = md5(hashlib.md5(b"Mufasa:testrealm@host.com:Circle Of Life").digest()
//              + b":dcd98b7102dd2f0e8b11d0f600bfb0c093:0a4f113b")
//   entity = md5(b'{"A":1}')
//   ha2 = md5(b"POST:/dir/index.html:" + entity.encode())
//   md5(f"{sess}:{nonce}:00000001:0a4f113b:auth-int:{ha2}".encode())
//   md5(f"{sess}:{nonce}:00000001:0a4f113b:AUTH-INT:{ha2}".encode())
//   md5(f"{ha1}:{nonce}:{md5(b'GET:/dir/index.html')}".encode())  # no qop
constexpr const char *kHa1 = "939e7578ed9e3c518a452acee763bce9";
constexpr const char *kSessHa1 = "71f45625a6e5fcdd072ce44e8e101a01";
constexpr const char *kEntity = "e48f86a65190e717e14e9a390990786c";

std::string Ha1(const char *algorithm) {
  char out[HTTP_DIGEST_HEX_SIZE];
  EXPECT_EQ(Common_Http_DigestHA1(algorithm, kUser, kRealm, kPassword, kNonce, kCnonce, out), 0);
  return out;
}

std::string Response(const std::string &ha1, const char *qop, const char *method,
                     const char *entity) {
  char out[HTTP_DIGEST_HEX_SIZE];
  EXPECT_EQ(
      Common_Http_DigestResponse(ha1.c_str(), kNonce, kNc, kCnonce, qop, method, kUri, entity, out),
      0);
  return out;
}

TEST(Digest, ReproducesTheRfc2617Example) {
  EXPECT_EQ(Ha1(""), kHa1);
  EXPECT_EQ(Ha1(nullptr), kHa1);
  EXPECT_EQ(Ha1("MD5"), kHa1);
  EXPECT_EQ(Response(kHa1, "auth", "GET", nullptr), "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, Md5SessHashesTheRawFirstDigestInAnyLetterCase) {
  EXPECT_EQ(Ha1("md5-sess"), kSessHa1);
  EXPECT_EQ(Ha1("MD5-SESS"), kSessHa1);
}

TEST(Digest, QopDecidesWhatTheResponseCovers) {
  // Without qop, nc and cnonce stay out (the RFC 2069 form).
  EXPECT_EQ(Response(kHa1, "", "GET", nullptr), "670fd8c2df070c60b045671b8b24ff02");
  EXPECT_EQ(Response(kHa1, nullptr, "GET", nullptr), "670fd8c2df070c60b045671b8b24ff02");
  // auth-int also covers the entity digest; plain auth ignores it.
  EXPECT_EQ(Response(kSessHa1, "auth-int", "POST", kEntity), "556c37041b8c74f4277c695c8bf25bd3");
  // The qop word is recognised in any case but hashed as written.
  EXPECT_EQ(Response(kSessHa1, "AUTH-INT", "POST", kEntity), "1704d01147a46ae1492a72a07d0c424c");
  EXPECT_EQ(Response(kHa1, "auth", "GET", kEntity), "6629fae49393a05397450978507c4ef1");
}

bool IsLowerHex(const std::string &s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The first Digest hash is fed the password; its context lies on the stack, which
// the thread reuses, so nothing of what was fed may stay in it once the digest is out.
TEST(Digest, ContextHoldsNothingOnceTheDigestIsOut) {
  http_detail::Md5Stack first;
  char hex[HTTP_DIGEST_HEX_SIZE];
  unsigned char raw[16];
  first.Add({kUser, ":", kRealm, ":", kPassword}).Finish(raw, hex);
  EXPECT_EQ(std::string(hex), kHa1);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&first.Context());
  std::size_t standing = 0;
  for (std::size_t i = 0; i < sizeof(Md5Context); ++i) standing += bytes[i] != 0;
  EXPECT_EQ(standing, 0u);
}

TEST(Nonce, CarriesTimeCounterAndRandomInFixedWidthFields) {
  g_nNonceCount = 51795;
  char first[32];
  char second[32];
  std::memset(first, 'x', sizeof first);
  auto before = static_cast<unsigned long>(std::time(nullptr));
  ASSERT_EQ(Common_Http_MakeNonce(first), 20);
  ASSERT_EQ(Common_Http_MakeNonce(second), 20);
  auto after = static_cast<unsigned long>(std::time(nullptr));
  std::string a(first);
  std::string b(second);
  ASSERT_EQ(a.size(), 20u);
  ASSERT_EQ(b.size(), 20u);
  EXPECT_TRUE(IsLowerHex(a)) << a;
  EXPECT_EQ(a.substr(8, 4), "ca53");
  EXPECT_EQ(b.substr(8, 4), "ca54");
  unsigned long stamp = std::stoul(a.substr(0, 8), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(Nonce, CounterWrapsAndKeepsLeadingZeros) {
  g_nNonceCount = 65535;
  char a[21];
  char b[21];
  Common_Http_MakeNonce(a);
  Common_Http_MakeNonce(b);
  EXPECT_EQ(std::string(a).substr(8, 4), "ffff");
  EXPECT_EQ(std::string(b).substr(8, 4), "0000");
  EXPECT_EQ(g_nNonceCount, 1);
}

TEST(Opaque, IsAlwaysEightLowerHexDigits) {
  for (int i = 0; i < 50; ++i) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(Common_Http_MakeOpaque(out), 8);
    std::string s(out);
    EXPECT_EQ(s.size(), 8u);
    EXPECT_TRUE(IsLowerHex(s)) << s;
  }
}

}  // namespace
}  // namespace http_test
