// Node creation, member lists, the item index of arrays, and deletion.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "json/internal.h"

using json_detail::ComposedTag;

// Bytes of one entry of an item index.
constexpr size_t kSlot = sizeof(void *);
using json_detail::kAnonTag;

namespace json_detail {

// Common_Malloc takes an int, so a text size that would push sizeof(JsonNode) + text beyond
// INT_MAX is refused. Only the record itself is zeroed; the text bytes behind it (for example 5
// bytes, giving one block of sizeof(JsonNode) + 5) are left for the caller to fill.
JsonNode *NewNode(const char *tag, int line, size_t text) {
  if (text > static_cast<size_t>(INT_MAX) - sizeof(JsonNode)) return nullptr;
  auto *node =
      static_cast<JsonNode *>(Common_Malloc(static_cast<int>(sizeof(JsonNode) + text), tag, line));
  if (node != nullptr) std::memset(node, 0, sizeof(JsonNode));
  return node;
}

// The index is grown before anything is linked, so on failure item is left untouched. Only parent
// is set: elements are reached through pArrays, and their next and prev stay null.
int AppendToArray(JsonNode *array, JsonNode *item, const char *tag, int line) {
  if (Common_cJSON_ArrayCheckAndRealloc(array, tag, line) != 0) return -1;
  array->pArrays[array->nArrayCount++] = item;
  item->parent = array;
  return 0;
}

}  // namespace json_detail

namespace {

// Compares only the low byte, so flags such as JsonFlag_Reference do not hide an array.
bool IsArray(const JsonNode *node) { return Common_Json_TypeCode(node->type) == JsonType_Array; }

// A node may join a container only when it sits in none and when the container is not
// the node itself or below it: either would tie the tree into a knot that deletion
// then frees twice.
bool CanAttach(const JsonNode *container, const JsonNode *item) {
  // Any link at all means the item still sits in some container.
  if (item->parent != nullptr || item->next != nullptr || item->prev != nullptr) return false;
  // Walks up from the container to its root; meeting item there means the container is item itself
  // or lies below it, for example when a root is added to one of its own members.
  for (const JsonNode *n = container; n != nullptr; n = n->parent) {
    if (n == item) return false;
  }
  return true;
}

// The node comes zeroed, so it has no name and every value field is 0 until the caller sets it.
JsonNode *MakeNode(int type, const char *tag, int line) {
  JsonNode *node = json_detail::NewNode(tag, line);
  if (node != nullptr) node->type = type;
  return node;
}

// Maps a double onto int: NaN gives 0, 3e10 gives INT_MAX, anything at or below INT_MIN gives
// INT_MIN, and -2.75 gives -2 because the cast truncates toward zero.
int SaturatedInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

// Unlinks node from the member list of its parent object, reporting a list that does
// not add up (the unlinking then repairs what it can).
void UnlinkMember(JsonNode *node, int line) {
  // Requires node->parent to be a non-null object. The two printouts only report a member list or
  // count that disagrees with the node's own links; unlinking still goes ahead.
  JsonNode *parent = node->parent;
  if (node->prev == nullptr && node->next == nullptr) {
    if (parent->child != node || parent->nChildCount > 1) {
      std::printf("[%s.%d] json node error !***********************************\n",
                  "Common_cJSON_Delete_ex", line);
    }
  } else if (parent->nChildCount <= 1 && parent->child != node) {
    std::printf("[%s.%d] json node error !***********************************1\n",
                "Common_cJSON_Delete_ex", line);
  }
  // The parent's head and tail are moved only when they actually point at node, so a damaged list
  // is not made worse.
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else if (parent->child == node) {
    parent->child = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else if (parent->last == node) {
    parent->last = node->prev;
  }
  // The count never drops below 0, even when it was already off.
  if (parent->nChildCount > 0) parent->nChildCount--;
  node->next = node->prev = node->parent = nullptr;
}

// Removes entry index from the item index, releasing the index once it is empty.
JsonNode *TakeFromArray(JsonNode *array, int index, const char *tag, int line) {
  // Shifts the entries after index left by one slot: with a count of 4 and index 1, entries 2 and
  // 3 move to 1 and 2, then slot 3 is cleared and the count becomes 3. An emptied index is
  // released, which keeps nArraySize at 0 exactly when pArrays is null. The caller must pass an
  // index in range.
  JsonNode *item = array->pArrays[index];
  std::memmove(&array->pArrays[index], &array->pArrays[index + 1],
               kSlot * static_cast<size_t>(array->nArrayCount - index - 1));
  array->pArrays[--array->nArrayCount] = nullptr;
  if (array->nArrayCount == 0) {
    Common_Free(array->pArrays, tag, line);
    array->pArrays = nullptr;
    array->nArraySize = 0;
  }
  item->parent = item->next = item->prev = nullptr;
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Creation.

JsonNode *Common_cJSON_CreateNull_ex(const char *tag, int line) {
  return MakeNode(JsonType_Null, tag, line);
}
JsonNode *Common_cJSON_CreateTrue_ex(const char *tag, int line) {
  return MakeNode(JsonType_True, tag, line);
}
JsonNode *Common_cJSON_CreateFalse_ex(const char *tag, int line) {
  return MakeNode(JsonType_False, tag, line);
}
JsonNode *Common_cJSON_CreateBool_ex(int flag, const char *tag, int line) {
  return MakeNode(flag != 0 ? JsonType_True : JsonType_False, tag, line);
}
// Both value fields are set, so a reader of either one sees the same number.
JsonNode *Common_cJSON_CreateNumber_ex(int value, const char *tag, int line) {
  JsonNode *node = MakeNode(JsonType_Int, tag, line);
  if (node != nullptr) {
    node->valueint = value;
    node->valuedouble = value;
  }
  return node;
}
JsonNode *Common_cJSON_CreateDouble_ex(double value, const char *tag, int line) {
  JsonNode *node = MakeNode(JsonType_Double, tag, line);
  if (node != nullptr) {
    node->valuedouble = value;
    // The int field gets the saturated value, so an out-of-range or NaN double gives a defined
    // int.
    node->valueint = SaturatedInt(value);
  }
  return node;
}
JsonNode *Common_cJSON_CreateString_ex(const char *text, const char *tag, int line) {
  // A null text allocates nothing. If the copy fails, the node owns nothing yet, so a plain
  // Common_Free is enough to release it.
  if (text == nullptr) return nullptr;
  JsonNode *node = MakeNode(JsonType_String, tag, line);
  if (node == nullptr) return nullptr;
  node->valuestring = Common_Strdup(text, tag, line);
  if (node->valuestring == nullptr) {
    Common_Free(node, tag, line);
    return nullptr;
  }
  return node;
}
JsonNode *Common_cJSON_CreateArray_ex(const char *tag, int line) {
  return MakeNode(JsonType_Array, tag, line);
}
JsonNode *Common_cJSON_CreateObject_ex(const char *tag, int line) {
  return MakeNode(JsonType_Object, tag, line);
}

JsonNode *Common_cJSON_CreateNull() { return Common_cJSON_CreateNull_ex(__func__, __LINE__); }
JsonNode *Common_cJSON_CreateTrue() { return Common_cJSON_CreateTrue_ex(__func__, __LINE__); }
JsonNode *Common_cJSON_CreateFalse() { return Common_cJSON_CreateFalse_ex(__func__, __LINE__); }
JsonNode *Common_cJSON_CreateBool(int flag) {
  return Common_cJSON_CreateBool_ex(flag, __func__, __LINE__);
}
JsonNode *Common_cJSON_CreateNumber(int value) {
  return Common_cJSON_CreateNumber_ex(value, __func__, __LINE__);
}
JsonNode *Common_cJSON_CreateDouble(double value) {
  return Common_cJSON_CreateDouble_ex(value, __func__, __LINE__);
}
JsonNode *Common_cJSON_CreateString(const char *text) {
  return Common_cJSON_CreateString_ex(text, __func__, __LINE__);
}
// Accounted under kAnonTag, unlike the other plain creators, which use their own names.
JsonNode *Common_cJSON_CreateArray() { return Common_cJSON_CreateArray_ex(kAnonTag, __LINE__); }
JsonNode *Common_cJSON_CreateObject() { return Common_cJSON_CreateObject_ex(__func__, __LINE__); }

// ---------------------------------------------------------------------------------
// Members and elements.

int Common_cJSON_AddItemToObject(JsonNode *object, const char *name, JsonNode *item) {
  if (object == nullptr || item == nullptr) return -1;
  // On an array the name is ignored and the item is appended.
  if (IsArray(object)) return Common_cJSON_AddItemToArray(object, item);
  if (!CanAttach(object, item)) return -1;
  // The name is copied before any link is made, so a failed copy leaves item just as it was. The
  // old name is released only when it does not lie in the item's own block.
  if (name != nullptr) {
    char *copy = Common_Strdup(name, __func__, __LINE__);
    if (copy == nullptr) return -1;
    json_detail::ReleaseText(item, item->name, __func__, __LINE__);
    item->name = copy;
  }
  // The first member whose name matches item's (final) name gives up its place: item takes over
  // its neighbours and its head or tail position, and the member count stays the same.
  for (JsonNode *old = object->child; old != nullptr; old = old->next) {
    if (Common_StrCaseCmp(old->name, item->name) != 0) continue;
    item->prev = old->prev;
    item->next = old->next;
    if (item->prev != nullptr)
      item->prev->next = item;
    else
      object->child = item;
    if (item->next != nullptr)
      item->next->prev = item;
    else
      object->last = item;
    item->parent = object;
    // The old member's links are cleared first, so Delete_ex does not unlink it from the list
    // again; that list now holds item, and unlinking would also lower the count.
    old->next = old->prev = old->parent = nullptr;
    Common_cJSON_Delete_ex(old, "Common_cJSON_AddItemToObject", __LINE__);
    return 0;
  }
  // No match was found, so item is appended at the tail and the count goes up by one.
  item->prev = object->last;
  if (object->last != nullptr)
    object->last->next = item;
  else
    object->child = item;
  object->last = item;
  item->parent = object;
  object->nChildCount++;
  return 0;
}

int Common_cJSON_AddItemToArray(JsonNode *array, JsonNode *item) {
  if (array == nullptr || item == nullptr || !CanAttach(array, item)) return -1;
  return json_detail::AppendToArray(array, item, __func__, __LINE__);
}

// A linear search that returns the first match. Names compare with Common_StrCaseCmp, so "uri"
// finds "Uri".
JsonNode *Common_cJSON_GetObjectItem(const JsonNode *object, const char *name) {
  if (object == nullptr) return nullptr;
  for (JsonNode *member = object->child; member != nullptr; member = member->next) {
    if (Common_StrCaseCmp(member->name, name) == 0) return member;
  }
  return nullptr;
}

JsonNode *Common_cJSON_GetArrayItem(const JsonNode *array, int index) {
  if (array == nullptr || index < 0 || index >= array->nArrayCount) return nullptr;
  return array->pArrays[index];
}

// UnlinkMember clears the member's links, so the result can be attached elsewhere.
JsonNode *Common_cJSON_DetachItemFromObject(JsonNode *object, const char *name) {
  JsonNode *member = Common_cJSON_GetObjectItem(object, name);
  if (member == nullptr) return nullptr;
  UnlinkMember(member, __LINE__);
  return member;
}

JsonNode *Common_cJSON_DetachItemFromArray(JsonNode *array, int index) {
  if (array == nullptr) return nullptr;
  if (index < 0 || index >= array->nArrayCount) {
    // An out-of-range index still releases an index that is allocated but empty, restoring the
    // rule that nArraySize is 0 exactly when pArrays is null.
    if (array->nArrayCount == 0 && array->pArrays != nullptr) {
      Common_Free(array->pArrays, __func__, __LINE__);
      array->pArrays = nullptr;
      array->nArraySize = 0;
    }
    return nullptr;
  }
  return TakeFromArray(array, index, __func__, __LINE__);
}

void Common_cJSON_DeleteItemFromObject(JsonNode *object, const char *name) {
  // Delete_ex ignores null, so a missing member makes this do nothing; the same holds for the
  // array form below.
  Common_cJSON_Delete_ex(Common_cJSON_DetachItemFromObject(object, name), __func__, __LINE__);
}

void Common_cJSON_DeleteItemFromArray(JsonNode *array, int index) {
  Common_cJSON_Delete_ex(Common_cJSON_DetachItemFromArray(array, index), __func__, __LINE__);
}

int Common_cJSON_ReplaceItemInArray(JsonNode *array, int index, JsonNode *item) {
  if (array == nullptr || item == nullptr) return -1;
  // Range is checked before CanAttach, so an out-of-range index is refused even for an item that
  // could attach.
  if (index < 0 || index >= array->nArrayCount || !CanAttach(array, item)) return -1;
  JsonNode *old = array->pArrays[index];
  array->pArrays[index] = item;
  item->parent = array;
  // The old element is no longer in the index; clearing its parent stops Delete_ex from searching
  // the array for it.
  old->parent = old->next = old->prev = nullptr;
  Common_cJSON_Delete_ex(old, __func__, __LINE__);
  return 0;
}

// Fills the gap with deep copies of item: with a count of 2 and index 5, copies go to slots 2, 3
// and 4 and item itself to slot 5. CanAttach is checked before any copy is made, and copies
// already appended stay in the array when a later step fails.
int Common_cJSON_InsertItemInArray(JsonNode *array, int index, JsonNode *item) {
  if (array == nullptr || item == nullptr || index < 0) return -1;
  if (index < array->nArrayCount) return Common_cJSON_ReplaceItemInArray(array, index, item);
  if (!CanAttach(array, item)) return -1;
  while (array->nArrayCount < index) {
    JsonNode *copy = Common_cJSON_Duplicate(item, 1);
    if (copy == nullptr) return -1;
    if (json_detail::AppendToArray(array, copy, __func__, __LINE__) != 0) {
      Common_cJSON_Delete_ex(copy, __func__, __LINE__);
      return -1;
    }
  }
  return json_detail::AppendToArray(array, item, __func__, __LINE__);
}

// Grows the index by JSON_ARRAY_STEP entries: a full index of 16 becomes 32, with entries 0 to 15
// copied and 16 to 31 zeroed. The guard keeps size * kSlot within int. The new index is allocated
// before the old one is freed, so a failure leaves the old index in place.
int Common_cJSON_ArrayCheckAndRealloc(JsonNode *array, const char *tag, int line) {
  if (array == nullptr) return -1;
  if (array->nArrayCount < array->nArraySize) return 0;
  if (array->nArraySize > INT_MAX / static_cast<int>(kSlot) - JSON_ARRAY_STEP) return -1;
  int size = array->nArraySize + JSON_ARRAY_STEP;
  auto **index = static_cast<JsonNode **>(Common_Malloc(size * static_cast<int>(kSlot), tag, line));
  if (index == nullptr) return -1;
  std::memset(index + array->nArrayCount, 0,
              kSlot * static_cast<size_t>(size - array->nArrayCount));
  if (array->nArrayCount > 0) {
    std::memcpy(index, array->pArrays, kSlot * static_cast<size_t>(array->nArrayCount));
  }
  Common_Free(array->pArrays, tag, line);
  array->pArrays = index;
  array->nArraySize = size;
  return 0;
}

void Common_cJSON_ArrayFree_pArrays(JsonNode *array) {
  if (array == nullptr) return;
  // Only reports an index that breaks the pArrays/nArraySize rule; releasing goes ahead
  // regardless.
  if ((array->pArrays == nullptr) != (array->nArraySize == 0)) {
    std::printf("!!!!!!!!!!!!!!!!!!!*******************************************\n");
  }
  if (array->pArrays != nullptr) {
    for (int i = 0; i < array->nArrayCount; i++) {
      JsonNode *item = array->pArrays[i];
      if (item == nullptr) continue;
      // Clearing parent first stops Delete_ex from taking the element out of the index, which
      // would shift the entries under this loop.
      item->parent = nullptr;
      Common_cJSON_Delete_ex(item, __func__, __LINE__);
    }
    Common_Free(array->pArrays, __func__, __LINE__);
  }
  array->pArrays = nullptr;
  array->nArrayCount = 0;
  array->nArraySize = 0;
}

// ---------------------------------------------------------------------------------
// Copies, ExtData, deletion.

JsonNode *Common_cJSON_Duplicate(const JsonNode *node, int recursive) {
  // The copy is a new detached root accounted under kAnonTag. It owns its own copy of the value
  // string, which is why the reference flag is dropped. With recursive 0, elements, members and
  // ExtData are not copied.
  if (node == nullptr) return nullptr;
  JsonNode *copy = json_detail::NewNode(kAnonTag, __LINE__);
  if (copy == nullptr) return nullptr;
  copy->type = node->type & ~JsonFlag_Reference;
  copy->valueint = node->valueint;
  copy->valuedouble = node->valuedouble;
  // Every part copied so far is linked into copy, so deleting copy releases the whole partial
  // result.
  auto fail = [copy] {
    Common_cJSON_Delete_ex(copy, kAnonTag, __LINE__);
    return nullptr;
  };
  if (node->valuestring != nullptr) {
    copy->valuestring = Common_Strdup(node->valuestring, kAnonTag, __LINE__);
    if (copy->valuestring == nullptr) return fail();
  }
  if (node->name != nullptr) {
    copy->name = Common_Strdup(node->name, kAnonTag, __LINE__);
    if (copy->name == nullptr) return fail();
  }
  if (recursive == 0) return copy;

  // The new index has the source's size, but its count rises only as elements succeed, so a
  // failure partway deletes exactly the elements copied so far.
  if (node->pArrays != nullptr && node->nArraySize > 0) {
    copy->pArrays = static_cast<JsonNode **>(
        Common_Malloc(node->nArraySize * static_cast<int>(kSlot), kAnonTag, __LINE__));
    if (copy->pArrays == nullptr) return fail();
    copy->nArraySize = node->nArraySize;
    std::memset(copy->pArrays, 0, kSlot * static_cast<size_t>(copy->nArraySize));
    for (int i = 0; i < node->nArrayCount; i++) {
      JsonNode *element = Common_cJSON_Duplicate(node->pArrays[i], 1);
      if (element == nullptr) return fail();
      element->parent = copy;
      copy->pArrays[copy->nArrayCount++] = element;
    }
    // The source had an allocated but empty index; releasing the copy's index keeps nArraySize at
    // 0 exactly when pArrays is null.
    if (copy->nArrayCount == 0) Common_cJSON_ArrayFree_pArrays(copy);
  }
  if (node->ExtData != nullptr && node->nExtDataLen > 0 &&
      Common_cJSON_SetItemExtData(copy, node->ExtData, node->nExtDataLen) != 0) {
    return fail();
  }
  // Members are appended in source order at the tail, with parent, links and count kept
  // consistent.
  for (const JsonNode *member = node->child; member != nullptr; member = member->next) {
    JsonNode *dup = Common_cJSON_Duplicate(member, 1);
    if (dup == nullptr) return fail();
    dup->parent = copy;
    dup->prev = copy->last;
    if (copy->last != nullptr)
      copy->last->next = dup;
    else
      copy->child = dup;
    copy->last = dup;
    copy->nChildCount++;
  }
  return copy;
}

int Common_cJSON_SetItemExtData(JsonNode *node, const void *data, int length) {
  if (node == nullptr) return -1;
  // The old block is released before the new one is allocated, so a failed copy leaves the node
  // with no ExtData rather than the old one.
  Common_Free(node->ExtData, __func__, __LINE__);
  node->ExtData = nullptr;
  node->nExtDataLen = 0;
  if (data == nullptr || length <= 0) return 0;
  node->ExtData = static_cast<unsigned char *>(Common_Malloc(length, __func__, __LINE__));
  if (node->ExtData == nullptr) return -1;
  std::memcpy(node->ExtData, data, static_cast<size_t>(length));
  node->nExtDataLen = length;
  return 0;
}

unsigned char *Common_cJSON_GetItemExtData(const JsonNode *node, int *length) {
  // A null node reports a length of 0 along with the null block.
  if (node == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = node->nExtDataLen;
  return node->ExtData;
}

void Common_cJSON_Delete(JsonNode *node) {
  Common_cJSON_Delete_ex(node, "Common_cJSON_Delete", __LINE__);
}

void Common_cJSON_Delete_ex(JsonNode *node, const char *tag, int line) {
  if (node == nullptr) return;
  // The node is first removed from its parent, so the parent keeps no pointer to freed memory. An
  // array's index is searched linearly; if the node is not found there, only parent is cleared.
  if (node->parent != nullptr) {
    if (IsArray(node->parent)) {
      // An element deleted straight from a tree: take it out of the index first, or
      // the array would keep a pointer to freed memory.
      JsonNode *array = node->parent;
      for (int i = 0; i < array->nArrayCount; i++) {
        if (array->pArrays[i] == node) {
          TakeFromArray(array, i, tag, line);
          break;
        }
      }
      node->parent = nullptr;
    } else {
      UnlinkMember(node, line);
    }
  }

  // Each recursive call unlinks the head member through UnlinkMember, which moves child on.
  // Setting prev to null and parent to node makes sure the head branch of that unlinking runs.
  while (node->child != nullptr) {
    JsonNode *member = node->child;
    // Deleting the head always moves child on, even through a damaged list.
    member->prev = nullptr;
    member->parent = node;
    Common_cJSON_Delete_ex(member, tag, line);
  }
  // Once every member is gone, last and the count should be empty; any leftover is only reported
  // and then reset.
  if (node->last != nullptr || node->nChildCount != 0) {
    std::printf("[%s.%d] json child node error !***********************************1\n",
                "Common_cJSON_Delete_ex", line);
  }
  node->child = node->last = nullptr;
  node->nChildCount = 0;

  // Texts read with the node lie in its block and go with it: no tag to compose.
  if ((node->type & JsonFlag_Reference) == 0 && node->valuestring != nullptr &&
      !json_detail::InNodeBlock(node, node->valuestring)) {
    ComposedTag value_tag(node->name != nullptr ? "%s.value<%s>" : "%s.value[%s]", tag,
                          node->name != nullptr ? node->name : node->valuestring);
    Common_Free(node->valuestring, value_tag.get(), line);
  }
  node->valuestring = nullptr;
  // Elements are deleted through the index, since arrays do not keep them in the member list.
  if (node->pArrays != nullptr || node->nArraySize != 0) Common_cJSON_ArrayFree_pArrays(node);
  if (node->ExtData != nullptr) {
    ComposedTag ext_tag("%s.ExtData<%s>", tag, node->name);
    Common_Free(node->ExtData, ext_tag.get(), line);
  }
  node->ExtData = nullptr;
  node->nExtDataLen = 0;
  if (node->name != nullptr && !json_detail::InNodeBlock(node, node->name)) {
    ComposedTag name_tag("%s.name<%s>", tag, node->name);
    Common_Free(node->name, name_tag.get(), line);
  }
  // The node's block goes last; any name or value text that lies inside it is released along with
  // it.
  Common_Free(node, tag, line);
}
