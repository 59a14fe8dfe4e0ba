// Small helpers of the service: command formatting that never cuts, and the document
// reads and writes every resource uses.
#include <cstdarg>
#include <cstdio>

#include "update/internal.h"

namespace update_detail {

bool FormatCommand(std::span<char> buffer, const char *format, ...) {
  if (buffer.empty()) return false;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

const char *GetText(JsonNode *tree, const char *path) {
  int type = -1;
  const char *text = nullptr;
  if (Common_Json_GetAttrValue(tree, -1, path, &type, &text, nullptr, nullptr) == nullptr)
    return nullptr;
  return Common_Json_TypeCode(type) == JsonType_String ? text : nullptr;
}

bool GetNumber(JsonNode *tree, const char *path, int *value) {
  int type = -1;
  int integer = 0;
  double dbl = 0;
  if (Common_Json_GetAttrValue(tree, -1, path, &type, nullptr, &integer, &dbl) == nullptr)
    return false;
  switch (Common_Json_TypeCode(type)) {
    case JsonType_Int:
      *value = integer;
      return true;
    case JsonType_Double:
      // Whole numbers only arrive as doubles when a peer writes them so ("69.0");
      // values outside an int are not numbers this service can use.
      if (!(dbl >= -2147483648.0 && dbl <= 2147483647.0)) return false;
      *value = static_cast<int>(dbl);
      return true;
    default:
      return false;
  }
}

void PutText(JsonNode *tree, const char *path, const char *text) {
  if (text != nullptr) Common_Json_SetAttrValue(tree, -1, path, JsonType_String, text, 0, 0);
}

void PutNumber(JsonNode *tree, const char *path, int value) {
  Common_Json_SetAttrValue(tree, -1, path, JsonType_Int, nullptr, value, 0);
}

JsonNode *NewAnswer(bool withData) {
  JsonPtr tree(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  if (!tree ||
      Common_Json_SetAttrValue(tree.get(), -1, "Header", JsonType_Object, nullptr, 0, 0) == nullptr)
    return nullptr;
  if (withData &&
      Common_Json_SetAttrValue(tree.get(), -1, "Data", JsonType_Object, nullptr, 0, 0) == nullptr)
    return nullptr;
  return tree.release();
}

JsonNode *CodeAnswer(int code) {
  JsonPtr tree(NewAnswer(false));
  if (!tree || Common_Json_SetAttrValue(tree.get(), -1, "Header/Code", JsonType_Int, nullptr, code,
                                        0) == nullptr)
    return nullptr;
  return tree.release();
}

}  // namespace update_detail
