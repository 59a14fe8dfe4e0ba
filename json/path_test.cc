/*
 * Tests the JSON path helpers: splitting a path into its first segment, finding nodes by path and
 * index, building documents by setting values at paths, attaching caller-made items, renaming and
 * walking members, and tagging allocations in the memory report. Most suites are parameterised
 * tables whose rows give an input and the expected return and compact document text. The Text and
 * Parse helpers turn trees into compact text and text into owned trees. The accounting test
 * enables memory debugging before it builds any tree, reads one report while the trees live and
 * another after deleting them, and disables debugging last.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/memdebug.h"
#include "json/json.h"

namespace json_test {
namespace {

// Renders the node as compact text, or "<null>" when the writer returns null, so an expected text
// never matches a missing node.
std::string Text(const JsonNode *node) {
  JsonText text(Common_Json_ToText(node, nullptr));
  return text != nullptr ? text.get() : "<null>";
}

// A failed parse is recorded as a test failure tagged with the input, but the null document is
// still returned to the caller.
JsonPtr Parse(const char *text) {
  JsonPtr doc(Common_Json_Parse(text, nullptr, nullptr));
  EXPECT_NE(doc, nullptr) << text;
  return doc;
}

// ---------------------------------------------------------------------------------
// Splitting a path.

struct SegmentCase {
  const char *path;
  // Expected return: 0 when the segment is accepted, -1 when it is rejected.
  int result;
  const char *name;  // null: no name
  // Expected bracket index; -1 when the segment has no bracket.
  int index;
  const char *rest;  // null: no rest
};

class SegmentTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, SplitsFirstSegment) {
  const SegmentCase &c = GetParam();
  char *name = nullptr;
  // Outputs start from sentinels so the test can tell whether the call wrote them.
  int index = 99;
  const char *rest = "unset";
  EXPECT_EQ(Common_UriOneParse(c.path, &index, &name, &rest), c.result) << c.path;
  // Takes the allocated name so it is freed however the test ends.
  CommonPtr<char> owned(name);
  // On rejection only the name is checked; index and rest are not compared.
  if (c.result != 0) {
    EXPECT_EQ(name, nullptr);
    return;
  }
  if (c.name == nullptr) {
    EXPECT_EQ(name, nullptr) << c.path;
  } else {
    EXPECT_STREQ(name, c.name) << c.path;
  }
  EXPECT_EQ(index, c.index) << c.path;
  if (c.rest == nullptr) {
    EXPECT_EQ(rest, nullptr) << c.path;
  } else {
    ASSERT_NE(rest, nullptr) << c.path;
    EXPECT_STREQ(rest, c.rest) << c.path;
  }
}

// Separators '/', '.' and '\\' are interchangeable, and empty and "." segments are skipped. An
// index too large for an int saturates, as "a[99999999999]" gives 0x7FFFFFFF. Only the first
// bracket is read, so "a[1][2]" gives 1 and no rest. Spaces, quotes, non-ASCII bytes and empty,
// negative or non-digit indexes reject the segment.
INSTANTIATE_TEST_SUITE_P(
    Path, SegmentTest,
    testing::Values(
        SegmentCase{"/Data/Progress", 0, "Data", -1, "Progress"},
        SegmentCase{"Header/Code", 0, "Header", -1, "Code"}, SegmentCase{"a[2]/b", 0, "a", 2, "b"},
        SegmentCase{"a.b", 0, "a", -1, "b"}, SegmentCase{"a\\b", 0, "a", -1, "b"},
        SegmentCase{"//./a//b", 0, "a", -1, "b"},
        SegmentCase{"Mac-Addr_2", 0, "Mac-Addr_2", -1, nullptr},
        SegmentCase{"a/", 0, "a", -1, nullptr}, SegmentCase{"/", 0, nullptr, -1, nullptr},
        SegmentCase{"", 0, nullptr, -1, nullptr}, SegmentCase{"a/[1]", 0, "a", 1, nullptr},
        SegmentCase{"a[1][2]", 0, "a", 1, nullptr}, SegmentCase{"a[007]/b", 0, "a", 7, "b"},
        SegmentCase{"a[99999999999]", 0, "a", 0x7FFFFFFF, nullptr},
        SegmentCase{"a b", -1, nullptr, -1, nullptr},
        SegmentCase{"a[1]b", -1, nullptr, -1, nullptr},
        SegmentCase{"a[x]", -1, nullptr, -1, nullptr}, SegmentCase{"[1]", -1, nullptr, -1, nullptr},
        SegmentCase{"a[", -1, nullptr, -1, nullptr}, SegmentCase{"a[]", -1, nullptr, -1, nullptr},
        SegmentCase{"a[-1]", -1, nullptr, -1, nullptr},
        SegmentCase{"a[1", -1, nullptr, -1, nullptr}, SegmentCase{"a]", -1, nullptr, -1, nullptr},
        SegmentCase{"a/\"b\"", -1, nullptr, -1, nullptr},
        SegmentCase{"caf\xC3\xA9", -1, nullptr, -1, nullptr},
        SegmentCase{"a/b c", 0, "a", -1, "b c"}));  // later segments are checked in turn

// Each output pointer may be null. A null path fails yet still resets index to -1 and rest to
// null.
TEST(Path, SegmentOutputsAreOptionalAndNullPathFails) {
  EXPECT_EQ(Common_UriOneParse("a/b", nullptr, nullptr, nullptr), 0);
  int index = 5;
  const char *rest = "x";
  EXPECT_EQ(Common_UriOneParse(nullptr, &index, nullptr, &rest), -1);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(rest, nullptr);
}

// ---------------------------------------------------------------------------------
// Finding nodes.

constexpr const char *kDoc =
    R"({"Header":{"Method":"GET","Uri":"/Update/Start","Code":0},)"
    R"("Data":{"Ipv4":"192.168.1.10","MacInfo":[{"EthName":"eth0"},{"EthName":"eth1"}],)"
    R"("List":[5,6,7],"Nested":[[1,2],[3]]}})";

struct FindCase {
  const char *path;
  // Index applied when the walk reaches an array; -1 means no element is chosen.
  int index;
  const char *found;  // compact text of the node, or null
};

class FindTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindTest, WalksSegments) {
  JsonPtr doc = Parse(kDoc);
  const FindCase &c = GetParam();
  // The walk starts at the document root for every case.
  JsonNode *node = Common_Json_GetItem(doc.get(), c.index, c.path);
  if (c.found == nullptr) {
    EXPECT_EQ(node, nullptr) << c.path << " " << c.index;
  } else {
    EXPECT_EQ(Text(node), c.found) << c.path << " " << c.index;
  }
}

// Names match without regard to case, as "header.uri" shows. An index reaching an array member
// selects its element. Without an index, the array itself has no named members to descend into.
INSTANTIATE_TEST_SUITE_P(
    Path, FindTest,
    testing::Values(
        FindCase{"/Header/Code", -1, "0"}, FindCase{"header.uri", -1, "\"/Update/Start\""},
        FindCase{"Data\\Ipv4", -1, "\"192.168.1.10\""},
        FindCase{"/", -1, kDoc},  // no segments: the start itself
        FindCase{nullptr, -1, nullptr}, FindCase{"/Header/Missing", -1, nullptr},
        FindCase{"/Missing/Code", -1, nullptr}, FindCase{"/Header/Code/Deeper", -1, nullptr},
        FindCase{"/Header/Co de", -1, nullptr}, FindCase{"/Data/List", 1, "6"},
        FindCase{"/Data/List", 3, nullptr},
        FindCase{"/Header", 0, nullptr},  // an index on a non-array
        FindCase{"/Data/MacInfo/EthName", 1, "\"eth1\""},
        FindCase{"/Data/MacInfo/EthName", -1, nullptr},  // which element?
        FindCase{"/Data/MacInfo/EthName/x", 0, nullptr},
        FindCase{"/Data/MacInfo/Missing", 0, nullptr},
        // A bracket selects an element of the node reached so far; its name is not read.
        FindCase{"/Data/List/x[2]", -1, "7"}, FindCase{"/Data/Nested/x[0]", -1, "[1,2]"},
        FindCase{"/Data/Nested/[0]", -1,
                 nullptr},  // the bracket belongs to "Nested": Data is no array
        FindCase{"/Data/Nested/a[0]/b[1]", -1, "2"}, FindCase{"/Data/Nested/a[1]", 0, "3"},
        FindCase{"/Data/Nested/a[9]", -1, nullptr}, FindCase{"/Data/x[0]", -1, nullptr}));

// With no path the index alone selects an element of the start array; out-of-range and negative
// indexes give null, as does a null start.
TEST(Path, ArrayElementWithoutPath) {
  JsonPtr arr = Parse("[10,20,30]");
  EXPECT_EQ(Common_Json_GetItem(arr.get(), 1, nullptr)->valueint, 20);
  EXPECT_EQ(Common_Json_GetItem(arr.get(), 5, nullptr), nullptr);
  EXPECT_EQ(Common_Json_GetItem(arr.get(), -1, nullptr), nullptr);
  EXPECT_EQ(Common_Json_GetItem(nullptr, 0, nullptr), nullptr);
}

// Nothing is written to the outputs when the path finds no node; on success the string output
// points into the tree.
TEST(Path, GetAttrValueLeavesPresetsWhenNothingFound) {
  JsonPtr doc = Parse(kDoc);
  int type = -7, integer = -7;
  const char *string = "preset";
  double dbl = -7.5;
  EXPECT_EQ(Common_Json_GetAttrValue(doc.get(), -1, "/Header/Nope", &type, &string, &integer, &dbl),
            nullptr);
  EXPECT_EQ(type, -7);
  EXPECT_STREQ(string, "preset");
  EXPECT_EQ(integer, -7);
  EXPECT_EQ(dbl, -7.5);
  JsonNode *uri =
      Common_Json_GetAttrValue(doc.get(), -1, "/Header/Uri", &type, &string, &integer, &dbl);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(type, JsonType_String);
  EXPECT_EQ(string, uri->valuestring);  // borrowed, not copied
  // The whole type word is reported, flags included.
  uri->type |= JsonFlag_Reference;
  Common_Json_GetAttrValue(doc.get(), -1, "/Header/Uri", &type, nullptr, nullptr, nullptr);
  EXPECT_EQ(type, JsonType_String | JsonFlag_Reference);
  // Restores the plain type before the tree is written or deleted.
  uri->type = JsonType_String;
}

// ---------------------------------------------------------------------------------
// Building documents.

TEST(Path, DocumentsAreBuiltParentFirst) {
  JsonPtr doc(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  // Fails because "Header" does not exist yet: setting never creates intermediate members.
  EXPECT_EQ(Common_Json_SetAttrValue(doc.get(), -1, "Header/Code", JsonType_Int, nullptr, 200, 0),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Header", JsonType_Object, nullptr, 0, 0),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "Header/Code", JsonType_Int, nullptr, 200, 0),
            nullptr);
  // Setting an existing member overwrites it in place, so Code keeps its position and ends up -6.
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "Header/Code", JsonType_Int, nullptr, -6, 0),
            nullptr);
  ASSERT_NE(
      Common_Json_SetAttrValue(doc.get(), -1, "/Header/Describe", JsonType_String, "fail", 0, 0),
      nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Data", JsonType_Object, nullptr, 0, 0),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Data/Rate", JsonType_Double, nullptr, 0, 0.5),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Data/On", JsonType_True, nullptr, 0, 0),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Data/Off", JsonType_False, nullptr, 0, 0),
            nullptr);
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/Data/None", JsonType_Null, nullptr, 0, 0),
            nullptr);
  // Doubles are written with six decimals, as 0.5 becomes 0.500000.
  EXPECT_EQ(Text(doc.get()), R"({"Header":{"Code":-6,"Describe":"fail"},)"
                             R"("Data":{"Rate":0.500000,"On":true,"Off":false,"None":null}})");
  // Setting a container path replaces it with everything below it.
  ASSERT_NE(Common_Json_SetAttrValue(doc.get(), -1, "/header", JsonType_Object, nullptr, 0, 0),
            nullptr);
  // Lookup by "Header" still finds the member now named "header", and the replacement object is
  // empty.
  EXPECT_EQ(Text(Common_Json_GetItem(doc.get(), -1, "Header")), "{}");
  // The new member takes the name as written in the path and keeps the first position; a count of
  // 2 shows it replaced the old member instead of being appended.
  EXPECT_STREQ(doc->child->name, "header");
  EXPECT_EQ(doc->nChildCount, 2);
}

TEST(Path, ArrayOfObjectsFilledMemberByMember) {
  JsonPtr doc = Parse(R"({"Data":{}})");
  // The returned array node is then used as the start node, with an index choosing each element.
  JsonNode *macs =
      Common_Json_SetAttrValue(doc.get(), -1, "/Data/MacInfo", JsonType_Array, nullptr, 0, 0);
  ASSERT_NE(macs, nullptr);
  // Index 0 on the empty array creates an object element holding the member.
  ASSERT_NE(Common_Json_SetAttrValue(macs, 0, "EthName", JsonType_String, "eth0", 0, 0), nullptr);
  ASSERT_NE(
      Common_Json_SetAttrValue(macs, 0, "MacAddr", JsonType_String, "00:11:22:33:44:55", 0, 0),
      nullptr);
  // Index 1 appends a second object; element 0 keeps its two members.
  ASSERT_NE(Common_Json_SetAttrValue(macs, 1, "EthName", JsonType_String, "wlan0", 0, 0), nullptr);
  EXPECT_EQ(Text(doc.get()),
            R"({"Data":{"MacInfo":[{"EthName":"eth0","MacAddr":"00:11:22:33:44:55"},)"
            R"({"EthName":"wlan0"}]}})");
  // Beyond the end: the gap is filled with copies of the new element.
  JsonPtr arr(Common_cJSON_CreateArray());
  // Index 2 on an empty array gives three elements, all alike.
  ASSERT_NE(Common_Json_SetAttrValue(arr.get(), 2, "Label", JsonType_Int, nullptr, 3, 0), nullptr);
  EXPECT_EQ(Text(arr.get()), R"([{"Label":3},{"Label":3},{"Label":3}])");
  // An element that is no object takes no members.
  JsonPtr nums = Parse("[1]");
  // Fails and leaves the number element untouched.
  EXPECT_EQ(Common_Json_SetAttrValue(nums.get(), 0, "Label", JsonType_Int, nullptr, 3, 0), nullptr);
  EXPECT_EQ(Text(nums.get()), "[1]");
}

struct AddCase {
  const char *doc;
  int index;
  const char *path;
  int result;
  const char *after;  // compact text of the document afterwards
};

class AddTest : public testing::TestWithParam<AddCase> {};

TEST_P(AddTest, AttachesOrLeavesItemToCaller) {
  const AddCase &c = GetParam();
  JsonPtr doc = Parse(c.doc);
  // Named "Own" so that adding with no path uses the item's own name.
  JsonNode *item = Common_Json_New("Own", JsonType_String, "v", 0, 0);
  int result = Common_Json_AddItem(doc.get(), c.index, c.path, item);
  EXPECT_EQ(result, c.result) << c.doc << " " << (c.path ? c.path : "(null)") << " " << c.index;
  // On failure the item must be unattached and is deleted here; on success the document owns it.
  if (result != 0) {
    EXPECT_EQ(item->parent, nullptr);
    Common_Json_Delete(item);  // still the caller's
  }
  EXPECT_EQ(Text(doc.get()), c.after) << (c.path ? c.path : "(null)");
}

// An existing member whose name differs only in case, such as "own", is replaced. On an array
// start node with no path, the index picks the slot to replace or fill, and gaps are filled as
// with setting.
INSTANTIATE_TEST_SUITE_P(
    Path, AddTest,
    testing::Values(
        AddCase{R"({"a":{}})", -1, "a/b", 0, R"({"a":{"b":"v"}})"},
        AddCase{R"({"a":{}})", -1, nullptr, 0, R"({"a":{},"Own":"v"})"},  // under its own name
        AddCase{R"({"a":{}})", -1, "/", 0, R"({"a":{},"Own":"v"})"},
        AddCase{R"({"a":{},"own":1})", -1, nullptr, 0, R"({"a":{},"Own":"v"})"},
        AddCase{R"({"a":{}})", -1, "a/b/c", -1, R"({"a":{}})"},  // no intermediate members made
        AddCase{R"({"a":{}})", 0, "a/b", -1, R"({"a":{}})"},
        AddCase{R"({"a":1})", -1, "a/b", -1, R"({"a":1})"},  // no members below a number
        AddCase{R"({"a":[]})", -1, "a/b", -1, R"({"a":[]})"},
        AddCase{R"({"a":[]})", 0, "a/b", 0, R"({"a":[{"b":"v"}]})"},
        // An index reaches an array only as the start node (or through a bracket).
        AddCase{R"({"a":[]})", 1, "a", -1, R"({"a":[]})"},
        AddCase{R"({"a":[1,2]})", -2, "a", -1, R"({"a":[1,2]})"},
        AddCase{R"({"a":[1,2]})", -1, "a", 0, R"({"a":"v"})"},  // replaces the member
        AddCase{"[1,2]", 0, nullptr, 0, R"(["v",2])"}, AddCase{"[]", 1, nullptr, 0, R"(["v","v"])"},
        AddCase{"[]", -1, nullptr, -1, "[]"}, AddCase{"[]", -2, nullptr, -1, "[]"},
        AddCase{R"([[1,2]])", 1, "x[0]", 0, R"([[1,"v"]])"},
        AddCase{R"({"a":{}})", 0, "a", -1, R"({"a":{}})"},
        AddCase{R"({"a":[{}]})", -1, "a/x[0]/b", 0, R"({"a":[{"b":"v"}]})"},
        AddCase{R"({"a":[{}]})", -1, "a/x[1]/b", -1, R"({"a":[{}]})"},
        AddCase{R"({"a":{}})", -1, "a/x[0]", -1, R"({"a":{}})"},
        AddCase{R"({"a":[[]]})", 0, "a/b/c", -1, R"({"a":[[]]})"},
        AddCase{R"({"a":{}})", -1, "a/b c", -1, R"({"a":{}})"}));

// Null start or null item fails; the item stays owned by its JsonPtr.
TEST(Path, AddRejectsNullsAndLeavesItem) {
  JsonPtr doc = Parse("{}");
  JsonPtr item(Common_cJSON_CreateNull());
  EXPECT_EQ(Common_Json_AddItem(nullptr, -1, "a", item.get()), -1);
  EXPECT_EQ(Common_Json_AddItem(doc.get(), -1, "a", nullptr), -1);
  EXPECT_EQ(Common_Json_SetAttrValue(nullptr, -1, "a", JsonType_Null, nullptr, 0, 0), nullptr);
}

// A string node needs a non-null string, and types 8 and -1 are rejected.
TEST(Path, NewChecksTypeAndString) {
  EXPECT_EQ(Common_Json_New("x", JsonType_String, nullptr, 0, 0), nullptr);
  EXPECT_EQ(Common_Json_New("x", 8, nullptr, 0, 0), nullptr);
  EXPECT_EQ(Common_Json_New("x", -1, nullptr, 0, 0), nullptr);
  JsonPtr s(Common_Json_New("Name", JsonType_String, "text", 0, 0));
  EXPECT_STREQ(s->name, "Name");
  EXPECT_STREQ(s->valuestring, "text");
  JsonPtr d(Common_Json_New(nullptr, JsonType_Double, nullptr, 3, 1.25));
  EXPECT_EQ(d->name, nullptr);
  EXPECT_EQ(d->valuedouble, 1.25);
  // An int node takes the integer argument; the double argument is ignored.
  JsonPtr i(Common_Json_New(nullptr, JsonType_Int, nullptr, 3, 1.25));
  EXPECT_EQ(i->valueint, 3);
}

TEST(Path, RenameAndWalk) {
  JsonPtr doc = Parse(R"({"Header":{"A":1,"B":2}})");
  EXPECT_EQ(Common_Json_SetAttrName(doc.get(), "/Header/A", "Renamed"), 0);
  EXPECT_EQ(Common_Json_SetAttrName(doc.get(), "/Header/Missing", "X"), -1);
  // A null new name fails and leaves "B" unchanged, as the printed text confirms.
  EXPECT_EQ(Common_Json_SetAttrName(doc.get(), "/Header/B", nullptr), -1);
  EXPECT_EQ(Common_Json_SetAttrName(nullptr, nullptr, "X"), -1);
  EXPECT_EQ(Text(doc.get()), R"({"Header":{"Renamed":1,"B":2}})");

  std::string walked;
  JsonNode *header = Common_Json_GetItem(doc.get(), -1, "Header");
  // Members come back in document order, each reporting its object as parent.
  for (JsonNode *m = Common_Json_GetChild(header); m != nullptr; m = Common_Json_GetNext(m)) {
    const char *name = nullptr;
    int type = -1, integer = -1;
    // Output pointers not wanted may be null.
    ASSERT_EQ(Common_Json_GetInfo(m, &name, &type, nullptr, &integer, nullptr), 0);
    walked += std::string(name) + "=" + std::to_string(integer) + ";";
    EXPECT_EQ(Common_Json_GetParent(m), header);
  }
  EXPECT_EQ(walked, "Renamed=1;B=2;");
  EXPECT_EQ(Common_Json_GetChild(nullptr), nullptr);
  EXPECT_EQ(Common_Json_GetNext(nullptr), nullptr);
  EXPECT_EQ(Common_Json_GetParent(nullptr), nullptr);
  EXPECT_EQ(Common_Json_GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // Deleting null must simply return.
  Common_Json_Delete(nullptr);
}

// ---------------------------------------------------------------------------------
// Accounting tags.

std::string ReadReport() {
  // mkstemp fills in the template in place; the file is created only to reserve a unique name and
  // closed at once, before the report writes into it.
  char path[] = "/tmp/json_memreport_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  Common_Memory_Report(path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Removes the report file once its text is held in memory.
  unlink(path);
  return text.str();
}

}  // namespace

// Named without mangling so that the dynamic linker's name for it is plain.
extern "C" [[gnu::noinline]] JsonNode *json_test_BuildAnswer() {
  // The volatile local forces the result through memory, so the call inside this function stays a
  // distinct call site that the accounting can name.
  JsonNode *volatile answer = Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0);
  return answer;  // not a tail call: the return address stays in this function
}

namespace {

TEST(PathAccounting, NodesAreTaggedByTheirMakers) {
  // Debugging must be on before any tree is built, or its blocks carry no tags.
  Common_Memory_EnableDebug(0, 60, nullptr);
  JsonNode *answer = json_test_BuildAnswer();
  JsonNode *parsed = Common_Json_Parse(R"({"k":"v"})", nullptr, nullptr);
  // This report is taken while both trees still hold their blocks.
  std::string held = ReadReport();
  Common_Json_Delete(answer);
  Common_Json_Delete(parsed);
  std::string after = ReadReport();
  Common_Memory_DisableDebug();

  // Report tags read "[function." where the function is the allocating caller: the node built here
  // is tagged with this function's name, and parsed nodes with the library's allocator.
  EXPECT_NE(held.find("[json_test_BuildAnswer."), std::string::npos) << held;
  EXPECT_NE(held.find("[Common_cJSON_malloc."), std::string::npos) << held;
  // Every block of both trees went back; releases found their blocks.
  EXPECT_EQ(after.find("[Common_cJSON_malloc."), std::string::npos) << after;
  EXPECT_EQ(after.find("json_test_BuildAnswer"), std::string::npos) << after;
  // No release reported a block it could not find.
  EXPECT_EQ(after.find("Free Memory Exception"), std::string::npos) << after;
}

}  // namespace
}  // namespace json_test
