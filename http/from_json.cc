// The message document becomes an HttpMessage ready to be serialised: Header gives
// the start line and the headers, Data the body.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base.h"
#include "http/internal.h"
#include "json/json.h"

namespace {

// Tag passed to every http_detail helper this file calls, so their allocations are attributed to
// this mapping.
constexpr const char *kTag = "Common_Http_Json2Http";

// Headers added here leave the last slot of the table to Content-Length, which a
// peer needs to find the end of the message.
constexpr int kHeadersBeforeLength = HTTP_MAX_HEADERS - 1;

// Result of one lookup in the document: node is null when the path is absent, and Code() turns the
// raw type into the JsonType_ value that MapOtherMembers and MapData switch on.
struct Value {
  JsonNode *node = nullptr;
  int type = -1;
  const char *string = nullptr;
  int integer = 0;
  double dbl = 0;
  int Code() const { return Common_Json_TypeCode(type); }
};

// Looks up path below start and fills every output slot at once, so callers can test node for
// presence and read string, integer or dbl as the value's type allows.
Value Get(JsonNode *start, const char *path) {
  Value v;
  v.node = Common_Json_GetAttrValue(start, -1, path, &v.type, &v.string, &v.integer, &v.dbl);
  return v;
}

// A null text is stored as the empty text, so the slot is set either way; text must be
// zero-terminated because its length comes from strlen.
bool SetText(char *&slot, const char *text) {
  if (text == nullptr) text = "";
  return http_detail::SetText(slot, text, static_cast<int>(std::strlen(text)), kTag);
}

// A full table is not an error: with 63 headers held, the pair is dropped and true is returned.
// This keeps the 64th slot for the Content-Length that Common_Http_Json2Http adds through
// http_detail::AddHeader directly. For example, with 70 members H0 to H69, only H0 to H62 are
// stored.
bool AddHeader(HttpMessage &msg, const char *name, const char *value) {
  if (msg.nHeaderNum >= kHeadersBeforeLength) return true;
  return http_detail::AddHeader(msg, name, value, kTag);
}

// An absent Code changes nothing and succeeds. Otherwise the result code is turned into a status
// (the tests map -8 to 404), and szCode is written from that same status so the two always agree.
// The phrase comes from the status table unless Describe is present; a Describe that is not text
// becomes "Unassigned".
bool MapCode(JsonNode *header, HttpMessage &msg) {
  Value code = Get(header, "Code");
  if (code.node == nullptr) return true;
  msg.nIsResponse = 1;
  int status = http_detail::StatusOfResultCode(code.integer);
  msg.nCode = status;
  std::string digits = std::to_string(status);
  if (!SetText(msg.szCode, digits.c_str())) return false;
  Value describe = Get(header, "Describe");
  const char *phrase = Common_Http_StatusDescribe(status);
  if (describe.node != nullptr)
    phrase = describe.string != nullptr ? describe.string : "Unassigned";
  return SetText(msg.szDescribe, phrase);
}

struct MethodName {
  const char *szDocument;
  const char *szWire;
};
// The index of each entry is stored as nMethod, so the order must stay that of HttpMethod: GET 0,
// PUT 1, POST 2, DELETE 3.
constexpr MethodName kMethodNames[] = {
    {"Get", "GET"}, {"Put", "PUT"}, {"Post", "POST"}, {"Delete", "DELETE"}};

// -1: a method other than the four; 0: mapped; 1: no memory.
int MapRequestLine(JsonNode *header, HttpMessage &msg) {
  // Uri alone already makes the message a request, overriding a response flag set by MapCode.
  Value uri = Get(header, "Uri");
  if (uri.node != nullptr) {
    msg.nIsResponse = 0;
    if (!SetText(msg.szUri, uri.string)) return 1;
  }
  Value method = Get(header, "Method");
  // A request with a Uri but no Method still succeeds and leaves szMethod unset.
  if (method.node == nullptr) return 0;
  msg.nIsResponse = 0;
  // The comparison ignores case, so "post" is written as POST; anything outside the four names
  // returns -1, which fails the whole mapping.
  for (int i = 0; i < 4; ++i) {
    if (Common_StrCaseCmp(method.string, kMethodNames[i].szDocument) == 0) {
      msg.nMethod = i;
      return SetText(msg.szMethod, kMethodNames[i].szWire) ? 0 : 1;
    }
  }
  return -1;
}

// Upper bound on the length of the Digest header value; longer values are cut to exactly this many
// characters.
constexpr int kDigestValueLimit = 1024;

// Both the Auth object and Auth/Method must be present, otherwise nothing is added and the call
// succeeds. Method 1 builds a Basic header, method 2 a Digest header, and any other value adds
// nothing.
bool MapAuth(JsonNode *header, HttpMessage &msg) {
  JsonNode *auth = Common_Json_GetItem(header, -1, "Auth");
  Value method = Get(header, "Auth/Method");
  if (auth == nullptr || method.node == nullptr) return true;
  Value user = Get(auth, "UserName");
  if (method.integer == HTTP_AUTH_BASIC) {
    // Built at the length it needs: credentials are never cut short or overrun.
    std::string credentials = user.string != nullptr ? user.string : "";
    // The credentials are the user name, a colon, then the password. An absent user or password
    // counts as empty, so "Admin" with "pa:ss" encodes the 11 bytes of "Admin:pa:ss".
    credentials += ':';
    Value password = Get(auth, "Password");
    if (password.string != nullptr) credentials += password.string;
    CommonPtr<char> encoded(
        Common_Base64_Encode(credentials.data(), static_cast<int>(credentials.size()), nullptr));
    // The encoder returns null only without memory, which fails the mapping.
    if (!encoded) return false;
    return AddHeader(msg, "Authorization", ("Basic " + std::string(encoded.get())).c_str());
  }
  if (method.integer != HTTP_AUTH_DIGEST) return true;
  struct Part {
    const char *szPath;
    const char *szKey;
  };
  // The table fixes the output order whatever order the document uses. Each present text part is
  // appended as key="value" directly after the previous one, and parts that are absent or not text
  // are skipped.
  static constexpr Part kParts[] = {
      {"UserName", "username"}, {"Digest/Realm", "realm"},       {"Digest/Nonce", "nonce"},
      {"Digest/Uri", "uri"},    {"Digest/Response", "response"}, {"Digest/Opaque", "opaque"},
      {"Digest/Nc", "nc"},      {"Digest/Cnonce", "cnonce"},     {"Digest/Qop", "qop"},
  };
  std::string value = "Digest ";
  for (const Part &part : kParts) {
    Value v = Get(auth, part.szPath);
    if (v.node == nullptr || v.string == nullptr) continue;
    value += part.szKey;
    value += "=\"";
    value += v.string;
    value += '"';
  }
  if (value.size() > kDigestValueLimit) value.resize(kDigestValueLimit);
  return AddHeader(msg, "Authorization", value.c_str());
}

struct FromMember {
  const char *szPath;
  const char *szHeader;
};
// Each From member becomes the header named beside it, and the table order is the header order.
constexpr FromMember kFromMembers[] = {
    {"From/Email", "From"},
    {"From/Uri", "Referer"},
    {"From/ForwarderUri", "Forwarder"},
    {"From/OrginUri", "OrginUri"},
    {"From/RedirectUri", "RedirectUri"},
};

// The group is optional; only members holding text become headers.
bool MapFrom(JsonNode *header, HttpMessage &msg) {
  if (Common_Json_GetItem(header, -1, "From") == nullptr) return true;
  for (const FromMember &from : kFromMembers) {
    Value v = Get(header, from.szPath);
    if (v.string != nullptr && !AddHeader(msg, from.szHeader, v.string)) return false;
  }
  return true;
}

// Members that are mapped elsewhere, or that the writer derives itself, are never copied as
// headers. The check ignores case, so a "Content-Length":99 member is dropped in favour of the
// computed length.
constexpr const char *kNotHeaders[] = {"Uri",    "HttpVer", "Describe",       "Code",
                                       "Method", "Auth",    "Content-Length", "From"};

// Adds the remaining Header members as headers; *hasType tells whether one of them
// was Content-Type (it then replaces the type the body would get).
bool MapOtherMembers(JsonNode *header, HttpMessage &msg, bool *hasType) {
  // Members are visited in document order, so the remaining headers keep that order.
  for (JsonNode *m = Common_Json_GetChild(header); m != nullptr; m = Common_Json_GetNext(m)) {
    const char *name = nullptr;
    Value v;
    Common_Json_GetInfo(m, &name, &v.type, &v.string, &v.integer, &v.dbl);
    if (name == nullptr) continue;
    bool skip = false;
    for (const char *reserved : kNotHeaders) skip = skip || strcasecmp(name, reserved) == 0;
    if (skip) continue;
    // hasType is set from the name alone, before the value's type decides whether a header is
    // written.
    if (strcasecmp(name, "Content-Type") == 0) *hasType = true;
    char number[64];
    const char *text = nullptr;
    // Text is copied as is, integers are printed with %d and doubles with %f (1.5 gives
    // "1.500000"). Objects, arrays, booleans and null produce no header, as the tests show.
    switch (v.Code()) {
      case JsonType_String:
        text = v.string;
        // Only "Close", in any case, clears keep-alive; any other Connection text sets it. Without
        // a Connection member, nKeepAlive keeps its value from initialisation.
        if (text != nullptr && strcasecmp(name, "Connection") == 0) {
          msg.nKeepAlive = strcasecmp(text, "Close") == 0 ? 0 : 1;
        }
        break;
      case JsonType_Int:
        std::snprintf(number, sizeof number, "%d", v.integer);
        text = number;
        break;
      case JsonType_Double:
        std::snprintf(number, sizeof number, "%f", v.dbl);
        text = number;
        break;
      default:
        break;
    }
    if (text != nullptr && !AddHeader(msg, name, text)) return false;
  }
  return true;
}

// Data is optional. A NoJsonData text member is Base64-decoded and sent as plain text, so
// Content-Length counts the decoded bytes, not the Base64 characters. Any other Data, including a
// NoJsonData that is not text, is printed whole as JSON.
bool MapData(JsonNode *tree, HttpMessage &msg, bool hasType) {
  JsonNode *data = Common_Json_GetItem(tree, -1, "Data");
  if (data == nullptr) return true;
  Value raw = Get(tree, "Data/NoJsonData");
  char *body = nullptr;
  int length = 0;
  const char *type = nullptr;
  if (raw.node != nullptr && raw.Code() == JsonType_String && raw.string != nullptr) {
    body = Common_Base64_Decode(raw.string, static_cast<int>(std::strlen(raw.string)), &length);
    type = "text/plain; charset=UTF-8";
  } else {
    body = Common_Json_Print(data, &length);
    type = "application/json; charset=UTF-8";
  }
  // An answer without the body its document holds would be a wrong answer.
  if (body == nullptr) return false;
  // nBodyAlloc 1 makes the record own the body, so Common_Http_Free releases it.
  msg.pBody = body;
  msg.nBodyLen = length;
  msg.nBodyAlloc = 1;
  // A Content-Type member in Header suppresses the automatic type.
  return hasType || AddHeader(msg, "Content-Type", type);
}

}  // namespace

// The order of steps is the order of the output headers: Authorization, then the From group, then
// other members, then Content-Type, then Content-Length. Running MapCode before MapRequestLine
// lets a Uri or Method turn a document that also has a Code into a request.
int Common_Http_Json2Http(JsonNode *tree, HttpMessage *msg) {
  if (tree == nullptr || msg == nullptr) return -1;
  JsonNode *header = Common_Json_GetItem(tree, -1, "Header");
  // A document without Header is refused even when Data is present.
  if (header == nullptr) return -1;
  if (!MapCode(header, *msg)) return -1;
  if (MapRequestLine(header, *msg) != 0) return -1;
  Value version = Get(header, "HttpVer");
  if (version.string != nullptr && !SetText(msg->szHttpVer, version.string)) return -1;
  bool hasType = false;
  if (!MapAuth(header, *msg) || !MapFrom(header, *msg) ||
      !MapOtherMembers(header, *msg, &hasType) || !MapData(tree, *msg, hasType)) {
    return -1;
  }
  // HTTP/1.1 is used only when no HttpVer text set a version.
  if (msg->szHttpVer == nullptr && !SetText(msg->szHttpVer, "HTTP/1.1")) return -1;
  // Content-Length is always written, 0 when there is no body, and it goes straight to
  // http_detail::AddHeader so it takes the slot kept free by the local AddHeader.
  std::string length = std::to_string(msg->nBodyLen);
  if (!http_detail::AddHeader(*msg, "Content-Length", length.c_str(), kTag)) return -1;
  return 0;
}
