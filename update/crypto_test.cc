// The factory endpoint: which attempts get "Burn OK" and which a new challenge.
#include <array>

#include "update/test_util.h"

namespace update_test {
namespace {

// The password base as the build sets it, and the factory password for a nonce.
std::string FactoryPassword(const std::string &nonce) {
  // Two hex digits make each byte. Positions 2, 4 and 6 are then overwritten with nonce characters
  // 7, 11 and 19, the same derivation the handler uses.
  const std::string hex = UPDATE_BURN_PASSWORD_BASE_HEX;
  std::string password;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    password += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // The nonce must have at least 20 characters; Send pads it so that these reads stay in range.
  password[2] = nonce[7];
  password[4] = nonce[11];
  password[6] = nonce[19];
  return password;
}

// Common_Md5_Calc fills 16 raw bytes and 32 hex digits plus a terminator; only the hex text is
// returned.
std::string Md5Hex(const std::string &text) {
  unsigned char raw[16];
  char hex[33];
  Common_Md5_Calc(text.data(), static_cast<int>(text.size()), raw, hex);
  return hex;
}

// RFC 2617 with qop "auth".
std::string DigestResponse(const std::string &user, const std::string &realm,
                           const std::string &password, const std::string &method,
                           const std::string &uri, const std::string &nonce, const std::string &nc,
                           const std::string &cnonce) {
  // The method and URI are the attempt's own text. The handler also recomputes with the request's
  // Method and Digest Uri, so changing their case still matches.
  const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

// client_ is bound to server_ with no socket. server_ starts zeroed, with an empty nonce and
// opaque, so any proof before the first challenge fails.
class CryptoTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    client_.pServer = &server_;
    client_.nSock = -1;
  }

  // The defaults make a correct proof against the server's current nonce; each test changes one
  // member to break it.
  struct Attempt {
    std::string user = "Admin";
    std::string realm = "Burn@Update.x";
    std::string nonce;  // empty: the server's current one
    std::string opaque;
    int authMethod = 2;
    std::string method = "Put";
    std::string uri = "/Update/Crypto/Burn";
    std::string password;  // empty: the right one
    bool withAuth = true;
  };

  JsonPtr Send(const Attempt &a) {
    // Before any challenge, the server's nonce and opaque are empty strings here.
    const std::string nonce = a.nonce.empty() ? server_.szNonce : a.nonce;
    const std::string opaque = a.opaque.empty() ? server_.szOpaque : a.opaque;
    // Twenty '0's are appended, so FactoryPassword's reads at 7, 11 and 19 stay in range even for
    // an empty nonce. A 20-character nonce never reaches the padding.
    const std::string password =
        a.password.empty() ? FactoryPassword(nonce + std::string(20, '0')) : a.password;
    // The fixed nc and cnonce are also written into the header, so the handler recomputes from the
    // same values.
    const std::string response =
        DigestResponse(a.user, a.realm, password, a.method, a.uri, nonce, "00000001", "c0ffee");
    std::string header;
    // Without withAuth the request has no Auth object at all, which the handler answers with a
    // challenge.
    if (a.withAuth)
      header = R"("Auth":{"Method":)" + std::to_string(a.authMethod) + R"(,"UserName":")" + a.user +
               R"(","Digest":{"Realm":")" + a.realm + R"(","Nonce":")" + nonce + R"(","Opaque":")" +
               opaque + R"(","Uri":")" + a.uri +
               R"(","Qop":"auth","Nc":"00000001","Cnonce":"c0ffee","Response":")" + response +
               R"("}})";
    JsonPtr request = Request(a.uri, a.method, "", header);
    return Call(request.get(), &client_);
  }

  // The nonce and opaque are compared with server_ after the call, so they must match the renewed
  // values.
  bool IsChallenge(JsonNode *answer) {
    return Code(answer) == 401 && Str(answer, "Header/Describe") == "Unauthorized" &&
           Number(answer, "Header/Auth/Method") == 2 &&
           Str(answer, "Header/Auth/Digest/Realm") == "Burn@Update.x" &&
           Str(answer, "Header/Auth/Digest/Nonce") == server_.szNonce &&
           Str(answer, "Header/Auth/Digest/Opaque") == server_.szOpaque &&
           Str(answer, "Header/Connection") == "Keep-Alive";
  }
  // The whole text must match exactly, so any extra field fails.
  static bool IsBurnOk(JsonNode *answer) {
    return Text(answer) == R"({"Header":{"Code":200,"Describe":"Burn OK"}})";
  }

  // An unauthenticated attempt fetches a challenge.
  void Challenge() {
    Attempt a;
    a.withAuth = false;
    JsonPtr answer = Send(a);
    ASSERT_TRUE(IsChallenge(answer.get())) << Text(answer.get());
  }

  ModuleServer server_{};
  ModuleClient client_{};
};

// The proof is well formed, but the zeroed server has no nonce to match, so it is challenged. The
// new nonce has 20 characters and the opaque 8, stamped with the fixture clock of 100000.
TEST_F(CryptoTest, FirstAttemptAfterStartUpIsChallenged) {
  Attempt a;
  a.nonce = "0123456789abcdef0123";
  a.opaque = "01234567";
  JsonPtr answer = Send(a);
  EXPECT_TRUE(IsChallenge(answer.get())) << Text(answer.get());
  EXPECT_EQ(std::strlen(server_.szNonce), 20u);
  EXPECT_EQ(std::strlen(server_.szOpaque), 8u);
  EXPECT_EQ(server_.nNonceTime, 100000);
}

// The nonce is accepted while now is at most nNonceTime + 29. At +29 it still proves; at +30 it is
// replaced and restamped 100030.
TEST_F(CryptoTest, ProvenAttemptsWithinThirtySeconds) {
  Challenge();
  const std::string nonce = server_.szNonce;
  EXPECT_TRUE(IsBurnOk(Send(Attempt{}).get()));
  // The same nonce proves a second request; the URI in lower case is the same resource.
  Clock() += 29;
  Attempt lower;
  lower.uri = "/update/crypto/burn";
  lower.method = "PUT";
  // The handler compares the URI and method without case, so this lower-case request reaches the
  // Burn path and its proof matches.
  EXPECT_TRUE(IsBurnOk(Send(lower).get()));
  EXPECT_EQ(server_.szNonce, nonce);
  // Thirty seconds after the challenge the nonce is gone.
  Clock() += 1;
  EXPECT_TRUE(IsChallenge(Send(Attempt{}).get()));
  EXPECT_NE(server_.szNonce, nonce);
  EXPECT_EQ(server_.nNonceTime, 100030);
}

// Each case fetches a fresh challenge, then sends one wrong member, which renews the nonce. A
// correct proof for the old nonce then fails, because the nonce must equal the server's current
// one.
TEST_F(CryptoTest, EveryWrongMemberGetsTheSameChallenge) {
  const struct {
    const char *szName;
    Attempt attempt;
  } cases[] = {
      {"user admin",
       [] {
         Attempt a;
         a.user = "admin";
         return a;
       }()},
      {"realm",
       [] {
         Attempt a;
         a.realm = "burn@update.x";
         return a;
       }()},
      {"nonce",
       [] {
         Attempt a;
         a.nonce = "ffffffffffffffffffff";
         return a;
       }()},
      {"opaque",
       [] {
         Attempt a;
         a.opaque = "ffffffff";
         return a;
       }()},
      {"basic",
       [] {
         Attempt a;
         a.authMethod = 1;
         return a;
       }()},
      {"password",
       [] {
         Attempt a;
         a.password = "12345678";
         return a;
       }()},
      {"no auth",
       [] {
         Attempt a;
         a.withAuth = false;
         return a;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szName);
    Challenge();
    const std::string nonce = server_.szNonce;
    JsonPtr answer = Send(c.attempt);
    EXPECT_TRUE(IsChallenge(answer.get())) << Text(answer.get());
    EXPECT_NE(server_.szNonce, nonce);
    // The failed attempt replaced the nonce the right answer was made for.
    Attempt late;
    late.nonce = nonce;
    EXPECT_TRUE(IsChallenge(Send(late).get()));
  }
}

// These requests fall under the crypto prefix but are not a Put to Burn. The handler returns 0
// with no reply and never touches the nonce, which stays empty.
TEST_F(CryptoTest, OtherRequestsUnderCryptoGetNoAnswer) {
  const struct {
    const char *szUri;
    const char *szMethod;
  } cases[] = {{"/Update/Crypto/Burn", "Get"},
               {"/Update/Crypto/Burn", "post"},
               {"/Update/Crypto/Other", "Put"},
               {"/Update/Crypto", "Put"},
               {"/update/cryptography", "Put"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.szUri) + " " + c.szMethod);
    JsonPtr request = Request(c.szUri, c.szMethod);
    int result = -5;
    // result starts at -5 to prove that Call writes the handler's 0.
    EXPECT_EQ(Call(request.get(), &client_, &result), nullptr);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(server_.szNonce[0], '\0');
  // Outside /Update/Crypto the dispatcher answers.
  JsonPtr other = Request("/Update/Crypt", "Put");
  EXPECT_EQ(Code(Call(other.get(), &client_).get()), -1);
}

// A null client, a URI outside the prefix and a missing Uri each return -1 and leave reply
// untouched.
TEST_F(CryptoTest, HandlerDeclinesUdpAndForeignUris) {
  JsonPtr burn = Request("/Update/Crypto/Burn", "Put");
  JsonNode *reply = nullptr;
  EXPECT_EQ(Update_crypto_CallFunctions(nullptr, burn.get(), &reply, nullptr), -1);
  JsonPtr other = Request("/Update/Start", "Put");
  EXPECT_EQ(Update_crypto_CallFunctions(&client_, other.get(), &reply, nullptr), -1);
  JsonPtr noUri = Parse(R"({"Header":{"Method":"Put"}})");
  EXPECT_EQ(Update_crypto_CallFunctions(&client_, noUri.get(), &reply, nullptr), -1);
  EXPECT_EQ(reply, nullptr);
  // Without a reply slot a failed attempt still renews the nonce.
  EXPECT_EQ(Update_crypto_CallFunctions(&client_, burn.get(), nullptr, nullptr), 0);
  EXPECT_EQ(std::strlen(server_.szNonce), 20u);
}

// The request is logged while stdout is captured, yet the password derived for the current nonce
// never appears in the output.
TEST_F(CryptoTest, FactoryPasswordNeverReachesTheOutput) {
  Challenge();
  StdoutCapture out;
  EXPECT_TRUE(IsBurnOk(Send(Attempt{}).get()));
  const std::string text = out.Finish();
  EXPECT_NE(text.find("recv call input:"), std::string::npos);
  EXPECT_EQ(text.find(FactoryPassword(server_.szNonce)), std::string::npos);
}

}  // namespace
}  // namespace update_test
