// The JSON document of the service: a tree of JsonNode records with parent links,
// its text form (a lenient reader, a formatted and a compact writer) and access by
// slash-separated member paths. Every request and answer of the service is such a
// tree; other subsystems normally use only the Common_Json_ path layer below.
//
// Trees are not locked: a tree belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "common/base.h"

// Type code, kept in the low byte of JsonNode::type.
enum JsonType : int {
  JsonType_False = 0,
  JsonType_True = 1,
  JsonType_Null = 2,
  JsonType_Int = 3,
  JsonType_Double = 4,
  JsonType_String = 5,
  JsonType_Array = 6,
  JsonType_Object = 7,
};

// Bit of JsonNode::type: the value string is borrowed and is not released with the
// node. The path layer reports the whole type word, flags included.
constexpr int JsonFlag_Reference = 0x100;

// The low byte of a type word.
constexpr int Common_Json_TypeCode(int type) { return type & 0xFF; }

// Arrays and objects nest at most this deep, both in text read from a peer and in
// text written, so that "[[[[..." cannot exhaust the stack of the reading thread.
constexpr int JSON_MAX_DEPTH = 512;

// The item index of an array grows by this many entries at a time.
constexpr int JSON_ARRAY_STEP = 16;

struct JsonNode {
  JsonNode *next;    // next member in the parent object's member list
  JsonNode *prev;    // previous member
  JsonNode *child;   // first member (objects)
  JsonNode *last;    // last member (objects)
  JsonNode *parent;  // object or array holding this node; null for a root
  int nChildCount;   // number of nodes in the member list
  int type;          // JsonType code plus flags
  // The two texts of a node read from text share the node's block: replace or release
  // them only through the operations below, never with Common_Free.
  char *valuestring;       // owned (unless JsonFlag_Reference) string value, type 5
  int valueint;            // integer value, type 3 (and 1 for a true read from text)
  double valuedouble;      // double value, type 4
  JsonNode **pArrays;      // item index of an array: pArrays[0 .. nArrayCount - 1]
  int nArrayCount;         // used entries of pArrays
  int nArraySize;          // allocated entries of pArrays; 0 exactly when pArrays is null
  unsigned char *ExtData;  // owned opaque block, or null
  int nExtDataLen;         // bytes in ExtData
  char *name;              // owned member name, or null
};

// ---------------------------------------------------------------------------------
// Node layer. Creation returns a detached node, or null when memory runs out. The
// plain forms account the node under their own name; the _ex forms under the
// caller's tag and line.
JsonNode *Common_cJSON_CreateNull();
JsonNode *Common_cJSON_CreateTrue();
JsonNode *Common_cJSON_CreateFalse();
JsonNode *Common_cJSON_CreateBool(int flag);
JsonNode *Common_cJSON_CreateNumber(int value);
JsonNode *Common_cJSON_CreateDouble(double value);
JsonNode *Common_cJSON_CreateString(const char *text);  // null text: null
JsonNode *Common_cJSON_CreateArray();
JsonNode *Common_cJSON_CreateObject();

JsonNode *Common_cJSON_CreateNull_ex(const char *tag, int line);
JsonNode *Common_cJSON_CreateTrue_ex(const char *tag, int line);
JsonNode *Common_cJSON_CreateFalse_ex(const char *tag, int line);
JsonNode *Common_cJSON_CreateBool_ex(int flag, const char *tag, int line);
JsonNode *Common_cJSON_CreateNumber_ex(int value, const char *tag, int line);
JsonNode *Common_cJSON_CreateDouble_ex(double value, const char *tag, int line);
JsonNode *Common_cJSON_CreateString_ex(const char *text, const char *tag, int line);
JsonNode *Common_cJSON_CreateArray_ex(const char *tag, int line);
JsonNode *Common_cJSON_CreateObject_ex(const char *tag, int line);

// Adds item as a member named name (the item keeps its own name when name is null);
// a member of the same name (case-insensitive; two null names are equal) is replaced
// in place and deleted. On an array, appends item and ignores the name.
// Returns 0 when item was attached; -1 (item stays the caller's) otherwise.
int Common_cJSON_AddItemToObject(JsonNode *object, const char *name, JsonNode *item);
// Appends item to the array's index. 0 when attached; -1 (item stays the caller's)
// for null arguments or when the index cannot grow.
int Common_cJSON_AddItemToArray(JsonNode *array, JsonNode *item);
// First member named name (case-insensitive; two null names are equal), or null.
JsonNode *Common_cJSON_GetObjectItem(const JsonNode *object, const char *name);
// pArrays[index] for 0 <= index < nArrayCount, else null.
JsonNode *Common_cJSON_GetArrayItem(const JsonNode *array, int index);
// Unlink and hand back to the caller (next, prev and parent cleared), or null.
JsonNode *Common_cJSON_DetachItemFromObject(JsonNode *object, const char *name);
JsonNode *Common_cJSON_DetachItemFromArray(JsonNode *array, int index);
void Common_cJSON_DeleteItemFromObject(JsonNode *object, const char *name);
void Common_cJSON_DeleteItemFromArray(JsonNode *array, int index);
// Puts item at index (0 <= index < nArrayCount) and deletes the old element.
// 0 when item was attached; -1 (item stays the caller's) when out of range.
int Common_cJSON_ReplaceItemInArray(JsonNode *array, int index, JsonNode *item);
// Replaces the element at index, or fills the array with deep copies of item up to
// index and then appends item itself. 0 when item itself was attached; -1 (item
// stays the caller's) otherwise; copies already appended stay in the array.
int Common_cJSON_InsertItemInArray(JsonNode *array, int index, JsonNode *item);
// A copy of node without the reference flag; with recursive non-zero also its
// elements, members and ExtData. Null on allocation failure.
JsonNode *Common_cJSON_Duplicate(const JsonNode *node, int recursive);
// Deletes node and everything below it, unlinking it from a parent object first.
void Common_cJSON_Delete(JsonNode *node);
void Common_cJSON_Delete_ex(JsonNode *node, const char *tag, int line);
// Replaces the ExtData block by a copy of length bytes of data (or clears it when
// data is null or length <= 0). -1 for a null node or when the copy fails.
int Common_cJSON_SetItemExtData(JsonNode *node, const void *data, int length);
// The ExtData block (or null) and its length (when length is given).
unsigned char *Common_cJSON_GetItemExtData(const JsonNode *node, int *length);
// Makes room for one more element. 0 when there is room; -1 when the index could
// not grow (it then stays as it was).
int Common_cJSON_ArrayCheckAndRealloc(JsonNode *array, const char *tag, int line);
// Deletes every element and releases the item index.
void Common_cJSON_ArrayFree_pArrays(JsonNode *array);

// ---------------------------------------------------------------------------------
// Text. Common_Json_Parse reads the first value of a NUL-terminated text into a new
// tree: null on a syntax error (errpos, when given, then points at the byte where
// reading failed; it is null when memory ran out), or the root, with end (when given)
// just past that value. The writers return a new text (release it with Common_Free)
// and its length in bytes (when length is given); null when memory runs out, a node
// has an unknown type code, or the tree nests deeper than JSON_MAX_DEPTH.
JsonNode *Common_Json_Parse(const char *text, const char **end, const char **errpos);
char *Common_Json_Print(const JsonNode *node, int *length);   // formatted
char *Common_Json_ToText(const JsonNode *node, int *length);  // compact, one line

// printf-like sink of Common_Json_StandardPrint.
using JsonPrinter = int (*)(const char *format, ...);
// Prints prefix, the formatted text of node and suffix (null counts as empty) with
// "%s%s%s" through printer, or to standard output when printer is null.
void Common_Json_StandardPrint(const JsonNode *node, const char *prefix, const char *suffix,
                               JsonPrinter printer);

// ---------------------------------------------------------------------------------
// Path layer. Paths are member names separated by "/", "." or a backslash (a
// leading separator is optional), each name optionally followed by "[n]" to select
// an array element; names compare without regard to case. index is -1 when no array
// element is meant, else the element of the array at the end of the path.

// Splits off the first segment of path: name receives a new copy of its name (only
// when one was found; the caller presets it to null and releases it with
// Common_Free), index its bracket index or -1, rest the start of the next segment or
// null. -1 for a null or invalid path or when memory runs out, else 0.
int Common_UriOneParse(const char *path, int *index, char **name, const char **rest);

// A detached node of the given type code (0..7) with its value (a copy of string for
// type 5) and a copy of name when given. Null for an unknown type, type 5 without a
// string, or when memory runs out.
JsonNode *Common_Json_New(const char *name, int type, const char *string, int integer, double dbl);
// The same, accounted under the caller's tag and line.
JsonNode *Common_Json_New_ex(const char *name, int type, const char *string, int integer,
                             double dbl, const char *tag, int line);
// Attaches item below start at path/index (replacing a member of the same name or
// the element at index). 0 on success; -1 when start or item is null or the path
// leads nowhere valid, and item then stays the caller's.
int Common_Json_AddItem(JsonNode *start, int index, const char *path, JsonNode *item);
// The node at path/index below start, or null. (start, -1, null) gives null.
JsonNode *Common_Json_GetItem(JsonNode *start, int index, const char *path);
// Finds the node like Common_Json_GetItem and stores its type word, value string
// (borrowed), integer and double value into each output given. Returns the node; when
// nothing is found returns null and leaves every output untouched (callers preset them).
JsonNode *Common_Json_GetAttrValue(JsonNode *start, int index, const char *path, int *type,
                                   const char **string, int *integer, double *dbl);
// Create-or-replace of a value at path/index; returns the new node, or null (the
// new node is then deleted again). A missing intermediate member is not created.
JsonNode *Common_Json_SetAttrValue(JsonNode *start, int index, const char *path, int type,
                                   const char *string, int integer, double dbl);
JsonNode *Common_Json_SetAttrValueTagged(JsonNode *start, int index, const char *path, int type,
                                         const char *string, int integer, double dbl,
                                         const char *tag, int line);
// Renames the node at path (start itself when path is null). -1 when start or name
// is null, nothing is found, or memory runs out.
int Common_Json_SetAttrName(JsonNode *start, const char *path, const char *name);
// Deletes node and its subtree (unlinking it from its object first); null does nothing.
void Common_Json_Delete(JsonNode *node);

// Walking an object member by member; null for a null node.
JsonNode *Common_Json_GetChild(const JsonNode *node);
JsonNode *Common_Json_GetNext(const JsonNode *node);
JsonNode *Common_Json_GetParent(const JsonNode *node);
// Stores each requested field of node (name and value string borrowed). -1 for a
// null node, else 0.
int Common_Json_GetInfo(const JsonNode *node, const char **name, int *type, const char **string,
                        int *integer, double *dbl);

// ---------------------------------------------------------------------------------
// Typed access by path: what most callers of Common_Json_GetAttrValue and
// Common_Json_SetAttrValue want, a text, a number or a flag at one path (no array
// index; paths as in the path layer).
//
// A getter stores the value into *out and returns true only when the node exists and
// holds that type; otherwise it returns false and leaves *out as it was, so a caller
// presets its default. A null start finds nothing.
//
// JsonGetText: a string node; the borrowed form points into the tree.
bool JsonGetText(JsonNode *start, const char *path, const char **out);
bool JsonGetText(JsonNode *start, const char *path, std::string *out);
// JsonGetInt: an integer node only.
bool JsonGetInt(JsonNode *start, const char *path, int *out);
// JsonGetNumber: an integer node, or a double whose value lies within int (its
// fraction cut off), as a peer may write a whole number as "69.0".
bool JsonGetNumber(JsonNode *start, const char *path, int *out);
// JsonGetBool: a true or false node.
bool JsonGetBool(JsonNode *start, const char *path, bool *out);
//
// A putter creates or replaces the node at path, like Common_Json_SetAttrValue, and
// returns whether it is now there: false when memory runs out, an intermediate member
// is missing, or the text is null (nothing is written then).
bool JsonPutText(JsonNode *start, const char *path, const char *text);
bool JsonPutText(JsonNode *start, const char *path, const std::string &text);
bool JsonPutInt(JsonNode *start, const char *path, int value);
bool JsonPutBool(JsonNode *start, const char *path, bool value);

// ---------------------------------------------------------------------------------
// Owners, so that an early return never leaks a document or a text.
struct JsonDeleter {
  void operator()(JsonNode *node) const { Common_Json_Delete(node); }
};
using JsonPtr = std::unique_ptr<JsonNode, JsonDeleter>;
// A text of Common_Json_Print / Common_Json_ToText.
using JsonText = CommonPtr<char>;
