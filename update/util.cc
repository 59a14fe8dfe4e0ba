// Small helpers of the service: command formatting that never cuts, and the document
// reads and writes every resource uses.
#include <cstdarg>
#include <cstdio>

#include "update/internal.h"

namespace update_detail {

bool FormatCommand(char *buffer, std::size_t size, const char *format, ...) {
  if (buffer == nullptr || size == 0) return false;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (length < 0 || static_cast<std::size_t>(length) >= size) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

const char *GetText(JsonNode *tree, const char *path) {
  const char *text = nullptr;
  return JsonGetText(tree, path, &text) ? text : nullptr;
}

bool GetNumber(JsonNode *tree, const char *path, int *value) {
  // Whole numbers only arrive as doubles when a peer writes them so ("69.0");
  // values outside an int are not numbers this service can use.
  return JsonGetNumber(tree, path, value);
}

void PutText(JsonNode *tree, const char *path, const char *text) { JsonPutText(tree, path, text); }

void PutNumber(JsonNode *tree, const char *path, int value) { JsonPutInt(tree, path, value); }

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
  if (!tree || !JsonPutInt(tree.get(), "Header/Code", code)) return nullptr;
  return tree.release();
}

}  // namespace update_detail
