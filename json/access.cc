// Typed getters and putters over the path layer.
#include <string>

#include "json/json.h"

namespace {

// The node's type code and values, or false when there is no node at path.
struct Found {
  int type = -1;
  const char *text = nullptr;
  int integer = 0;
  double dbl = 0;
};

// False for a null start or a path the path layer does not find, and each getter then leaves its
// output untouched.
bool Find(JsonNode *start, const char *path, Found *found) {
  return start != nullptr && Common_Json_GetAttrValue(start, -1, path, &found->type, &found->text,
                                                      &found->integer, &found->dbl) != nullptr;
}

}  // namespace

// Succeeds only for a string node with a non-null text, and *out then points at the text the path
// layer returned.
bool JsonGetText(JsonNode *start, const char *path, const char **out) {
  Found f;
  if (!Find(start, path, &f) || Common_Json_TypeCode(f.type) != JsonType_String ||
      f.text == nullptr)
    return false;
  *out = f.text;
  return true;
}

// Copies the text into the caller's string.
bool JsonGetText(JsonNode *start, const char *path, std::string *out) {
  const char *text = nullptr;
  if (!JsonGetText(start, path, &text)) return false;
  *out = text;
  return true;
}

// Only an integer node counts, so a double node such as 2.0 is refused here, unlike in
// JsonGetNumber.
bool JsonGetInt(JsonNode *start, const char *path, int *out) {
  Found f;
  if (!Find(start, path, &f) || Common_Json_TypeCode(f.type) != JsonType_Int) return false;
  *out = f.integer;
  return true;
}

// Doubles within the int range are cut toward zero by the cast: 2.9 gives 2, -2.9 gives -2, and
// 3e9 is refused.
bool JsonGetNumber(JsonNode *start, const char *path, int *out) {
  Found f;
  if (!Find(start, path, &f)) return false;
  switch (Common_Json_TypeCode(f.type)) {
    case JsonType_Int:
      *out = f.integer;
      return true;
    case JsonType_Double:
      // Written this way round, NaN fails too.
      if (!(f.dbl >= -2147483648.0 && f.dbl <= 2147483647.0)) return false;
      *out = static_cast<int>(f.dbl);
      return true;
    default:
      return false;
  }
}

// Only true and false nodes count, so an integer 0 or 1 is refused.
bool JsonGetBool(JsonNode *start, const char *path, bool *out) {
  Found f;
  if (!Find(start, path, &f)) return false;
  const int code = Common_Json_TypeCode(f.type);
  if (code != JsonType_True && code != JsonType_False) return false;
  *out = code == JsonType_True;
  return true;
}

bool JsonPutText(JsonNode *start, const char *path, const char *text) {
  // A null text is refused before the tree is touched.
  return text != nullptr &&
         Common_Json_SetAttrValue(start, -1, path, JsonType_String, text, 0, 0) != nullptr;
}

bool JsonPutText(JsonNode *start, const char *path, const std::string &text) {
  return JsonPutText(start, path, text.c_str());
}

bool JsonPutInt(JsonNode *start, const char *path, int value) {
  return Common_Json_SetAttrValue(start, -1, path, JsonType_Int, nullptr, value, 0) != nullptr;
}

bool JsonPutBool(JsonNode *start, const char *path, bool value) {
  return Common_Json_SetAttrValue(start, -1, path, value ? JsonType_True : JsonType_False, nullptr,
                                  0, 0) != nullptr;
}
