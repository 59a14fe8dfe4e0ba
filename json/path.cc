// Access by member path ("/Header/Code", "Data.Ipv4"), the interface through which
// the rest of the service builds and reads its documents.
#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "json/internal.h"

namespace {

// All three separators are interchangeable, so "Data.Ipv4" and "/Data/Ipv4" name the same member.
bool IsSeparator(char c) { return c == '/' || c == '.' || c == '\\'; }
// Only ASCII letters, digits, '-' and '_' belong to a name; any other byte ends it.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// One segment of a path, pointing into the path text.
struct Segment {
  // The name points into the path and is not null-terminated, so comparisons must use its length.
  std::string_view name;
  // -1 when the segment has no bracketed index.
  int index = -1;
  const char *rest = nullptr;  // first name character of the next segment, or null
};

// Splits off the first segment of path; false for an invalid path. A path of
// separators only gives an empty segment without rest.
bool SplitSegment(const char *path, Segment &seg) {
  // For "/Header/Code": the leading '/' is skipped, the name is "Header", the next '/' sets
  // separated, and 'C' makes rest point at "Code".
  const char *p = path;
  while (IsSeparator(*p)) p++;
  const char *start = p;
  while (IsNameChar(*p)) p++;
  seg.name = std::string_view(start, static_cast<size_t>(p - start));
  seg.index = -1;
  seg.rest = nullptr;
  // An empty name is valid only at the end of the text: "///" passes, while "/[1]" and "/ a" fail.
  if (seg.name.empty()) return *p == '\0';
  bool separated = false;  // a separator was seen since the name or the last "]"
  for (;;) {
    char c = *p;
    if (c == '\0') return true;
    if (IsSeparator(c)) {
      separated = true;
      p++;
    } else if (IsNameChar(c)) {
      if (!separated) return false;  // "a[1]b"
      seg.rest = p;
      return true;
    } else if (c == '[') {
      p++;
      if (!(*p >= '0' && *p <= '9')) return false;  // "a[", "a[]", "a[x]", "a[-1]"
      // 64 bits on every target: once past INT_MAX the digits stop counting, and the
      // last step from there must not overflow (a 32-bit long would, on the camera).
      std::int64_t value = 0;
      for (; *p >= '0' && *p <= '9'; p++) {
        // For "99999999999", the value exceeds 0x7FFFFFFF after ten digits and later digits are
        // skipped; the largest possible result, 0x7FFFFFFF*10+9, still fits in 64 bits.
        if (value <= 0x7FFFFFFF) value = value * 10 + (*p - '0');
      }
      if (*p != ']') return false;
      p++;
      // "a[1][2]" keeps the first index; the later brackets select nothing.
      if (seg.index < 0) seg.index = value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(value);
      // After "]" a new name again needs a separator: "a[1].b" splits, "a[1]b" fails.
      separated = false;
    } else {
      return false;  // a space, a quote, a stray "]", a non-ASCII byte
    }
  }
}

bool IsArray(const JsonNode *node) { return Common_Json_TypeCode(node->type) == JsonType_Array; }
bool IsObject(const JsonNode *node) { return Common_Json_TypeCode(node->type) == JsonType_Object; }

// Matches the first member whose name equals the segment regardless of case; the terminator check
// stops "Code" from matching "CodeX". Members without a name are skipped.
JsonNode *Member(const JsonNode *node, std::string_view name) {
  for (JsonNode *member = node->child; member != nullptr; member = member->next) {
    const char *n = member->name;
    if (n != nullptr && strncasecmp(n, name.data(), name.size()) == 0 && n[name.size()] == '\0') {
      return member;
    }
  }
  return nullptr;
}

// A member name copied out of a path; the segment only points into the path.
CommonPtr<char> NameCopy(std::string_view name) {
  // The returned holder frees the copy when it goes out of scope, after the add that uses it.
  return CommonPtr<char>(
      Common_Strndup(name.data(), static_cast<int>(name.size()), "Common_Json_AddItem", __LINE__));
}

// The accounting tag of a Common_Json_New or Common_Json_Delete call: the fixed name,
// or while accounting is on the symbol of the calling function.
const char *CallerTag(const void *address, const char *fixed) {
  // With accounting off, no symbol lookup is made.
  if (!Common_Memory_IsDebug()) return fixed;
  Dl_info info{};
  // dladdr maps the return address to the symbol that contains it; on failure the dlerror text is
  // printed and the fixed tag is used.
  int found = dladdr(address, &info);
  if (found != 0 && info.dli_sname != nullptr) return info.dli_sname;
  const char *why = dlerror();
  std::printf("[%d][%p] errno = <%s>\n", found, address, why != nullptr ? why : "");
  return fixed;
}

}  // namespace

// Parses only the first segment of path. *index and *rest are reset before any check, so every
// failure leaves them at -1 and null; *name is left untouched when the segment has no name.
int Common_UriOneParse(const char *path, int *index, char **name, const char **rest) {
  if (index != nullptr) *index = -1;
  if (rest != nullptr) *rest = nullptr;
  if (path == nullptr) return -1;
  Segment seg;
  if (!SplitSegment(path, seg)) return -1;
  if (!seg.name.empty() && name != nullptr) {
    *name = Common_Strndup(seg.name.data(), static_cast<int>(seg.name.size()), __func__, __LINE__);
    if (*name == nullptr) return -1;
  }
  if (index != nullptr) *index = seg.index;
  if (rest != nullptr) *rest = seg.rest;
  return 0;
}

// An unknown type returns null before anything is allocated. If copying the name fails, the new
// node is deleted so no half-built node is returned.
JsonNode *Common_Json_New_ex(const char *name, int type, const char *string, int integer,
                             double dbl, const char *tag, int line) {
  JsonNode *node;
  switch (type) {
    case JsonType_False:
      node = Common_cJSON_CreateFalse_ex(tag, line);
      break;
    case JsonType_True:
      node = Common_cJSON_CreateTrue_ex(tag, line);
      break;
    case JsonType_Null:
      node = Common_cJSON_CreateNull_ex(tag, line);
      break;
    case JsonType_Int:
      node = Common_cJSON_CreateNumber_ex(integer, tag, line);
      break;
    case JsonType_Double:
      node = Common_cJSON_CreateDouble_ex(dbl, tag, line);
      break;
    case JsonType_String:
      node = Common_cJSON_CreateString_ex(string, tag, line);
      break;
    case JsonType_Array:
      node = Common_cJSON_CreateArray_ex(tag, line);
      break;
    case JsonType_Object:
      node = Common_cJSON_CreateObject_ex(tag, line);
      break;
    default:
      return nullptr;
  }
  if (node != nullptr && name != nullptr) {
    node->name = Common_Strdup(name, tag, line);
    if (node->name == nullptr) {
      Common_cJSON_Delete_ex(node, tag, line);
      return nullptr;
    }
  }
  return node;
}

// noinline keeps __builtin_return_address(0) pointing into the real caller, whose symbol CallerTag
// reports.
[[gnu::noinline]] JsonNode *Common_Json_New(const char *name, int type, const char *string,
                                            int integer, double dbl) {
  const char *tag = CallerTag(__builtin_return_address(0), "Common_Json_New");
  return Common_Json_New_ex(name, type, string, integer, dbl, tag, __LINE__);
}

[[gnu::noinline]] void Common_Json_Delete(JsonNode *node) {
  if (node == nullptr) return;
  Common_cJSON_Delete_ex(node, CallerTag(__builtin_return_address(0), "Common_Json_Delete"),
                         __LINE__);
}

// index -1 means no element is chosen; with a null path as well there is nothing to look up. For
// {"b":[10,20,30]} with index 1 and path "b", the walk reaches b and the final step returns 20.
JsonNode *Common_Json_GetItem(JsonNode *start, int index, const char *path) {
  if (start == nullptr || (index == -1 && path == nullptr)) return nullptr;
  JsonNode *node = start;
  for (const char *p = path; p != nullptr;) {
    Segment seg;
    if (!SplitSegment(p, seg)) return nullptr;
    // A segment made only of separators ends the walk at the current node.
    if (seg.name.empty()) break;
    if (seg.index >= 0) {
      if (!IsArray(node)) return nullptr;
      node = Common_cJSON_GetArrayItem(node, seg.index);
    } else if (IsArray(node)) {
      // A plain name on an array is looked up in element index, so it must be the last segment and
      // an index must be given.
      if (seg.rest != nullptr || index == -1) return nullptr;
      JsonNode *element = Common_cJSON_GetArrayItem(node, index);
      return element != nullptr ? Member(element, seg.name) : nullptr;
    } else {
      node = Member(node, seg.name);
    }
    if (node == nullptr) return nullptr;
    p = seg.rest;
  }
  if (index == -1) return node;
  return IsArray(node) ? Common_cJSON_GetArrayItem(node, index) : nullptr;
}

// Walks the path like Common_Json_GetItem, but the last segment or the index decides where item is
// added. Returns 0 on success; on -1, item has not been taken into the tree.
int Common_Json_AddItem(JsonNode *start, int index, const char *path, JsonNode *item) {
  if (start == nullptr || item == nullptr) return -1;
  JsonNode *node = start;
  for (const char *p = path; p != nullptr;) {
    Segment seg;
    if (!SplitSegment(p, seg)) return -1;
    if (seg.name.empty()) break;
    // The last named segment becomes the name of item itself, not a step deeper.
    bool last = seg.rest == nullptr;
    if (seg.index >= 0) {
      if (!IsArray(node)) return -1;
      node = Common_cJSON_GetArrayItem(node, seg.index);
    } else if (IsArray(node)) {
      if (!last || index < 0) return -1;
      JsonNode *element = Common_cJSON_GetArrayItem(node, index);
      if (element != nullptr) {
        CommonPtr<char> name = NameCopy(seg.name);
        // An existing element must be an object before a named member can go into it.
        if (!IsObject(element) || name == nullptr) return -1;
        return Common_cJSON_AddItemToObject(element, name.get(), item);
      }
      // With no element at index, item is wrapped in a new object under the segment name, and that
      // object is placed at index.
      JsonNode *object = Common_cJSON_CreateObject_ex("Common_Json_AddItem", __LINE__);
      if (object == nullptr) return -1;
      CommonPtr<char> name = NameCopy(seg.name);
      if (name == nullptr || Common_cJSON_AddItemToObject(object, name.get(), item) != 0) {
        Common_cJSON_Delete_ex(object, "Common_Json_AddItem", __LINE__);
        return -1;
      }
      if (Common_cJSON_InsertItemInArray(node, index, object) != 0) {
        // The item stays the caller's: take it back out before the object goes.
        Common_cJSON_DetachItemFromObject(object, name.get());
        Common_cJSON_Delete_ex(object, "Common_Json_AddItem", __LINE__);
        return -1;
      }
      return 0;
    } else if (last) {
      // Members are added to objects only: a member below a number or a string would
      // never reach the text.
      if (index != -1 || !IsObject(node)) return -1;
      CommonPtr<char> name = NameCopy(seg.name);
      if (name == nullptr) return -1;
      return Common_cJSON_AddItemToObject(node, name.get(), item);
    } else {
      node = Member(node, seg.name);
    }
    if (node == nullptr) return -1;
    p = seg.rest;
  }
  // After the walk, index -1 adds item as an unnamed member of an object; any other index places
  // it in an array.
  if (index == -1) {
    if (!IsObject(node)) return -1;
    return Common_cJSON_AddItemToObject(node, nullptr, item);
  }
  if (index < 0 || !IsArray(node)) return -1;
  return Common_cJSON_InsertItemInArray(node, index, item);
}

JsonNode *Common_Json_GetAttrValue(JsonNode *start, int index, const char *path, int *type,
                                   const char **string, int *integer, double *dbl) {
  JsonNode *node = Common_Json_GetItem(start, index, path);
  if (node != nullptr) Common_Json_GetInfo(node, nullptr, type, string, integer, dbl);
  return node;
}

JsonNode *Common_Json_SetAttrValueTagged(JsonNode *start, int index, const char *path, int type,
                                         const char *string, int integer, double dbl,
                                         const char *tag, int line) {
  // The node is created without a name, because Common_Json_AddItem takes the name from the path.
  // If the add fails, the node is deleted and null is returned.
  JsonNode *node = Common_Json_New_ex(nullptr, type, string, integer, dbl, tag, line);
  if (node == nullptr) return nullptr;
  if (Common_Json_AddItem(start, index, path, node) != 0) {
    Common_cJSON_Delete_ex(node, tag, line);
    return nullptr;
  }
  return node;
}

[[gnu::noinline]] JsonNode *Common_Json_SetAttrValue(JsonNode *start, int index, const char *path,
                                                     int type, const char *string, int integer,
                                                     double dbl) {
  // Accounted like Common_Json_New, naming the function that set the value.
  const char *tag = CallerTag(__builtin_return_address(0), "Common_Json_New");
  return Common_Json_SetAttrValueTagged(start, index, path, type, string, integer, dbl, tag,
                                        __LINE__);
}

// A null path renames start itself. The new name is copied before the old one is released, so a
// failed copy leaves the old name in place.
int Common_Json_SetAttrName(JsonNode *start, const char *path, const char *name) {
  if (start == nullptr || name == nullptr) return -1;
  JsonNode *node = path == nullptr ? start : Common_Json_GetItem(start, -1, path);
  if (node == nullptr) return -1;
  char *copy = Common_Strdup(name, __func__, __LINE__);
  if (copy == nullptr) return -1;
  json_detail::ReleaseText(node, node->name, __func__, __LINE__);
  node->name = copy;
  return 0;
}

JsonNode *Common_Json_GetChild(const JsonNode *node) {
  return node != nullptr ? node->child : nullptr;
}
JsonNode *Common_Json_GetNext(const JsonNode *node) {
  return node != nullptr ? node->next : nullptr;
}
JsonNode *Common_Json_GetParent(const JsonNode *node) {
  return node != nullptr ? node->parent : nullptr;
}

// Every out pointer may be null. *type is the stored value, not the Common_Json_TypeCode form that
// IsArray and IsObject compare.
int Common_Json_GetInfo(const JsonNode *node, const char **name, int *type, const char **string,
                        int *integer, double *dbl) {
  if (node == nullptr) return -1;
  if (name != nullptr) *name = node->name;
  if (type != nullptr) *type = node->type;
  if (string != nullptr) *string = node->valuestring;
  if (integer != nullptr) *integer = node->valueint;
  if (dbl != nullptr) *dbl = node->valuedouble;
  return 0;
}
