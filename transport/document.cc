// Documents every part of the transport makes or reads: the code-only answer and a
// payload taken as JSON text.
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

namespace transport_detail {

JsonNode *MakeCodeReply(int code) {
  JsonPtr root(Common_cJSON_CreateObject());
  JsonNode *header = Common_cJSON_CreateObject();
  if (root == nullptr || header == nullptr) {
    Common_cJSON_Delete(header);
    return nullptr;
  }
  // Until added, header belongs to nobody and is freed here; once added, root frees it on any
  // later failure.
  if (Common_cJSON_AddItemToObject(root.get(), "Header", header) != 0) {
    Common_cJSON_Delete(header);
    return nullptr;
  }
  JsonNode *value = Common_cJSON_CreateNumber(code);
  if (value == nullptr) return nullptr;
  if (Common_cJSON_AddItemToObject(header, "Code", value) != 0) {
    Common_cJSON_Delete(value);
    return nullptr;
  }
  return root.release();
}

// Copies the bytes into a zero-terminated buffer, so a payload without its own terminator still
// parses; null data or a length of zero gives null.
JsonNode *ParsePayload(const char *data, int length) {
  if (data == nullptr || length <= 0) return nullptr;
  CommonPtr<char> text(static_cast<char *>(COMMON_MALLOC(length + 1)));
  if (text == nullptr) return nullptr;
  std::memcpy(text.get(), data, static_cast<size_t>(length));
  text.get()[length] = '\0';
  return Common_Json_Parse(text.get(), nullptr, nullptr);
}

}  // namespace transport_detail
