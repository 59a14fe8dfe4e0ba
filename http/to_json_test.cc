/*
 * Drives Common_Http_Parse and Common_Http_Http2Json end to end: wire bytes are parsed into a
 * record, mapped to a document, and the document is compared as compact text. A table of cases
 * covers start lines, skipped and grouped headers, Basic and Digest credentials, and JSON versus
 * Base64 bodies. Separate tests cover pipelined bytes after a body, a binary body sent back
 * through Json2Http and Http2String, refused output slots and a fresh record.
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

// Reads the wire bytes in one piece and maps the (complete) message.
std::string Map(const std::string &wire) {
  Message m;
  // The whole message must be taken in one call and left complete, or the document compared below
  // would describe a partial read.
  int took = Common_Http_Parse(wire.data(), static_cast<int>(wire.size()), m.get());
  EXPECT_EQ(took, static_cast<int>(wire.size())) << wire;
  EXPECT_EQ(m.m.nState, HTTP_STATE_COMPLETE) << wire;
  JsonNode *tree = nullptr;
  EXPECT_EQ(Common_Http_Http2Json(m.get(), &tree), 0);
  // The tree is owned here so that it is freed after Compact has printed it, also when an
  // expectation above failed.
  JsonPtr owner(tree);
  return Compact(tree);
}

std::string B64(const std::string &bytes) {
  CommonPtr<char> text(Common_Base64_Encode(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The returned std::string copies the text before CommonPtr releases the encoder's buffer.
  return text.get();
}

struct Case {
  const char *name;
  std::string wire;
  std::string document;
};

std::vector<Case> Cases() {
  const std::string get = "GET /Update HTTP/1.1\r\n";
  const std::string head = R"({"Header":{"Method":"GET","Uri":"/Update","HttpVer":"HTTP/1.1")";
  // The expected texts list members in the order the mapper sets them. Content-Length and
  // Content-Type never appear, and Digest fields follow kDigestKeys order rather than wire order.
  // UserName comes after Digest because MapDigest creates the Digest object before its key loop
  // sets UserName.
  return {
      {"request line and plain header", get + "Host: cam\r\n\r\n", head + R"(,"Host":"cam"}})"},
      {"method word kept as written", "get /x HTTP/1.1\r\n\r\n",
       R"({"Header":{"Method":"get","Uri":"/x","HttpVer":"HTTP/1.1"}})"},
      {"status line keeps the code as text", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       R"({"Header":{"Code":"404","Describe":"Not Found","HttpVer":"HTTP/1.1"}})"},
      {"JSON body; length and type not mapped",
       "POST /Update/Start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
       R"({"TransMode":2,"A":1})",
       R"({"Header":{"Method":"POST","Uri":"/Update/Start","HttpVer":"HTTP/1.1"},)"
       R"("Data":{"TransMode":2,"A":1}})"},
      {"body that is not JSON", "PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       R"({"Header":{"Method":"PUT","Uri":"/u","HttpVer":"HTTP/1.1"},"Data":{"NoJsonData":"YWJj"}})"},
      {"connection and the From group",
       get + "Connection: keep-alive\r\nFrom: a@b\r\nReferer: /r\r\nForwarder: /f\r\n"
             "RedirectUri: /d\r\nOrginUri: /o\r\n\r\n",
       head + R"(,"Connection":"keep-alive","From":{"Email":"a@b","Uri":"/r",)"
              R"("ForwarderUri":"/f","RedirectUri":"/d","OrginUri":"/o"}}})"},
      {"repeated header keeps the last value", get + "X-A: 1\r\nx-a: 2\r\n\r\n",
       head + R"(,"x-a":"2"}})"},
      {"names that are no member path are not mapped",
       get + "X Y: 1\r\nX.Y: 2\r\nQ\": 3\r\nZ[1]: 4\r\nOk_1: 5\r\n\r\n", head + R"(,"Ok_1":"5"}})"},
      {"basic, password with a colon",
       get + "Authorization: Basic " + B64("Admin:pa:ss") + "\r\n\r\n",
       head + R"(,"Auth":{"Method":1,"UserName":"Admin","Password":"pa:ss"}}})"},
      {"basic without colon", get + "Authorization: basic " + B64("Admin") + "\r\n\r\n",
       head + R"(,"Auth":{"Method":1,"UserName":"Admin"}}})"},
      {"basic that is no Base64", get + "Authorization: Basic !!!\r\n\r\n",
       head + R"(,"Auth":{"Method":1,"UserName":""}}})"},
      {"digest as curl writes it",
       get + "Authorization: Digest username=\"Admin\", realm=\"Burn@Update.x\", "
             "nonce=\"0123\", uri=\"/Update/Crypto/Burn\", cnonce=\"cn\", nc=00000001, "
             "qop=auth, response=\"abcd\", opaque=\"op\"\r\n\r\n",
       head + R"(,"Auth":{"Method":2,"Digest":{"Realm":"Burn@Update.x","Nonce":"0123",)"
              R"("Uri":"/Update/Crypto/Burn","Response":"abcd","Opaque":"op","Nc":"00000001",)"
              R"("Cnonce":"cn","Qop":"auth"},"UserName":"Admin"}}})"},
      {"digest with quoted nc and qop, written by our writer",
       get + "Authorization: Digest username=\"u\"nc=\"01\"qop=\"auth-int\"\r\n\r\n",
       head + R"(,"Auth":{"Method":2,"Digest":{"Nc":"01","Qop":"auth-int"},"UserName":"u"}}})"},
      {"digest: the first occurrence wins, so cnonce first is taken as nonce",
       get + "Authorization: Digest cnonce=\"C\", nonce=\"N\"\r\n\r\n",
       head + R"(,"Auth":{"Method":2,"Digest":{"Nonce":"C","Cnonce":"C"}}}})"},
      {"digest: a value without its closing quote is skipped",
       get + "Authorization: Digest nonce=\"N\", realm=\"open\r\n\r\n",
       head + R"(,"Auth":{"Method":2,"Digest":{"Nonce":"N"}}}})"},
      {"other scheme leaves Auth empty", get + "Authorization: Bearer abc\r\n\r\n",
       head + R"(,"Auth":{}}})"},
  };
}

TEST(Http2Json, MapsEachMessageToItsDocument) {
  for (const Case &c : Cases()) {
    EXPECT_EQ(Map(c.wire), c.document) << c.name;
  }
}

TEST(Http2Json, BodyInTheBufferIsReadWithoutThePipelinedBytesBehindIt) {
  // An unterminated string is accepted by the lenient JSON reader, so without its
  // own end the body would run on into the next request.
  const std::string wire =
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\n\"abGET /b HTTP/1.1\r\n\r\n";
  Message m;
  ASSERT_EQ(Common_Http_Parse(wire.data(), static_cast<int>(wire.size()), m.get()),
            static_cast<int>(wire.size()));
  ASSERT_EQ(m.m.nState, HTTP_STATE_COMPLETE);
  JsonNode *tree = nullptr;
  ASSERT_EQ(Common_Http_Http2Json(m.get(), &tree), 0);
  JsonPtr owner(tree);
  // The three body bytes "ab are read alone, and the lenient reader turns them into the string ab
  // rather than an object.
  EXPECT_EQ(Compact(tree),
            R"({"Header":{"Method":"POST","Uri":"/a","HttpVer":"HTTP/1.1"},"Data":"ab"})");
}

TEST(Http2Json, NonJsonBodyRoundTripsThroughTheWriter) {
  // The body holds a zero byte and 0xff, so it is not JSON and must survive as Base64 under
  // Data/NoJsonData.
  const std::string bytes("\x01\xff\x00", 3);
  const std::string wire = "PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + bytes;
  Message in;
  // 41 is the 38-byte head (17 for the request line, 19 for Content-Length, 2 for the blank line)
  // plus the 3 body bytes.
  ASSERT_EQ(Common_Http_Parse(wire.data(), static_cast<int>(wire.size()), in.get()), 41);
  JsonNode *tree = nullptr;
  ASSERT_EQ(Common_Http_Http2Json(in.get(), &tree), 0);
  JsonPtr owner(tree);
  const char *text = nullptr;
  ASSERT_NE(Common_Json_GetAttrValue(tree, -1, "Data/NoJsonData", nullptr, &text, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(std::string(text), B64(bytes));

  Message out;
  // Mapping back through Json2Http gives a record whose serialised form adds a text/plain
  // Content-Type and the Content-Length. The comparison uses len because the body holds a zero
  // byte.
  ASSERT_EQ(Common_Http_Json2Http(tree, out.get()), 0);
  int len = 0;
  const char *serial = Common_Http_Http2String(out.get(), &len);
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(std::string(serial, static_cast<size_t>(len)),
            "PUT /u HTTP/1.1\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 3\r\n\r\n" +
                bytes);
}

TEST(Http2Json, RefusesAnOccupiedSlot) {
  Message m;
  const std::string wire = "GET / HTTP/1.1\r\n\r\n";
  // The parse result is not checked, since only the refusals below matter.
  Common_Http_Parse(wire.data(), static_cast<int>(wire.size()), m.get());
  JsonPtr existing(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  JsonNode *slot = existing.get();
  EXPECT_EQ(Common_Http_Http2Json(m.get(), &slot), -1);
  EXPECT_EQ(slot, existing.get());
  EXPECT_EQ(Common_Http_Http2Json(m.get(), nullptr), -1);
  EXPECT_EQ(Common_Http_Http2Json(nullptr, &slot), -1);
}

TEST(Http2Json, ZeroedRecordGivesEmptyTexts) {
  Message m;
  JsonNode *tree = nullptr;
  // A freshly initialised record is a request with no texts and no body, so Method, Uri and
  // HttpVer come out empty and there is no Data member.
  ASSERT_EQ(Common_Http_Http2Json(m.get(), &tree), 0);
  JsonPtr owner(tree);
  EXPECT_EQ(Compact(tree), R"({"Header":{"Method":"","Uri":"","HttpVer":""}})");
}

}  // namespace
}  // namespace http_test
