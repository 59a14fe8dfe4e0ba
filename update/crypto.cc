// The factory endpoint "/Update/Crypto/Burn": HTTP Digest authentication with a
// password derived from the build's password base and the current nonce.
#include <array>
#include <cstring>
#include <mutex>

#include "common/common.h"
#include "http/http.h"
#include "update/internal.h"

#ifndef UPDATE_BURN_PASSWORD_BASE_HEX
#error "UPDATE_BURN_PASSWORD_BASE_HEX (the BurnPasswordBase build setting) is required"
#endif

namespace {

using update_detail::GetNumber;
using update_detail::GetText;

constexpr int kPasswordBaseLength = 8;

constexpr int HexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// The build passes the base as hexadecimal bytes, so that no character of it needs
// escaping on its way through CMake and the compiler's command line.
template <std::size_t N>
constexpr std::array<char, kPasswordBaseLength> DecodeBase(const char (&hex)[N]) {
  static_assert(N == 2 * kPasswordBaseLength + 1, "BurnPasswordBase must be 8 characters");
  std::array<char, kPasswordBaseLength> base{};
  for (int i = 0; i < kPasswordBaseLength; ++i)
    base[i] = static_cast<char>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
  return base;
}

constexpr std::array<char, kPasswordBaseLength> kBurnPasswordBase =
    DecodeBase(UPDATE_BURN_PASSWORD_BASE_HEX);

constexpr char kUserName[] = "Admin";
constexpr char kRealm[] = "Burn@Update.x";
constexpr int kNonceLifeSeconds = 30;

// The nonce state lives in the server record and is shared by every connection.
std::mutex g_digestMutex;

// Compares every byte, so that the time taken tells nothing about where they differ.
bool SameDigest(const char *client, const char *expected) {
  if (client == nullptr || std::strlen(client) != HTTP_DIGEST_HEX_SIZE - 1) return false;
  unsigned char diff = 0;
  for (int i = 0; i < HTTP_DIGEST_HEX_SIZE - 1; ++i)
    diff |= static_cast<unsigned char>(client[i] ^ expected[i]);
  return diff == 0;
}

// The response the client must send for this request under the current nonce. The
// password exists only inside this call.
bool ResponseMatches(JsonNode *request, const char *nonce) {
  char password[kPasswordBaseLength + 1] = {};
  std::memcpy(password, kBurnPasswordBase.data(), kPasswordBaseLength);
  // The last digit of each of the nonce's three fields.
  password[2] = nonce[7];
  password[4] = nonce[11];
  password[6] = nonce[19];

  const char *cnonce = GetText(request, "/Header/Auth/Digest/Cnonce");
  char ha1[HTTP_DIGEST_HEX_SIZE] = {};
  Common_Http_DigestHA1("", kUserName, GetText(request, "/Header/Auth/Digest/Realm"), password,
                        nonce, cnonce, ha1);
  explicit_bzero(password, sizeof(password));

  char expected[HTTP_DIGEST_HEX_SIZE] = {};
  Common_Http_DigestResponse(ha1, nonce, GetText(request, "/Header/Auth/Digest/Nc"), cnonce,
                             GetText(request, "/Header/Auth/Digest/Qop"),
                             GetText(request, "Header/Method"),
                             GetText(request, "/Header/Auth/Digest/Uri"), "", expected);
  explicit_bzero(ha1, sizeof(ha1));
  const bool same = SameDigest(GetText(request, "/Header/Auth/Digest/Response"), expected);
  explicit_bzero(expected, sizeof(expected));
  return same;
}

bool Accepted(JsonNode *request, const ModuleServer &server, std::int64_t now) {
  const bool usable = now <= static_cast<std::int64_t>(server.nNonceTime) + kNonceLifeSeconds - 1 &&
                      server.szNonce[0] != '\0' && server.szOpaque[0] != '\0';
  if (!usable) return false;
  JsonNode *auth = Common_Json_GetItem(request, -1, "/Header/Auth");
  int method = 0;
  if (auth == nullptr || !GetNumber(request, "/Header/Auth/Method", &method) ||
      method != HTTP_AUTH_DIGEST)
    return false;
  if (Common_StrCmp(GetText(request, "/Header/Auth/UserName"), kUserName) != 0) return false;
  const char *realm = GetText(request, "/Header/Auth/Digest/Realm");
  if (realm == nullptr || std::strcmp(realm, kRealm) != 0) return false;
  const char *nonce = GetText(request, "/Header/Auth/Digest/Nonce");
  if (nonce == nullptr || std::strcmp(nonce, server.szNonce) != 0) return false;
  const char *opaque = GetText(request, "/Header/Auth/Digest/Opaque");
  if (opaque == nullptr || std::strcmp(opaque, server.szOpaque) != 0) return false;
  return ResponseMatches(request, server.szNonce);
}

JsonNode *SuccessAnswer() {
  JsonPtr answer(update_detail::NewAnswer(false));
  if (!answer) return nullptr;
  update_detail::PutNumber(answer.get(), "Header/Code", 200);
  update_detail::PutText(answer.get(), "Header/Describe", "Burn OK");
  return answer.release();
}

JsonNode *ChallengeAnswer(const ModuleServer &server) {
  JsonPtr answer(update_detail::NewAnswer(false));
  if (!answer) return nullptr;
  JsonNode *tree = answer.get();
  update_detail::PutNumber(tree, "Header/Code", 401);
  update_detail::PutText(tree, "Header/Describe", "Unauthorized");
  Common_Json_SetAttrValue(tree, -1, "Header/Auth", JsonType_Object, nullptr, 0, 0);
  update_detail::PutNumber(tree, "Header/Auth/Method", HTTP_AUTH_DIGEST);
  Common_Json_SetAttrValue(tree, -1, "Header/Auth/Digest", JsonType_Object, nullptr, 0, 0);
  update_detail::PutText(tree, "Header/Auth/Digest/Realm", kRealm);
  update_detail::PutText(tree, "Header/Auth/Digest/Nonce", server.szNonce);
  update_detail::PutText(tree, "Header/Auth/Digest/Opaque", server.szOpaque);
  update_detail::PutText(tree, "Header/Connection", "Keep-Alive");
  return answer.release();
}

}  // namespace

int Update_crypto_CallFunctions(ModuleClient *client, JsonNode *request, JsonNode **reply,
                                void * /*userData*/) {
  // The factory tool talks over a TCP connection only.
  if (client == nullptr) return -1;
  const char *uri = GetText(request, "Header/Uri");
  if (uri == nullptr ||
      Common_StrnCaseCmp(uri, kUriCrypto, static_cast<int>(sizeof(kUriCrypto) - 1)) != 0)
    return -1;
  if (Common_StrCaseCmp(uri, kUriCryptoBurn) != 0 ||
      Common_StrCaseCmp(GetText(request, "Header/Method"), "Put") != 0 ||
      client->pServer == nullptr)
    return 0;

  ModuleServer &server = *client->pServer;
  std::lock_guard<std::mutex> guard(g_digestMutex);
  const std::int64_t now = update_detail::MonotonicSeconds();
  if (Accepted(request, server, now)) {
    // The nonce stays: it may authenticate further requests until it expires.
    if (reply != nullptr) *reply = SuccessAnswer();
    return 0;
  }
  Common_Http_MakeNonce(server.szNonce);
  Common_Http_MakeOpaque(server.szOpaque);
  server.nNonceTime = static_cast<int>(now);
  if (reply != nullptr) *reply = ChallengeAnswer(server);
  return 0;
}
