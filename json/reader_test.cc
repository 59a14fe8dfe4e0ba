#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "json/json.h"

namespace json_test {
namespace {

struct Parsed {
  JsonPtr root;
  const char *end = nullptr;
  const char *errpos = nullptr;
};

Parsed Parse(const char *text) {
  Parsed p;
  p.end = text - 1;  // must stay unchanged on failure
  p.errpos = text;   // must be cleared first
  p.root.reset(Common_Json_Parse(text, &p.end, &p.errpos));
  return p;
}

// ---------------------------------------------------------------------------------
// Scalars: what the first value becomes, and where reading stopped.

struct ScalarCase {
  const char *text;
  int type;
  int valueint;
  double valuedouble;  // checked for doubles only
  int end;             // offset of the end position
};

class ReadScalarTest : public testing::TestWithParam<ScalarCase> {};

TEST_P(ReadScalarTest, ReadsValueAndStopsWhereTheFormSays) {
  const ScalarCase &c = GetParam();
  Parsed p = Parse(c.text);
  ASSERT_NE(p.root, nullptr) << c.text;
  EXPECT_EQ(p.errpos, nullptr);
  EXPECT_EQ(p.root->type, c.type) << c.text;
  if (c.type == JsonType_Double) {
    EXPECT_DOUBLE_EQ(p.root->valuedouble, c.valuedouble) << c.text;
  } else {
    EXPECT_EQ(p.root->valueint, c.valueint) << c.text;
  }
  EXPECT_EQ(p.end - c.text, c.end) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReadScalarTest,
    testing::Values(
        ScalarCase{"null", JsonType_Null, 0, 0, 4},
        ScalarCase{"nullified", JsonType_Null, 0, 0, 4},  // nothing after a keyword is looked at
        ScalarCase{"true", JsonType_True, 1, 0, 4}, ScalarCase{"false", JsonType_False, 0, 0, 5},
        ScalarCase{" \x01\x1f\t\n 7", JsonType_Int, 7, 0, 7},  // bytes 1..32 are white space
        ScalarCase{"-0", JsonType_Int, 0, 0, 2}, ScalarCase{"1E2", JsonType_Int, 100, 0, 3},
        ScalarCase{"1e3", JsonType_Int, 1000, 0, 3},
        ScalarCase{"1e-1", JsonType_Int, 0, 0, 4},  // truncated toward zero
        ScalarCase{"-25e-1", JsonType_Int, -2, 0, 6},
        ScalarCase{"1e", JsonType_Int, 1, 0, 2},  // marker without digits: exponent 0
        ScalarCase{"1e+x", JsonType_Int, 1, 0, 3}, ScalarCase{"1.0", JsonType_Double, 1, 1.0, 3},
        ScalarCase{"2.50", JsonType_Double, 2, 2.5, 4},
        ScalarCase{"12.x", JsonType_Double, 12, 12.0, 2},  // the "." is not consumed
        ScalarCase{"12.e5", JsonType_Double, 12, 12.0, 2},
        ScalarCase{"0123", JsonType_Int, 123, 0, 4}, ScalarCase{"00", JsonType_Int, 0, 0, 1},
        ScalarCase{"-", JsonType_Int, 0, 0, 1},
        ScalarCase{"2147483647", JsonType_Int, INT_MAX, 0, 10},
        ScalarCase{"-2147483648", JsonType_Int, INT_MIN, 0, 11},
        ScalarCase{"2147483648", JsonType_Int, INT_MAX, 0, 10},  // saturates
        ScalarCase{"-2147483649", JsonType_Int, INT_MIN, 0, 11},
        ScalarCase{"1e400", JsonType_Int, INT_MAX, 0, 5},
        ScalarCase{"1e99999999999999999999", JsonType_Int, INT_MAX, 0, 22},
        ScalarCase{"0e99999999999999999999", JsonType_Int, 0, 0, 22},
        ScalarCase{"1.5e400", JsonType_Double, INT_MAX, DBL_MAX, 7},  // saturates, stays finite
        ScalarCase{"-1.5e400", JsonType_Double, INT_MIN, -DBL_MAX, 8},
        ScalarCase{"0.0e400", JsonType_Double, 0, 0.0, 7},
        ScalarCase{"1.5e-400", JsonType_Double, 0, 0.0, 8},
        ScalarCase{"3.25E+2", JsonType_Double, 325, 325.0, 7},
        ScalarCase{"-0.001", JsonType_Double, 0, -0.001, 6},
        ScalarCase{"123.456", JsonType_Double, 123, 123.456, 7},
        // Long mantissas: digits beyond an exact integer go on in floating point.
        ScalarCase{"123456789012345678901.5", JsonType_Double, INT_MAX, 123456789012345678901.5,
                   23},
        ScalarCase{"-9007199254740993", JsonType_Int, INT_MIN, 0, 17}));

TEST(Reader, HugeMantissaStaysFinite) {
  // 400 digits before the point and an exponent that brings them back down.
  std::string text = "1" + std::string(400, '0') + ".5e-400";
  Parsed p = Parse(text.c_str());
  ASSERT_NE(p.root, nullptr);
  EXPECT_EQ(p.root->type, JsonType_Double);
  EXPECT_NEAR(p.root->valuedouble, 1.0, 1e-9);
  std::string big = std::string(5000, '9');
  p = Parse(big.c_str());
  ASSERT_NE(p.root, nullptr);
  EXPECT_EQ(p.root->valueint, INT_MAX);
}

// ---------------------------------------------------------------------------------
// Strings: the bytes a string value becomes.

struct StringCase {
  const char *text;
  std::string bytes;
  int end;  // -1: the terminating NUL
};

class ReadStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(ReadStringTest, DecodesEscapesToBytes) {
  const StringCase &c = GetParam();
  Parsed p = Parse(c.text);
  ASSERT_NE(p.root, nullptr) << c.text;
  EXPECT_EQ(p.root->type, JsonType_String);
  EXPECT_EQ(std::string(p.root->valuestring), c.bytes) << c.text;
  int end = c.end < 0 ? static_cast<int>(std::strlen(c.text)) : c.end;
  EXPECT_EQ(p.end - c.text, end) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReadStringTest,
    testing::Values(
        StringCase{R"("plain" tail)", "plain", 7}, StringCase{R"("a\"b\\c\/d")", "a\"b\\c/d", -1},
        StringCase{R"("\b\f\n\r\t")", "\b\f\n\r\t", -1},
        StringCase{R"("\q\x\'")", "qx'", -1},                // any other escaped byte is itself
        StringCase{"\"raw\x01\ttab\"", "raw\x01\ttab", -1},  // control characters accepted
        StringCase{R"("\u0041\u00e9\u07FF\uFFFF")", "A\xC3\xA9\xDF\xBF\xEF\xBF\xBF", -1},
        StringCase{R"("\u00E9")", "\xC3\xA9", -1},
        StringCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", -1},  // U+1F600
        StringCase{R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF", -1},  // U+10FFFF
        StringCase{R"("\u0000x")", "x", -1},
        StringCase{R"("\u00zzy")", "y", -1},        // invalid digits count as 0: U+0000
        StringCase{R"("\uDC00a")", "a", -1},        // lone low surrogate
        StringCase{R"("\uD83Dabc")", "abc", -1},    // high surrogate without partner
        StringCase{R"("\uD83D\u0041b")", "b", -1},  // nothing for either escape
        StringCase{R"("\uD83D\uD83Dc")", "c", -1}, StringCase{"\"unterminated", "unterminated", -1},
        StringCase{"\"ends in escape\\", "ends in escape", -1},
        StringCase{"\"ends in \\u00", "ends in ", -1},
        StringCase{"\"ends in pair \\ud83d\\ude", "ends in pair ", -1},
        StringCase{"\"ends after pair \\ud83d\\", "ends after pair ", -1},
        // A \u escape takes four bytes even when a quote is among them; the string then
        // runs on to the next quote, and the block must have room for all of it.
        StringCase{R"("\u12"xxxxxxxxxxx\u0041\u0042\u0043")",
                   "\xE1\x88\x80"
                   "xxxxxxxxxxABC",
                   -1},
        StringCase{"\"\\u\"\"\"\"\\u\"\"\"\"\\u\"\"\"\"", "", -1},
        StringCase{"\"\xC3\xA9\xFF\"", "\xC3\xA9\xFF", -1}));  // bytes >= 0x80 unchanged

// ---------------------------------------------------------------------------------
// Failures: a null result and the position where reading failed.

struct ErrorCase {
  std::string text;
  int errpos;  // offset; -1: the terminating NUL
};

class ReadErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrorTest, FailsAtThePositionOfTheFault) {
  const ErrorCase &c = GetParam();
  const char *text = c.text.c_str();
  Parsed p = Parse(text);
  EXPECT_EQ(p.root, nullptr) << c.text.substr(0, 60);
  ASSERT_NE(p.errpos, nullptr);
  int expected = c.errpos < 0 ? static_cast<int>(std::strlen(text)) : c.errpos;
  EXPECT_EQ(p.errpos - text, expected) << c.text.substr(0, 60);
  EXPECT_EQ(p.end, text - 1);  // end is only set on success
}

std::string Nested(int depth, const char *open, const char *close) {
  std::string s;
  for (int i = 0; i < depth; i++) s += open;
  s += "1";
  for (int i = 0; i < depth; i++) s += close;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReadErrorTest,
    testing::Values(ErrorCase{"", 0}, ErrorCase{"   ", 3}, ErrorCase{"x", 0}, ErrorCase{"+1", 0},
                    ErrorCase{"[1,2", -1}, ErrorCase{"[1 2]", 3}, ErrorCase{"[1,]", 3},
                    ErrorCase{"[00]", 2},        // "00" stops after the first zero
                    ErrorCase{R"({"a" 1})", 5},  // digit instead of the colon
                    ErrorCase{R"({a:1})", 1},    // key not quoted
                    ErrorCase{R"({"a":1,})", 7}, ErrorCase{R"({"a":})", 5},
                    ErrorCase{R"({"a":1 "b":2})", 7}, ErrorCase{R"({"a":[1,{"b":nul}]})", 13},
                    ErrorCase{R"(["abc)", -1}, ErrorCase{R"({"a":"x)", -1}, ErrorCase{R"({"a)", -1},
                    ErrorCase{"[\"\\", -1}, ErrorCase{"{\"k\":\"\\u00", -1}, ErrorCase{"[12.]", 3},
                    ErrorCase{"{", -1}, ErrorCase{"[", -1},
                    ErrorCase{std::string("[1,") + '\0' + "2]", 3},  // NUL inside ends the text
                    ErrorCase{Nested(513, "[", "]"), 512},           // one level too deep
                    ErrorCase{Nested(513, "{\"a\":", "}"), 512 * 5},
                    ErrorCase{std::string(200000, '['), 512},  // "[[[[..." from a peer
                    ErrorCase{Nested(300, "[{\"k\":", "}]"), 256 * 6}));

TEST(Reader, DepthLimitAdmitsDeepButSaneDocuments) {
  for (const auto &[open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string text = Nested(JSON_MAX_DEPTH, open, close);
    Parsed p = Parse(text.c_str());
    ASSERT_NE(p.root, nullptr) << open;
    EXPECT_EQ(p.end - text.c_str(), static_cast<long>(text.size()));
  }
}

TEST(Reader, NullTextYieldsNullWithoutPosition) {
  const char *errpos = "x";
  EXPECT_EQ(Common_Json_Parse(nullptr, nullptr, &errpos), nullptr);
  EXPECT_EQ(errpos, nullptr);
  EXPECT_EQ(Common_Json_Parse(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(Common_Json_Parse("[1,", nullptr, nullptr), nullptr);  // outputs optional
}

// ---------------------------------------------------------------------------------
// Containers.

TEST(Reader, EmptyContainersHaveNoIndexAndNoMembers) {
  Parsed a = Parse("[ ]");
  ASSERT_NE(a.root, nullptr);
  EXPECT_EQ(a.root->type, JsonType_Array);
  EXPECT_EQ(a.root->pArrays, nullptr);
  EXPECT_EQ(a.root->nArraySize, 0);
  Parsed o = Parse("{\n}");
  ASSERT_NE(o.root, nullptr);
  EXPECT_EQ(o.root->type, JsonType_Object);
  EXPECT_EQ(o.root->child, nullptr);
  EXPECT_EQ(o.root->nChildCount, 0);
}

TEST(Reader, ObjectFollowedByTextEndsAtFirstByteAfterBrace) {
  const char *text = R"({"a":1}  word)";
  Parsed p = Parse(text);
  ASSERT_NE(p.root, nullptr);
  EXPECT_EQ(p.end, std::strchr(text, '}') + 1);
}

TEST(Reader, ArrayLinksElementsAndGrowsIndexInSteps) {
  std::string text = "[";
  for (int i = 0; i < 17; i++) text += std::to_string(i) + (i < 16 ? "," : "]");
  Parsed p = Parse(text.c_str());
  ASSERT_NE(p.root, nullptr);
  ASSERT_EQ(p.root->nArrayCount, 17);
  EXPECT_EQ(p.root->nArraySize, 32);
  for (int i = 0; i < 17; i++) {
    JsonNode *e = p.root->pArrays[i];
    EXPECT_EQ(e->valueint, i);
    EXPECT_EQ(e->parent, p.root.get());
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->prev, nullptr);
  }
  Parsed one = Parse("[true]");
  EXPECT_EQ(one.root->nArraySize, 16);
}

TEST(Reader, ObjectKeepsRepeatedKeysInTextOrder) {
  Parsed p = Parse(R"({"Code":1, "code":2, "x":{"y":[3]}})");
  ASSERT_NE(p.root, nullptr);
  JsonNode *root = p.root.get();
  ASSERT_EQ(root->nChildCount, 3);
  EXPECT_STREQ(root->child->name, "Code");
  EXPECT_STREQ(root->child->next->name, "code");
  EXPECT_EQ(root->child->next->prev, root->child);
  EXPECT_STREQ(root->last->name, "x");
  EXPECT_EQ(root->last->parent, root);
  EXPECT_EQ(root->child->valuestring, nullptr);  // the key moved into the name
  int value = 0;
  EXPECT_NE(Common_Json_GetAttrValue(root, -1, "/CODE", nullptr, nullptr, &value, nullptr),
            nullptr);
  EXPECT_EQ(value, 1);  // the first of the two
  EXPECT_EQ(Common_Json_GetItem(root, -1, "x/y")->pArrays[0]->valueint, 3);
}

TEST(Reader, EmptyKeyIsAnEmptyName) {
  Parsed p = Parse(R"({"":5})");
  ASSERT_NE(p.root, nullptr);
  ASSERT_NE(p.root->child->name, nullptr);
  EXPECT_STREQ(p.root->child->name, "");
}

}  // namespace

namespace {

// Every prefix of a document with escapes, surrogates, numbers and nesting, each in a
// block of exactly its length plus the NUL (so that ASan sees any read past the NUL):
// the result is a tree or a null with an error position inside the text.
TEST(Reader, EveryTruncationFailsCleanlyInsideTheText) {
  const std::string doc =
      R"({"Header":{"Method":"POST","Code":-2147483648},"Data":{"s":"a\"b\\c\u00e9\ud83d\ude00\)"
      R"(u12","n":[0,-1.5e-3,12.,1E+2,true,false,null,{},[]],"k\u0041":"\uD83D\u0041"}})";
  for (size_t len = 0; len <= doc.size(); len++) {
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), doc.data(), len);
    text[len] = '\0';
    const char *end = nullptr;
    const char *errpos = nullptr;
    JsonPtr root(Common_Json_Parse(text.get(), &end, &errpos));
    if (root == nullptr) {
      ASSERT_NE(errpos, nullptr) << len;
      EXPECT_GE(errpos, text.get());
      EXPECT_LE(errpos, text.get() + len) << len;
    } else {
      EXPECT_EQ(len, doc.size()) << "a cut document was read whole: " << text.get();
      EXPECT_EQ(end, text.get() + len);
    }
  }
}

// A node read from text carries its name and value string in its own block; renaming,
// replacing, moving, duplicating and deleting such nodes must never release those texts
// by themselves (the C library and ASan abort on such a release).
TEST(Reader, TextsOfReadNodesGoWithTheirNodes) {
  JsonPtr root(Common_Json_Parse(R"({"Name":"first","List":["a",{"Key":"v"}],"n":"one"})", nullptr,
                                 nullptr));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Common_Json_SetAttrName(root.get(), "Name", "Renamed"), 0);
  JsonNode *renamed = Common_cJSON_GetObjectItem(root.get(), "Renamed");
  ASSERT_NE(renamed, nullptr);
  EXPECT_STREQ(renamed->valuestring, "first");
  // Replaces (and deletes) the member read from text.
  EXPECT_EQ(Common_cJSON_AddItemToObject(root.get(), "N", Common_cJSON_CreateString("two")), 0);
  // A read member renamed on its way into another object.
  JsonPtr other(Common_cJSON_CreateObject());
  JsonNode *list = Common_cJSON_DetachItemFromObject(root.get(), "List");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Common_cJSON_AddItemToObject(other.get(), "Moved", list), 0);
  JsonPtr copy(Common_cJSON_Duplicate(other.get(), 1));
  other.reset();
  JsonText text(Common_Json_ToText(root.get(), nullptr));
  EXPECT_STREQ(text.get(), R"({"Renamed":"first","N":"two"})");
  JsonText moved(Common_Json_ToText(copy.get(), nullptr));
  EXPECT_STREQ(moved.get(), R"({"Moved":["a",{"Key":"v"}]})");
  Common_cJSON_DeleteItemFromArray(Common_cJSON_GetObjectItem(copy.get(), "Moved"), 0);
}

}  // namespace
}  // namespace json_test
