/*
 * Checks Common_Http_Json2Http by parsing a document text, mapping it into a fresh Message and
 * serialising it with Common_Http_Http2String, then comparing the exact bytes; a few tests inspect
 * the header table or read the message back instead. Expected JSON bodies are produced by
 * Formatted, so they match the printer the mapping itself uses. The cases cover status lines,
 * request lines and refusals, how header members are typed, keep-alive, Basic and Digest
 * authorisation, the From group, plain-text bodies, the 64-header limit, and line breaks inside
 * texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base.h"
#include "http/http.h"
#include "http/test_util.h"
#include "json/json.h"

namespace http_test {
namespace {

// A parse failure is reported but the null document is still returned, so the mapping then refuses
// it and Write yields "<fail>".
JsonPtr Doc(const std::string &text) {
  JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  EXPECT_NE(doc, nullptr) << text;
  return doc;
}

// The serialised message of a document, or "<fail>" when the mapping refuses it.
std::string Write(const std::string &document, int *keepAlive = nullptr) {
  JsonPtr doc = Doc(document);
  Message m;
  if (Common_Http_Json2Http(doc.get(), m.get()) != 0) return "<fail>";
  if (keepAlive != nullptr) *keepAlive = m.m.nKeepAlive;
  int len = -1;
  const char *text = Common_Http_Http2String(m.get(), &len);
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "<null>";
  EXPECT_EQ(len, m.m.nSendLen);
  EXPECT_LE(len, m.m.nSendBufSize);
  return std::string(text, static_cast<size_t>(len));
}

// The expected body is printed by Common_Json_Print, which the mapping also uses, so its size is
// the expected Content-Length.
std::string Formatted(const std::string &json) {
  JsonPtr doc = Doc(json);
  JsonText text(Common_Json_Print(doc.get(), nullptr));
  return text.get();
}

TEST(Json2Http, HandlerAnswerWithJsonData) {
  std::string body = Formatted(R"({"A":1})");
  EXPECT_EQ(Write(R"({"Header":{"Code":0},"Data":{"A":1}})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Each fragment is the whole Header with no Data, so every expected message ends with
// "Content-Length: 0" and an empty line. The cases pin the result-code table: 425 and 999 become
// 400, while 401 and 551 pass through with their table phrases.
TEST(Json2Http, ResultCodesBecomeStatuses) {
  struct Case {
    std::string header;
    std::string statusLine;
  };
  const Case cases[] = {
      {R"("Code":0)", "HTTP/1.1 200 OK"},
      {R"("Code":-1)", "HTTP/1.1 400 Bad Request"},
      {R"("Code":-2)", "HTTP/1.1 500 Internal Server Error"},
      {R"("Code":-3)", "HTTP/1.1 408 Request Time-out"},
      {R"("Code":-4)", "HTTP/1.1 102 Processing"},
      {R"("Code":-5)", "HTTP/1.1 503 Service Unavailable"},
      {R"("Code":-6)", "HTTP/1.1 400 Bad Request"},
      {R"("Code":-7)", "HTTP/1.1 403 Forbidden"},
      {R"("Code":-8)", "HTTP/1.1 404 Not Found"},
      {R"("Code":-9)", "HTTP/1.1 404 Not Found"},
      {R"("Code":-17)", "HTTP/1.1 206 Partial Content"},
      {R"("Code":-103)", "HTTP/1.1 400 Bad Request"},
      {R"("Code":999)", "HTTP/1.1 400 Bad Request"},
      {R"("Code":425)", "HTTP/1.1 400 Bad Request"},
      {R"("Code":401)", "HTTP/1.1 401 Unauthorized"},
      {R"("Code":551)", "HTTP/1.1 551 Option not supported"},
      {R"("Code":404,"Describe":"No such job")", "HTTP/1.1 404 No such job"},
      {R"("Code":200,"Describe":7)", "HTTP/1.1 200 Unassigned"},
      // A document read from a response holds the code as text, which counts as 0.
      {R"("Code":"404","Describe":"Not Found")", "HTTP/1.1 200 Not Found"},
      {R"("Code":0,"HttpVer":"HTTP/1.0")", "HTTP/1.0 200 OK"},
  };
  // Each fragment is wrapped as the only content of the Header object.
  for (const Case &c : cases) {
    EXPECT_EQ(Write(R"({"Header":{)" + c.header + "}}"),
              c.statusLine + "\r\nContent-Length: 0\r\n\r\n")
        << c.header;
  }
}

// Refusals all return -1: an unknown method word, a Method that is not text, a document without
// Header, and a null tree or record.
TEST(Json2Http, RequestLinesAndTheirRefusals) {
  EXPECT_EQ(Write(R"({"Header":{"Method":"post","Uri":"/Update/Start"}})"),
            "POST /Update/Start HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Write(R"({"Header":{"Method":"Delete","Uri":"/Update/Updating/1"}})"),
            "DELETE /Update/Updating/1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // Code with Uri or Method: the request wins.
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"Method":"GET","Uri":"/a"}})"),
            "GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Write(R"({"Header":{"Method":"PATCH","Uri":"/a"}})"), "<fail>");
  EXPECT_EQ(Write(R"({"Header":{"Method":3,"Uri":"/a"}})"), "<fail>");
  EXPECT_EQ(Write(R"({"Data":{}})"), "<fail>");
  // Called directly because Write always passes a parsed document and a real record.
  Message m;
  EXPECT_EQ(Common_Http_Json2Http(nullptr, m.get()), -1);
  JsonPtr doc = Doc(R"({"Header":{}})");
  EXPECT_EQ(Common_Http_Json2Http(doc.get(), nullptr), -1);
}

// Object, array, boolean and null members vanish, the double is printed with six decimals, and the
// Content-Length member is replaced by the computed 0.
TEST(Json2Http, OtherHeaderMembersByType) {
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"SendType":"Broadcast","Retry":3,"Ratio":1.5,)"
                  R"("Obj":{},"Arr":[1],"T":true,"N":null,"Content-Length":99}})"),
            "HTTP/1.1 200 OK\r\nSendType: Broadcast\r\nRetry: 3\r\nRatio: 1.500000\r\n"
            "Content-Length: 0\r\n\r\n");
}

// The last case has no Connection member and expects 0, the value of a freshly initialised record.
// Lower-case "close" still gives 0 because the comparison ignores case.
TEST(Json2Http, ConnectionMemberDecidesKeepAlive) {
  struct Case {
    const char *connection;
    int keepAlive;
  };
  const Case cases[] = {{R"(,"Connection":"close")", 0},
                        {R"(,"Connection":"Keep-Alive")", 1},
                        {R"(,"Connection":"anything")", 1},
                        {"", 0}};
  for (const Case &c : cases) {
    int keepAlive = -1;
    // Only the keep-alive flag is checked; the serialised text is discarded.
    Write(std::string(R"({"Header":{"Code":0)") + c.connection + "}}", &keepAlive);
    EXPECT_EQ(keepAlive, c.keepAlive) << c.connection;
  }
}

// The expected Basic value is built with the same encoder over "Admin:pa:ss" (11 bytes), so the
// test checks how the credentials are assembled, not the Base64 itself.
TEST(Json2Http, AuthorizationBasicAndDigest) {
  CommonPtr<char> b64(Common_Base64_Encode("Admin:pa:ss", 11, nullptr));
  EXPECT_EQ(Write(R"({"Header":{"Method":"GET","Uri":"/","Auth":{"Method":1,"UserName":"Admin",)"
                  R"("Password":"pa:ss"}}})"),
            "GET / HTTP/1.1\r\nAuthorization: Basic " + std::string(b64.get()) +
                "\r\nContent-Length: 0\r\n\r\n");
  // The Digest parts are written back to back, in a fixed order.
  EXPECT_EQ(Write(R"({"Header":{"Code":401,"Describe":"Unauthorized","Auth":{"Method":2,)"
                  R"("Digest":{"Opaque":"op","Realm":"Burn@Update.x","Nonce":"n1"}},)"
                  R"("Connection":"Keep-Alive"}})"),
            "HTTP/1.1 401 Unauthorized\r\n"
            "Authorization: Digest realm=\"Burn@Update.x\"nonce=\"n1\"opaque=\"op\"\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
  // Auth method 3 and an Auth without Method both produce no Authorization header.
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"Auth":{"Method":3,"UserName":"x"}}})"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"Auth":{"UserName":"x"}}})"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// A 700-character password plus two 300-character headers makes the head longer than
// HTTP_SEND_HEAD_ROOM, so the writer must use a larger buffer. The message is then parsed back and
// mapped to a document to show that the password arrived whole.
TEST(Json2Http, LongCredentialsAreWrittenWholeInALargerBuffer) {
  const std::string password(700, 'p');
  const std::string filler(300, 'f');
  JsonPtr doc = Doc(R"({"Header":{"Method":"GET","Uri":"/","Auth":{"Method":1,"UserName":"Admin",)"
                    R"("Password":")" +
                    password + R"("},"X-A":")" + filler + R"(","X-B":")" + filler + R"("}})");
  Message m;
  ASSERT_EQ(Common_Http_Json2Http(doc.get(), m.get()), 0);
  int len = 0;
  const char *text = Common_Http_Http2String(m.get(), &len);
  ASSERT_NE(text, nullptr);
  EXPECT_GT(len, HTTP_SEND_HEAD_ROOM);
  // Read it back: the credentials survive whole.
  Message back;
  // Each Parse call must take at least one byte, which the assertion enforces, so the loop cannot
  // spin; it stops at a complete message.
  for (int at = 0; at < len && back.m.nState != HTTP_STATE_COMPLETE;) {
    int took = Common_Http_Parse(text + at, len - at, back.get());
    ASSERT_GT(took, 0);
    at += took;
  }
  ASSERT_EQ(back.m.nState, HTTP_STATE_COMPLETE);
  JsonNode *tree = nullptr;
  ASSERT_EQ(Common_Http_Http2Json(back.get(), &tree), 0);
  JsonPtr owner(tree);
  const char *read = nullptr;
  Common_Json_GetAttrValue(tree, -1, "Header/Auth/Password", nullptr, &read, nullptr, nullptr);
  EXPECT_EQ(std::string(read != nullptr ? read : ""), password);
}

// The 2000-character user name makes the Digest value far longer than 1024 characters, so it is
// cut to exactly 1024. Only Authorization and Content-Length are in the table.
TEST(Json2Http, DigestValueIsCutAt1024Characters) {
  JsonPtr doc = Doc(R"({"Header":{"Code":0,"Auth":{"Method":2,"UserName":")" +
                    std::string(2000, 'u') + R"("}}})");
  Message m;
  ASSERT_EQ(Common_Http_Json2Http(doc.get(), m.get()), 0);
  ASSERT_EQ(m.m.nHeaderNum, 2);
  EXPECT_STREQ(m.m.tHeaders[0].szName, "Authorization");
  EXPECT_EQ(std::string(m.m.tHeaders[0].szValue).size(), 1024u);
}

// The members are given in reverse order but come out in the mapping's fixed order, with Uri
// written as Referer.
TEST(Json2Http, FromGroupInItsFixedOrder) {
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"From":{"RedirectUri":"/d","OrginUri":"/o",)"
                  R"("ForwarderUri":"/f","Uri":"/r","Email":"a@b"}}})"),
            "HTTP/1.1 200 OK\r\nFrom: a@b\r\nReferer: /r\r\nForwarder: /f\r\nOrginUri: /o\r\n"
            "RedirectUri: /d\r\nContent-Length: 0\r\n\r\n");
}

TEST(Json2Http, NoJsonDataIsSentAsPlainText) {
  EXPECT_EQ(Write(R"({"Header":{"Code":0},"Data":{"NoJsonData":"YWJj"}})"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 3\r\n\r\nabc");
}

// The member's value is used and no automatic Content-Type line is added.
TEST(Json2Http, ContentTypeMemberReplacesTheAutomaticOne) {
  std::string body = Formatted("[1]");
  EXPECT_EQ(Write(R"({"Header":{"Code":0,"Content-Type":"application/x-test"},"Data":[1]})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-test\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Code plus 70 members: H0 to H62 fill slots 0 to 62 and H63 to H69 are dropped, so slot 63 holds
// Content-Length with the body's length.
TEST(Json2Http, SixtyFourHeadersAtMostAndContentLengthAlwaysAmongThem) {
  std::string header = R"({"Header":{"Code":0)";
  for (int i = 0; i < 70; ++i) header += ",\"H" + std::to_string(i) + "\":\"v\"";
  JsonPtr doc = Doc(header + R"(},"Data":{"A":1}})");
  Message m;
  ASSERT_EQ(Common_Http_Json2Http(doc.get(), m.get()), 0);
  ASSERT_EQ(m.m.nHeaderNum, HTTP_MAX_HEADERS);
  EXPECT_STREQ(m.m.tHeaders[62].szName, "H62");
  EXPECT_STREQ(m.m.tHeaders[63].szName, "Content-Length");
  EXPECT_EQ(std::stoi(m.m.tHeaders[63].szValue), m.m.nBodyLen);
}

// The expected bytes show every CR and LF, in the phrase, the header name and the value, turned
// into a space, so no text can end a line early and begin a new header.
TEST(Json2Http, LineBreaksInDocumentTextsCannotStartAHeader) {
  EXPECT_EQ(Write(R"({"Header":{"Code":404,"Describe":"x\r\nSet-Cookie: a=b","X\nY":"1\r\n"}})"),
            "HTTP/1.1 404 x  Set-Cookie: a=b\r\nX Y: 1  \r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http_test
