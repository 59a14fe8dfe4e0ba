/*
 * Tests the typed path getters and putters declared in json.h against small parsed documents. Each
 * parameterized getter case names a path, a kind and the expected result; the output is preset to
 * a sentinel first, so a miss that writes anything is caught. Each putter case starts from a fresh
 * document and compares its whole compact text afterwards, so member order and untouched members
 * are checked as well. Two plain tests cover a null start, a NaN double, and reading back what was
 * put.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"

namespace {

// One member per edge case: Huge lies beyond INT_MAX, Low is exactly INT_MIN written as a double,
// Frac carries a negative fraction, and Nothing, Empty and List are a null, an empty string and an
// array.
constexpr char kDocument[] =
    R"({"Header":{"Uri":"/x","Code":-103},"Data":{"Whole":69.0,"Frac":-2.75,"Huge":30000000000.0,)"
    R"("Low":-2147483648.0,"Yes":true,"No":false,"Nothing":null,"Empty":"","List":[1,2]}})";

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void.
JsonPtr Document() {
  JsonPtr doc(Common_Json_Parse(kDocument, nullptr, nullptr));
  EXPECT_NE(doc, nullptr);
  return doc;
}

enum class Kind { kText, kInt, kNumber, kBool };

// Bool cases encode their expected value in number as 0 or 1, and text is used only by text cases.
struct GetCase {
  const char *path;
  Kind kind;
  bool found;
  const char *text;  // kText
  int number;        // kInt, kNumber; kBool: 0 or 1
};

class JsonGetTest : public testing::TestWithParam<GetCase> {};

// A miss leaves the caller's default alone; a hit stores exactly the value.
TEST_P(JsonGetTest, FindsOnlyItsOwnType) {
  const GetCase &c = GetParam();
  JsonPtr doc = Document();
  bool ok = false;
  switch (c.kind) {
    case Kind::kText: {
      // Both forms start from the same sentinel, so a miss must leave each of them unchanged and a
      // hit must store the same text into both.
      std::string out = "preset";
      const char *raw = "preset";
      ok = JsonGetText(doc.get(), c.path, &out);
      // The borrowed and the std::string overloads must agree on whether the node is found.
      EXPECT_EQ(ok, JsonGetText(doc.get(), c.path, &raw));
      EXPECT_EQ(out, ok ? c.text : "preset");
      EXPECT_STREQ(raw, ok ? c.text : "preset");
      break;
    }
    case Kind::kInt:
    case Kind::kNumber: {
      // 12345 appears in no case, so a getter that wrote anything on a miss would fail the check
      // below.
      int out = 12345;
      ok = c.kind == Kind::kInt ? JsonGetInt(doc.get(), c.path, &out)
                                : JsonGetNumber(doc.get(), c.path, &out);
      EXPECT_EQ(out, ok ? c.number : 12345);
      break;
    }
    case Kind::kBool: {
      // The two outputs are preset to opposite values, so a miss that wrote either true or false
      // is caught by one of them.
      bool out = true;
      ok = JsonGetBool(doc.get(), c.path, &out);
      bool other = false;
      EXPECT_EQ(ok, JsonGetBool(doc.get(), c.path, &other));
      if (ok) {
        EXPECT_EQ(out, c.number != 0);
        EXPECT_EQ(other, c.number != 0);
      } else {
        EXPECT_TRUE(out);
        EXPECT_FALSE(other);
      }
      break;
    }
  }
  // Checked last, so that the value checks above still run and report even when found is wrong.
  EXPECT_EQ(ok, c.found);
}

// Getters never convert between types: Header/Code is an integer, so the text lookup fails;
// Data/Whole is a double, so JsonGetInt fails while JsonGetNumber accepts it. Frac -2.75 reads as
// -2 because the fraction is cut toward zero. Low is spelled -2147483647 - 1 because the literal
// 2147483648 does not fit in int. Huge fails JsonGetNumber because it lies outside int.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonGetTest,
    testing::Values(GetCase{"Header/Uri", Kind::kText, true, "/x", 0},
                    GetCase{"/header/URI", Kind::kText, true, "/x", 0},  // any case, leading /
                    GetCase{"Data/Empty", Kind::kText, true, "", 0},
                    GetCase{"Header/Code", Kind::kText, false, nullptr, 0},
                    GetCase{"Data/Nothing", Kind::kText, false, nullptr, 0},
                    GetCase{"Data/Missing", Kind::kText, false, nullptr, 0},
                    GetCase{"Nowhere/Uri", Kind::kText, false, nullptr, 0},
                    GetCase{"Header/Code", Kind::kInt, true, nullptr, -103},
                    GetCase{"Data/Whole", Kind::kInt, false, nullptr, 0},
                    GetCase{"Header/Uri", Kind::kInt, false, nullptr, 0},
                    GetCase{"Data/Yes", Kind::kInt, false, nullptr, 0},
                    GetCase{"Data/List", Kind::kInt, false, nullptr, 0},
                    GetCase{"Header/Code", Kind::kNumber, true, nullptr, -103},
                    GetCase{"Data/Whole", Kind::kNumber, true, nullptr, 69},
                    GetCase{"Data/Frac", Kind::kNumber, true, nullptr, -2},
                    GetCase{"Data/Low", Kind::kNumber, true, nullptr, -2147483647 - 1},
                    GetCase{"Data/Huge", Kind::kNumber, false, nullptr, 0},
                    GetCase{"Header/Uri", Kind::kNumber, false, nullptr, 0},
                    GetCase{"Data/No", Kind::kNumber, false, nullptr, 0},
                    GetCase{"Data/Yes", Kind::kBool, true, nullptr, 1},
                    GetCase{"Data/No", Kind::kBool, true, nullptr, 0},
                    GetCase{"Data/Nothing", Kind::kBool, false, nullptr, 0},
                    GetCase{"Header/Code", Kind::kBool, false, nullptr, 0},
                    GetCase{"Data/Empty", Kind::kBool, false, nullptr, 0}));

// The first three calls use a null start and must find nothing. The NaN double lies within no int
// range, so JsonGetNumber must refuse it. All three outputs are checked at the end, so none of
// these calls may have written them.
TEST(JsonGetTest, NullStartAndNotANumberFindNothing) {
  int number = 7;
  std::string text = "keep";
  bool flag = true;
  EXPECT_FALSE(JsonGetText(nullptr, "A", &text));
  EXPECT_FALSE(JsonGetNumber(nullptr, "A", &number));
  EXPECT_FALSE(JsonGetBool(nullptr, "A", &flag));
  JsonPtr doc = Document();
  JsonNode *nan = Common_Json_New(nullptr, JsonType_Double, nullptr, 0, std::nan(""));
  ASSERT_EQ(Common_Json_AddItem(doc.get(), -1, "Data/Nan", nan), 0);
  EXPECT_FALSE(JsonGetNumber(doc.get(), "Data/Nan", &number));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(flag);
}

struct PutCase {
  const char *path;
  Kind kind;
  const char *text;  // kText; null: a null text
  int number;
  bool written;
  const char *after;  // the document's compact text afterwards
};

class JsonPutTest : public testing::TestWithParam<PutCase> {};

TEST_P(JsonPutTest, WritesTheTypedNode) {
  const PutCase &c = GetParam();
  // A fresh document per case, so that no case sees what another one wrote.
  JsonPtr doc(Common_Json_Parse(R"({"Header":{"Code":1},"Data":{}})", nullptr, nullptr));
  ASSERT_NE(doc, nullptr);
  bool ok = false;
  switch (c.kind) {
    case Kind::kText:
      // A null text cannot be passed through std::string (constructing one from a null pointer is
      // undefined), so the cast selects the const char * overload instead.
      ok = c.text != nullptr ? JsonPutText(doc.get(), c.path, std::string(c.text))
                             : JsonPutText(doc.get(), c.path, static_cast<const char *>(nullptr));
      break;
    case Kind::kInt:
    case Kind::kNumber:
      // There is no putter for doubles, so int and number cases both write through JsonPutInt.
      ok = JsonPutInt(doc.get(), c.path, c.number);
      break;
    case Kind::kBool:
      ok = JsonPutBool(doc.get(), c.path, c.number != 0);
      break;
  }
  EXPECT_EQ(ok, c.written);
  // The compact text is compared byte for byte: a replaced member must keep its position, and a
  // refused put must leave the document unchanged.
  JsonText text(Common_Json_ToText(doc.get(), nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPutTest,
    testing::Values(
        PutCase{"Data/Uri", Kind::kText, "/Update/Start", 0, true,
                R"({"Header":{"Code":1},"Data":{"Uri":"/Update/Start"}})"},
        PutCase{"Header/Code", Kind::kText, "x", 0, true, R"({"Header":{"Code":"x"},"Data":{}})"},
        PutCase{"Data/Uri", Kind::kText, nullptr, 0, false, R"({"Header":{"Code":1},"Data":{}})"},
        PutCase{"Header/Code", Kind::kInt, nullptr, -103, true,
                R"({"Header":{"Code":-103},"Data":{}})"},
        PutCase{"Data/On", Kind::kBool, nullptr, 1, true,
                R"({"Header":{"Code":1},"Data":{"On":true}})"},
        PutCase{"Data/On", Kind::kBool, nullptr, 0, true,
                R"({"Header":{"Code":1},"Data":{"On":false}})"},
        // A missing intermediate member is not made.
        PutCase{"Missing/Code", Kind::kInt, nullptr, 5, false,
                R"({"Header":{"Code":1},"Data":{}})"}));

// What is put reads back through the getters.
TEST(JsonPutTest, ReadsBack) {
  // A bare object with no name serves as the root, so each path here is a single top-level member.
  JsonPtr doc(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  ASSERT_TRUE(JsonPutText(doc.get(), "Name", "camera"));
  ASSERT_TRUE(JsonPutInt(doc.get(), "Port", 10008));
  ASSERT_TRUE(JsonPutBool(doc.get(), "Up", true));
  std::string name;
  int port = 0;
  bool up = false;
  EXPECT_TRUE(JsonGetText(doc.get(), "Name", &name));
  EXPECT_TRUE(JsonGetInt(doc.get(), "Port", &port));
  EXPECT_TRUE(JsonGetBool(doc.get(), "Up", &up));
  EXPECT_EQ(name, "camera");
  EXPECT_EQ(port, 10008);
  EXPECT_TRUE(up);
}

}  // namespace
