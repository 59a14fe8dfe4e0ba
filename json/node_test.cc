/*
 * Unit tests for the JSON node layer: creating nodes, adding object members by name, growing and
 * shrinking the array index, inserting, replacing, detaching, deleting and duplicating nodes, ext
 * data, and the messages printed for inconsistent trees. The helpers ExpectConsistent, Names and
 * Text check a tree's links, list member names in order, and serialize a node. Most tests hold
 * their roots in JsonPtr and hand raw nodes to the container calls. After a successful add, the
 * container holds that node; after a refused add, the node stays with the caller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/json.h"

namespace json_test {
namespace {

// Checks the invariants of a tree: member lists linked both ways with the right count
// and parents, array elements with the array as parent and no member links, and an
// item index that is null exactly when its capacity is 0.
void ExpectConsistent(const JsonNode *node) {
  // count and prev follow the walk, so the list's last pointer and nChildCount are checked against
  // what the list actually holds.
  int count = 0;
  const JsonNode *prev = nullptr;
  for (const JsonNode *m = node->child; m != nullptr; m = m->next) {
    EXPECT_EQ(m->parent, node);
    EXPECT_EQ(m->prev, prev);
    // The recursion applies every check to the whole subtree, not only to the top level.
    ExpectConsistent(m);
    prev = m;
    count++;
  }
  EXPECT_EQ(node->last, prev);
  EXPECT_EQ(node->nChildCount, count);
  // A capacity without an index fails here, and so does an index with capacity 0.
  EXPECT_EQ(node->pArrays == nullptr, node->nArraySize == 0);
  EXPECT_LE(node->nArrayCount, node->nArraySize);
  // Capacity grows in whole steps; the growth test below expects 16, then 32.
  EXPECT_EQ(node->nArraySize % JSON_ARRAY_STEP, 0);
  for (int i = 0; i < node->nArrayCount; i++) {
    const JsonNode *e = node->pArrays[i];
    // ASSERT leaves the helper at once, because the following lines would dereference a null slot.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parent, node);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->prev, nullptr);
    ExpectConsistent(e);
  }
}

// Names come back in list order, so tests check the order as well as the content; a null name
// becomes "<null>" because std::string cannot hold a null pointer.
std::vector<std::string> Names(const JsonNode *object) {
  std::vector<std::string> names;
  for (const JsonNode *m = object->child; m != nullptr; m = m->next) {
    names.push_back(m->name != nullptr ? m->name : "<null>");
  }
  return names;
}

// If Common_Json_ToText fails, the result is "<null>", so a text comparison fails with a readable
// value instead of crashing.
std::string Text(const JsonNode *node) {
  JsonText text(Common_Json_ToText(node, nullptr));
  return text != nullptr ? text.get() : "<null>";
}

TEST(Node, CreationSetsTypeAndValue) {
  struct Case {
    JsonPtr node;
    int type;
  };
  // Bool(5) gives True because any nonzero value counts; Bool(0) gives False. The value checks
  // below read cases 5, 6 and 7 by position, so these entries must keep their order.
  Case cases[] = {
      {JsonPtr(Common_cJSON_CreateNull()), JsonType_Null},
      {JsonPtr(Common_cJSON_CreateTrue()), JsonType_True},
      {JsonPtr(Common_cJSON_CreateFalse()), JsonType_False},
      {JsonPtr(Common_cJSON_CreateBool(5)), JsonType_True},
      {JsonPtr(Common_cJSON_CreateBool(0)), JsonType_False},
      {JsonPtr(Common_cJSON_CreateNumber(-42)), JsonType_Int},
      {JsonPtr(Common_cJSON_CreateDouble(2.5)), JsonType_Double},
      {JsonPtr(Common_cJSON_CreateString("text")), JsonType_String},
      {JsonPtr(Common_cJSON_CreateArray()), JsonType_Array},
      {JsonPtr(Common_cJSON_CreateObject()), JsonType_Object},
      {JsonPtr(Common_cJSON_CreateObject_ex("Caller", 7)), JsonType_Object},
  };
  for (const Case &c : cases) {
    ASSERT_NE(c.node, nullptr);
    EXPECT_EQ(c.node->type, c.type);
    EXPECT_EQ(c.node->parent, nullptr);
    EXPECT_EQ(c.node->pArrays, nullptr);
  }
  EXPECT_EQ(cases[5].node->valueint, -42);
  EXPECT_EQ(cases[6].node->valuedouble, 2.5);
  EXPECT_STREQ(cases[7].node->valuestring, "text");
  // A null string gives no node at all rather than an empty string node.
  EXPECT_EQ(Common_cJSON_CreateString(nullptr), nullptr);
}

TEST(Node, SameNameReplacesInPlaceWithoutRegardToCase) {
  JsonPtr obj(Common_cJSON_CreateObject());
  for (const char *name : {"Method", "code", "Uri"}) {
    ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), name, Common_cJSON_CreateNumber(1)), 0);
  }
  JsonNode *fresh = Common_cJSON_CreateNumber(200);
  // "Code" matches "code" regardless of case: the member is replaced in its place, takes the new
  // spelling, and the count stays at 3.
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), "Code", fresh), 0);
  EXPECT_EQ(obj->nChildCount, 3);
  EXPECT_EQ(Names(obj.get()), (std::vector<std::string>{"Method", "Code", "Uri"}));
  // Lookup also ignores case, so "CODE" finds the node just added.
  EXPECT_EQ(Common_cJSON_GetObjectItem(obj.get(), "CODE"), fresh);
  ExpectConsistent(obj.get());
  // At either end of the list as well.
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), "METHOD", Common_cJSON_CreateNull()), 0);
  // Replacing the first and last members keeps the prev, next and last links right, which the
  // consistency check confirms.
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), "uri", Common_cJSON_CreateNull()), 0);
  EXPECT_EQ(Names(obj.get()), (std::vector<std::string>{"METHOD", "Code", "uri"}));
  ExpectConsistent(obj.get());
}

TEST(Node, UnnamedItemReplacesUnnamedMember) {
  JsonPtr obj(Common_cJSON_CreateObject());
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), nullptr, Common_cJSON_CreateNumber(1)), 0);
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), "a", Common_cJSON_CreateNumber(2)), 0);
  // A second unnamed item replaces the first unnamed member rather than appending, leaving two
  // members with 3 in front.
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), nullptr, Common_cJSON_CreateNumber(3)), 0);
  EXPECT_EQ(obj->nChildCount, 2);
  EXPECT_EQ(obj->child->valueint, 3);
  // An item that brings its own name keeps it when no name is given.
  JsonNode *named = Common_Json_New("Own", JsonType_Int, nullptr, 4, 0);
  // The item already carries the name "Own" from Common_Json_New, so adding it with a null name
  // keeps that name, and "own" finds it.
  ASSERT_EQ(Common_cJSON_AddItemToObject(obj.get(), nullptr, named), 0);
  EXPECT_EQ(Common_cJSON_GetObjectItem(obj.get(), "own"), named);
  ExpectConsistent(obj.get());
}

TEST(Node, AddToObjectOnArrayAppendsAndIgnoresName) {
  JsonPtr arr(Common_cJSON_CreateArray());
  JsonNode *item = Common_cJSON_CreateNumber(9);
  // On an array, AddItemToObject appends to the index and drops the name; the member list stays
  // empty.
  ASSERT_EQ(Common_cJSON_AddItemToObject(arr.get(), "ignored", item), 0);
  ASSERT_EQ(arr->nArrayCount, 1);
  EXPECT_EQ(arr->pArrays[0], item);
  EXPECT_EQ(item->name, nullptr);
  EXPECT_EQ(arr->child, nullptr);
}

TEST(Node, AttachedNodesAndAncestorsAreRefused) {
  // A node in two containers, or a container inside itself, would be freed twice.
  JsonPtr a(Common_cJSON_CreateObject()), b(Common_cJSON_CreateArray());
  JsonNode *inner = Common_cJSON_CreateObject();
  ASSERT_EQ(Common_cJSON_AddItemToObject(a.get(), "inner", inner), 0);
  // Refused because inner already has a parent.
  EXPECT_EQ(Common_cJSON_AddItemToArray(b.get(), inner), -1);
  // Refused because a is an ancestor of inner, so adding it would close a loop.
  EXPECT_EQ(Common_cJSON_AddItemToObject(inner, "loop", a.get()), -1);
  EXPECT_EQ(Common_cJSON_AddItemToObject(inner, "self", inner), -1);
  EXPECT_EQ(Common_cJSON_AddItemToArray(b.get(), b.get()), -1);
  // A null container and a null item are both refused with -1.
  EXPECT_EQ(Common_cJSON_AddItemToObject(nullptr, "x", inner), -1);
  EXPECT_EQ(Common_cJSON_AddItemToObject(a.get(), "x", nullptr), -1);
  ExpectConsistent(a.get());
  EXPECT_EQ(b->nArrayCount, 0);
}

TEST(Node, IndexGrowsBySixteenAndIsReleasedWhenEmptied) {
  JsonPtr arr(Common_cJSON_CreateArray());
  for (int i = 0; i < 16; i++)
    ASSERT_EQ(Common_cJSON_AddItemToArray(arr.get(), Common_cJSON_CreateNumber(i)), 0);
  EXPECT_EQ(arr->nArraySize, 16);
  // Sixteen elements fill one step; the seventeenth raises capacity to 32.
  ASSERT_EQ(Common_cJSON_AddItemToArray(arr.get(), Common_cJSON_CreateNumber(16)), 0);
  EXPECT_EQ(arr->nArraySize, 32);
  ExpectConsistent(arr.get());
  // Values 0 to 16 come back in insertion order; indexes 17 and -1 are out of range and give null.
  for (int i = 0; i < 17; i++) EXPECT_EQ(Common_cJSON_GetArrayItem(arr.get(), i)->valueint, i);
  EXPECT_EQ(Common_cJSON_GetArrayItem(arr.get(), 17), nullptr);
  EXPECT_EQ(Common_cJSON_GetArrayItem(arr.get(), -1), nullptr);

  // Detaching index 5 hands that node to middle and clears its parent.
  JsonPtr middle(Common_cJSON_DetachItemFromArray(arr.get(), 5));
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->valueint, 5);
  EXPECT_EQ(middle->parent, nullptr);
  EXPECT_EQ(Common_cJSON_GetArrayItem(arr.get(), 5)->valueint, 6);  // later ones shift down
  EXPECT_EQ(arr->nArrayCount, 16);
  while (arr->nArrayCount > 1) Common_cJSON_DeleteItemFromArray(arr.get(), 0);
  // With one element left the index is still allocated; detaching that last element frees the
  // index and sets capacity back to 0.
  EXPECT_NE(arr->pArrays, nullptr);
  JsonPtr last(Common_cJSON_DetachItemFromArray(arr.get(), 0));
  EXPECT_EQ(last->valueint, 16);
  EXPECT_EQ(arr->pArrays, nullptr);
  EXPECT_EQ(arr->nArraySize, 0);
  // Detaching from an array with no index returns null.
  EXPECT_EQ(Common_cJSON_DetachItemFromArray(arr.get(), 0), nullptr);
}

TEST(Node, DetachOutOfRangeOnEmptyArrayReleasesStaleIndex) {
  JsonPtr arr(Common_cJSON_CreateArray());
  // This allocates a 16-slot index with no elements; the out-of-range detach below still frees it.
  ASSERT_EQ(Common_cJSON_ArrayCheckAndRealloc(arr.get(), "test", __LINE__), 0);
  EXPECT_EQ(arr->nArraySize, 16);
  EXPECT_EQ(Common_cJSON_DetachItemFromArray(arr.get(), 3), nullptr);
  EXPECT_EQ(arr->pArrays, nullptr);
  EXPECT_EQ(arr->nArraySize, 0);
}

TEST(Node, InsertBeyondEndFillsWithDeepCopies) {
  JsonPtr arr(Common_Json_Parse("[0]", nullptr, nullptr));
  JsonNode *item = Common_Json_Parse(R"({"k":[1,{"d":2}]})", nullptr, nullptr);
  // For "[0]" and index 2, slot 1 beyond the end is filled with a deep copy of item and item
  // itself goes to slot 2, giving three elements and two equal texts.
  ASSERT_EQ(Common_cJSON_InsertItemInArray(arr.get(), 2, item), 0);
  ASSERT_EQ(arr->nArrayCount, 3);
  EXPECT_EQ(arr->pArrays[2], item);
  EXPECT_NE(arr->pArrays[1], item);
  EXPECT_EQ(Text(arr.get()), R"([0,{"k":[1,{"d":2}]},{"k":[1,{"d":2}]}])");
  ExpectConsistent(arr.get());
  // Within range it replaces.
  ASSERT_EQ(Common_cJSON_InsertItemInArray(arr.get(), 0, Common_cJSON_CreateString("x")), 0);
  // Index 0 is in range, so the element there is replaced and the count stays at 3.
  EXPECT_EQ(arr->nArrayCount, 3);
  EXPECT_STREQ(arr->pArrays[0]->valuestring, "x");
  // Setting index 3 of an empty array gives four elements.
  JsonPtr empty(Common_cJSON_CreateArray());
  // Slots 0 to 2 get copies and slot 3 gets the item itself, so the text shows 7 four times.
  ASSERT_EQ(Common_cJSON_InsertItemInArray(empty.get(), 3, Common_cJSON_CreateNumber(7)), 0);
  EXPECT_EQ(Text(empty.get()), "[7,7,7,7]");
  JsonPtr stray(Common_cJSON_CreateNull());
  // A negative index is refused; stray stays with its JsonPtr.
  EXPECT_EQ(Common_cJSON_InsertItemInArray(empty.get(), -1, stray.get()), -1);
}

TEST(Node, ReplaceOutOfRangeChangesNothing) {
  JsonPtr arr(Common_Json_Parse("[1,2]", nullptr, nullptr));
  JsonPtr item(Common_cJSON_CreateNumber(9));
  // Index 2 of a two-element array and index -1 both fail and leave item unattached, as its null
  // parent shows.
  EXPECT_EQ(Common_cJSON_ReplaceItemInArray(arr.get(), 2, item.get()), -1);
  EXPECT_EQ(Common_cJSON_ReplaceItemInArray(arr.get(), -1, item.get()), -1);
  EXPECT_EQ(item->parent, nullptr);
  // release() passes ownership to the array only for this call, which succeeds.
  ASSERT_EQ(Common_cJSON_ReplaceItemInArray(arr.get(), 1, item.release()), 0);
  EXPECT_EQ(Text(arr.get()), "[1,9]");
  ExpectConsistent(arr.get());
}

TEST(Node, DetachAndDeleteMembers) {
  JsonPtr obj(Common_Json_Parse(R"({"a":1,"b":2,"c":3,"d":4})", nullptr, nullptr));
  // Detach looks names up regardless of case, so "B" finds "b".
  JsonPtr b(Common_cJSON_DetachItemFromObject(obj.get(), "B"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->parent, nullptr);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->prev, nullptr);
  Common_cJSON_DeleteItemFromObject(obj.get(), "a");
  Common_cJSON_DeleteItemFromObject(obj.get(), "d");
  // Deleting a name that is not present changes nothing.
  Common_cJSON_DeleteItemFromObject(obj.get(), "missing");
  EXPECT_EQ(Names(obj.get()), std::vector<std::string>{"c"});
  ExpectConsistent(obj.get());
  EXPECT_EQ(Common_cJSON_DetachItemFromObject(obj.get(), "b"), nullptr);
}

TEST(Node, DeletingNodeInsideTreeUnlinksIt) {
  JsonPtr doc(Common_Json_Parse(R"({"a":1,"b":[10,20,30],"c":3})", nullptr, nullptr));
  // Deleting a node found inside the tree unlinks it from its parent's member list first.
  Common_Json_Delete(Common_Json_GetItem(doc.get(), -1, "a"));
  // An element deleted straight from its array leaves the array whole.
  Common_Json_Delete(Common_Json_GetItem(doc.get(), 1, "b"));
  EXPECT_EQ(Text(doc.get()), R"({"b":[10,30],"c":3})");
  ExpectConsistent(doc.get());
}

TEST(Node, DuplicateShallowAndDeep) {
  JsonPtr src(Common_Json_Parse(R"({"m":{"x":1},"arr":[1,"s",{"y":2}]})", nullptr, nullptr));
  // The length is passed explicitly rather than taken from the string.
  ASSERT_EQ(Common_cJSON_SetItemExtData(src.get(), "\x00\x01\x02", 3), 0);
  ASSERT_EQ(Common_Json_SetAttrName(src.get(), nullptr, "Root"), 0);

  // Flag 0 copies type and name only: no members and no ext data.
  JsonPtr shallow(Common_cJSON_Duplicate(src.get(), 0));
  EXPECT_EQ(shallow->type, JsonType_Object);
  EXPECT_STREQ(shallow->name, "Root");
  EXPECT_EQ(shallow->child, nullptr);
  EXPECT_EQ(shallow->ExtData, nullptr);

  // Flag 1 copies the whole tree: the text matches, the ext bytes go into a new buffer, and the
  // array keeps the original's capacity.
  JsonPtr deep(Common_cJSON_Duplicate(src.get(), 1));
  EXPECT_EQ(Text(deep.get()), Text(src.get()));
  ExpectConsistent(deep.get());
  int length = 0;
  unsigned char *ext = Common_cJSON_GetItemExtData(deep.get(), &length);
  ASSERT_EQ(length, 3);
  EXPECT_NE(ext, src->ExtData);
  EXPECT_EQ(std::memcmp(ext, "\x00\x01\x02", 3), 0);
  JsonNode *arr = Common_Json_GetItem(deep.get(), -1, "arr");
  EXPECT_EQ(arr->nArraySize, 16);  // same capacity as the original
  EXPECT_NE(arr, Common_Json_GetItem(src.get(), -1, "arr"));

  // The copy owns its string even when the original borrows one.
  static char borrowed[] = "borrowed";
  JsonPtr ref(Common_cJSON_CreateNull());
  // JsonFlag_Reference marks valuestring as borrowed; the copy gets its own string and a plain
  // String type.
  ref->type = JsonType_String | JsonFlag_Reference;
  ref->valuestring = borrowed;
  JsonPtr copy(Common_cJSON_Duplicate(ref.get(), 1));
  EXPECT_EQ(copy->type, JsonType_String);
  EXPECT_NE(copy->valuestring, borrowed);
  // A null source gives a null copy.
  EXPECT_EQ(Common_cJSON_Duplicate(nullptr, 1), nullptr);

  // An array whose index is allocated but empty is copied without one.
  JsonPtr empty(Common_cJSON_CreateArray());
  // The copy of an array whose index is allocated but empty comes without an index.
  ASSERT_EQ(Common_cJSON_ArrayCheckAndRealloc(empty.get(), "test", __LINE__), 0);
  JsonPtr empty_copy(Common_cJSON_Duplicate(empty.get(), 1));
  EXPECT_EQ(empty_copy->pArrays, nullptr);
  EXPECT_EQ(empty_copy->nArraySize, 0);
}

TEST(Node, DeletingBorrowedStringLeavesItAlone) {
  // ASan reports a free of this static buffer if the flag were ignored.
  static char borrowed[] = "borrowed";
  JsonNode *ref = Common_cJSON_CreateNull();
  ref->type = JsonType_String | JsonFlag_Reference;
  ref->valuestring = borrowed;
  // The node is deleted directly rather than through a JsonPtr, so this single call is the one
  // under test.
  Common_cJSON_Delete(ref);
  EXPECT_STREQ(borrowed, "borrowed");
}

TEST(Node, ExtDataSetReplaceClear) {
  JsonPtr node(Common_cJSON_CreateObject());
  EXPECT_EQ(Common_cJSON_SetItemExtData(nullptr, "x", 1), -1);
  ASSERT_EQ(Common_cJSON_SetItemExtData(node.get(), "abcd", 4), 0);
  // The second set replaces the first buffer, and the reported length becomes 2.
  ASSERT_EQ(Common_cJSON_SetItemExtData(node.get(), "xy", 2), 0);
  int length = -1;
  EXPECT_EQ(std::memcmp(Common_cJSON_GetItemExtData(node.get(), &length), "xy", 2), 0);
  EXPECT_EQ(length, 2);
  // Null data clears the buffer even with a length of 5; the getter then returns null and sets the
  // length to 0.
  ASSERT_EQ(Common_cJSON_SetItemExtData(node.get(), nullptr, 5), 0);
  EXPECT_EQ(Common_cJSON_GetItemExtData(node.get(), &length), nullptr);
  EXPECT_EQ(length, 0);
  ASSERT_EQ(Common_cJSON_SetItemExtData(node.get(), "xy", 2), 0);
  // A length of 0 clears the buffer as well.
  ASSERT_EQ(Common_cJSON_SetItemExtData(node.get(), "xy", 0), 0);
  EXPECT_EQ(node->ExtData, nullptr);
}

TEST(Node, InconsistentMemberListIsReportedAndRepaired) {
  JsonPtr obj(Common_Json_Parse(R"({"a":1})", nullptr, nullptr));
  obj->nChildCount = 3;  // a count that does not match the list
  testing::internal::CaptureStdout();
  // Deleting the only child while the count says 3 prints one error line carrying the tag and
  // line, and clears both child and last.
  Common_cJSON_Delete_ex(obj->child, "test", 42);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[Common_cJSON_Delete_ex.42] json node error !***********************************\n");
  EXPECT_EQ(obj->child, nullptr);
  EXPECT_EQ(obj->last, nullptr);
  // The count is put back so the object's own teardown sees a consistent node.
  obj->nChildCount = 0;
}

TEST(Node, InconsistentIndexIsReported) {
  JsonPtr arr(Common_cJSON_CreateArray());
  arr->nArraySize = 16;  // capacity without an index
  testing::internal::CaptureStdout();
  // A capacity with no index prints a warning line and resets nArraySize to 0.
  Common_cJSON_ArrayFree_pArrays(arr.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "!!!!!!!!!!!!!!!!!!!*******************************************\n");
  EXPECT_EQ(arr->nArraySize, 0);
}

}  // namespace
}  // namespace json_test
