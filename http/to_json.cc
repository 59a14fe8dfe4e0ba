// A message that was read becomes the message document: start line and headers
// under Header, the body under Data (or its Base64 text under Data/NoJsonData when
// it is not JSON).
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/base.h"
#include "http/internal.h"
#include "json/json.h"

namespace {

constexpr int kString = JsonType_String;
constexpr int kObject = JsonType_Object;

// Member set failures only leave the member out: the document is still worth
// handing to the handler, which treats a missing member as absent input.
void SetString(JsonNode *node, const char *path, const char *value) {
  Common_Json_SetAttrValue(node, -1, path, kString, value != nullptr ? value : "", 0, 0);
}

void SetString(JsonNode *node, const char *path, std::string_view value) {
  std::string copy(value);
  SetString(node, path, copy.c_str());
}

JsonNode *SetObject(JsonNode *node, const char *path) {
  return Common_Json_SetAttrValue(node, -1, path, kObject, nullptr, 0, 0);
}

bool StartsWithNoCase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void MapBasic(JsonNode *auth, const char *encoded) {
  Common_Json_SetAttrValue(auth, -1, "Method", JsonType_Int, nullptr, HTTP_AUTH_BASIC, 0);
  int length = 0;
  CommonPtr<char> decoded(
      Common_Base64_Decode(encoded, static_cast<int>(std::strlen(encoded)), &length));
  if (!decoded) return;
  // Only the first colon splits: a password may hold colons of its own.
  std::string_view credentials(decoded.get());
  size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) {
    SetString(auth, "UserName", credentials);
    return;
  }
  SetString(auth, "UserName", credentials.substr(0, colon));
  SetString(auth, "Password", credentials.substr(colon + 1));
}

struct DigestKey {
  const char *szKey;   // as searched for, exact case
  const char *szPath;  // below Header/Auth
  bool bMayBeBare;     // nc and qop are often written without quotes
};
constexpr DigestKey kDigestKeys[] = {
    {"username=\"", "UserName", false},
    {"realm=\"", "Digest/Realm", false},
    {"nonce=\"", "Digest/Nonce", false},
    {"uri=\"", "Digest/Uri", false},
    {"response=\"", "Digest/Response", false},
    {"opaque=\"", "Digest/Opaque", false},
    {"nc=", "Digest/Nc", true},
    {"cnonce=\"", "Digest/Cnonce", false},
    {"qop=", "Digest/Qop", true},
};

// Each key is found by plain search (first occurrence anywhere), so a key can match
// inside another one: "nonce=\"" inside "cnonce=\"". Peers put nonce first.
void MapDigest(JsonNode *auth, std::string_view value) {
  Common_Json_SetAttrValue(auth, -1, "Method", JsonType_Int, nullptr, HTTP_AUTH_DIGEST, 0);
  if (SetObject(auth, "Digest") == nullptr) return;
  for (const DigestKey &key : kDigestKeys) {
    size_t at = value.find(key.szKey);
    if (at == std::string_view::npos) continue;
    size_t begin = at + std::strlen(key.szKey);
    size_t end = 0;
    if (!key.bMayBeBare || (begin < value.size() && value[begin] == '"')) {
      if (key.bMayBeBare) ++begin;
      end = value.find('"', begin);
      if (end == std::string_view::npos) continue;
    } else {
      end = value.find(',', begin);
      if (end == std::string_view::npos) end = value.size();
    }
    SetString(auth, key.szPath, value.substr(begin, end - begin));
  }
}

void MapAuthorization(JsonNode *header, const char *value) {
  JsonNode *auth = SetObject(header, "Auth");
  if (auth == nullptr) return;
  if (StartsWithNoCase(value, "Basic ")) {
    MapBasic(auth, value + 6);
  } else if (StartsWithNoCase(value, "Digest ")) {
    MapDigest(auth, value);
  }
}

struct FromHeader {
  const char *szHeader;
  const char *szMember;
};
constexpr FromHeader kFromHeaders[] = {
    {"From", "Email"},
    {"Referer", "Uri"},
    {"Forwarder", "ForwarderUri"},
    {"RedirectUri", "RedirectUri"},
    {"OrginUri", "OrginUri"},
};

void MapHeader(JsonNode *header, const HttpHeader &line) {
  const char *name = line.szName;
  const char *value = line.szValue != nullptr ? line.szValue : "";
  if (name == nullptr) return;
  if (strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Content-Type") == 0) return;
  if (strcasecmp(name, "Connection") == 0) {
    SetString(header, "Connection", value);
    return;
  }
  for (const FromHeader &from : kFromHeaders) {
    if (strcasecmp(name, from.szHeader) != 0) continue;
    JsonNode *group = Common_Json_GetItem(header, -1, "From");
    if (group == nullptr || Common_Json_TypeCode(group->type) != JsonType_Object) {
      group = SetObject(header, "From");
    }
    if (group != nullptr) SetString(group, from.szMember, value);
    return;
  }
  if (strcasecmp(name, "Authorization") == 0) {
    MapAuthorization(header, value);
    return;
  }
  // The header name is taken as a member path; a name that is no valid path (one
  // with a space, a quote, a bracket ...) is simply not mapped.
  SetString(header, name, value);
}

void MapBody(JsonNode *root, const HttpMessage &msg) {
  // A body inside the read buffer is followed by whatever came after it (the start
  // of a pipelined message), so it is terminated on a copy before it is parsed.
  CommonPtr<char> copy;
  const char *text = msg.pBody;
  if (msg.nBodyLen >= 0 && msg.pBody[msg.nBodyLen] != '\0') {
    copy.reset(Common_Strndup(msg.pBody, msg.nBodyLen, __func__, __LINE__));
    if (!copy) return;
    text = copy.get();
  }
  JsonNode *data = Common_Json_Parse(text, nullptr, nullptr);
  if (data != nullptr) {
    if (Common_Json_AddItem(root, -1, "Data", data) != 0) Common_Json_Delete(data);
    return;
  }
  CommonPtr<char> encoded(Common_Base64_Encode(msg.pBody, msg.nBodyLen, nullptr));
  if (!encoded) return;
  JsonNode *holder = SetObject(root, "Data");
  if (holder != nullptr) SetString(holder, "NoJsonData", encoded.get());
}

}  // namespace

int Common_Http_Http2Json(const HttpMessage *msg, JsonNode **tree) {
  if (msg == nullptr || tree == nullptr || *tree != nullptr) return -1;
  JsonPtr root(Common_Json_New(nullptr, kObject, nullptr, 0, 0));
  if (!root) return -1;
  JsonNode *header = SetObject(root.get(), "Header");
  if (header == nullptr) return -1;
  if (msg->nIsResponse == 0) {
    SetString(header, "Method", msg->szMethod);
    SetString(header, "Uri", msg->szUri);
  } else {
    SetString(header, "Code", msg->szCode);
    SetString(header, "Describe", msg->szDescribe);
  }
  SetString(header, "HttpVer", msg->szHttpVer);
  for (int i = 0; i < msg->nHeaderNum && i < HTTP_MAX_HEADERS; ++i) {
    MapHeader(header, msg->tHeaders[i]);
  }
  if (msg->pBody != nullptr) MapBody(root.get(), *msg);
  *tree = root.release();
  return 0;
}
