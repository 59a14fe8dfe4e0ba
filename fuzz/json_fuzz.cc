// JSON text from peers: read it, write both forms, read those back, and walk and
// change the tree by paths taken from the input.
//
// Input layout: byte 0 = length n of a path, then n bytes of path, then the JSON text.
// The text is copied into a block of exactly its length plus the NUL, so ASan catches
// any read past the terminating NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "json/test_util.h"

namespace {

using json_test::SameTree;
using json_test::StrictJson;

[[noreturn]] void Fault(const char *what, const char *detail = "") {
  fprintf(stderr, "json_fuzz: %s %s\n", what, detail);
  abort();
}

// Writes node in one form, checks the text, reads it back and compares. Returns the
// written text.
std::string WriteAndReread(const JsonNode *node, bool formatted) {
  int length = -1;
  JsonText text(formatted ? Common_Json_Print(node, &length) : Common_Json_ToText(node, &length));
  if (text == nullptr) Fault("writer failed on a tree the reader returned");
  if (length != static_cast<int>(strlen(text.get()))) Fault("length differs");
  if (!StrictJson::Check(text.get())) Fault("written text is not JSON:", text.get());
  const char *end = nullptr;
  JsonPtr again(Common_Json_Parse(text.get(), &end, nullptr));
  if (again == nullptr) Fault("written text does not read back:", text.get());
  if (end != text.get() + length) Fault("read back stops early:", text.get());
  std::string why;
  if (!SameTree(node, again.get(), &why)) Fault(why.c_str(), text.get());
  return text.get();
}

void Paths(JsonNode *root, const char *path, int index) {
  char *name = nullptr;
  int seg_index = 0;
  const char *rest = nullptr;
  if (Common_UriOneParse(path, &seg_index, &name, &rest) == 0) {
    if (rest != nullptr && (rest < path || rest > path + strlen(path)))
      Fault("rest outside the path");
  }
  Common_Free(name, "json_fuzz", __LINE__);

  int type = -1, integer = 0;
  const char *string = nullptr;
  double dbl = 0;
  Common_Json_GetAttrValue(root, index, path, &type, &string, &integer, &dbl);
  Common_Json_GetItem(root, -1, path);
  // The typed accessors over a hostile tree: a text that is found is readable.
  const char *text = nullptr;
  if (JsonGetText(root, path, &text) && text == nullptr) Fault("found text is null");
  std::string copy;
  JsonGetText(root, path, &copy);
  int number = 0;
  JsonGetInt(root, path, &number);
  JsonGetNumber(root, path, &number);
  bool flag = false;
  JsonGetBool(root, path, &flag);

  // Changes: set, rename, add and delete by path; the tree must stay writable.
  Common_Json_SetAttrValue(root, index, path, JsonType_String, "fuzz\x01\"", 0, 0);
  Common_Json_SetAttrValue(root, -1, path, JsonType_Object, nullptr, 0, 0);
  JsonPutInt(root, path, number);
  JsonPutBool(root, path, flag);
  JsonPutText(root, path, copy);
  Common_Json_SetAttrName(root, path, "renamed");
  JsonNode *item = Common_Json_New("item", JsonType_Double, nullptr, 0, 0.125);
  if (Common_Json_AddItem(root, index, path, item) != 0) Common_Json_Delete(item);
  JsonNode *found = Common_Json_GetItem(root, index, path);
  if (found != nullptr && found != root) Common_Json_Delete(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t path_len = data[0] < size - 1 ? data[0] : size - 1;
  std::string path(reinterpret_cast<const char *>(data + 1), path_len);
  path.resize(strlen(path.c_str()));
  const auto *json = reinterpret_cast<const char *>(data + 1 + path_len);
  size_t json_len = strnlen(json, size - 1 - path_len);
  char *text = static_cast<char *>(malloc(json_len + 1));
  memcpy(text, json, json_len);
  text[json_len] = '\0';

  const char *end = nullptr, *errpos = nullptr;
  JsonPtr root(Common_Json_Parse(text, &end, &errpos));
  if (root == nullptr) {
    if (errpos == nullptr || errpos < text || errpos > text + json_len)
      Fault("error position outside the text");
  } else {
    if (errpos != nullptr) Fault("error position on success");
    if (end < text || end > text + json_len) Fault("end outside the text");
    std::string formatted = WriteAndReread(root.get(), true);
    std::string compact = WriteAndReread(root.get(), false);

    JsonPtr copy(Common_cJSON_Duplicate(root.get(), 1));
    JsonText copy_text(Common_Json_Print(copy.get(), nullptr));
    if (copy_text == nullptr || formatted != copy_text.get()) Fault("copy writes differently");

    int index = path_len > 0 ? static_cast<int>(data[1] % 4) - 1 : -1;
    Paths(root.get(), path.c_str(), index);
    JsonText changed(Common_Json_ToText(root.get(), nullptr));
    // Null only when a change nested the tree beyond the depth limit.
    if (changed != nullptr && !StrictJson::Check(changed.get())) Fault("changed tree not JSON");
  }
  free(text);
  return 0;
}
