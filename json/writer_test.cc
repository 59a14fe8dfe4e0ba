/*
 * Tests the JSON writer through its two entry points: Common_Json_Print for the tab-indented form
 * and Common_Json_ToText for the compact one. Formatted and Compact wrap both, check the reported
 * length against the text and turn a failed write into "<null>", so every expectation compares
 * plain strings. The cases cover number forms, string escaping, container layout, failure on
 * unknown type codes and on too deep nesting, and the framed output of Common_Json_StandardPrint
 * through a caller's printf-like function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "json/json.h"

namespace json_test {
namespace {

// length starts at -1, so a writer that never sets it fails the strlen check instead of passing by
// chance.
std::string Formatted(const JsonNode *node) {
  int length = -1;
  JsonText text(Common_Json_Print(node, &length));
  if (text == nullptr) return "<null>";
  EXPECT_EQ(length, static_cast<int>(std::strlen(text.get())));
  return text.get();
}

// Same checks as Formatted, for the compact writer.
std::string Compact(const JsonNode *node) {
  int length = -1;
  JsonText text(Common_Json_ToText(node, &length));
  if (text == nullptr) return "<null>";
  EXPECT_EQ(length, static_cast<int>(std::strlen(text.get())));
  return text.get();
}

// ---------------------------------------------------------------------------------
// Numbers.

struct DoubleCase {
  double value;
  const char *text;
};

class WriteDoubleTest : public testing::TestWithParam<DoubleCase> {};

// Each number is checked through both writers, since a scalar has no layout and must print the
// same either way.
TEST_P(WriteDoubleTest, PicksTheFormByMagnitudeAndFraction) {
  JsonPtr node(Common_cJSON_CreateDouble(GetParam().value));
  EXPECT_EQ(Compact(node.get()), GetParam().text);
  EXPECT_EQ(Formatted(node.get()), GetParam().text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Whole values print without a fraction, 2500000000 and 1e10 included, but 1e70 takes the exponent
// form; fractions print with six decimals, except 1234567890.5 and 1e-7, which take the exponent
// form with six digits.
INSTANTIATE_TEST_SUITE_P(
    Writer, WriteDoubleTest,
    testing::Values(DoubleCase{0.0, "0"}, DoubleCase{1.0, "1"}, DoubleCase{-7.0, "-7"},
                    DoubleCase{3.5, "3.500000"}, DoubleCase{-0.25, "-0.250000"},
                    DoubleCase{2500000000.0, "2500000000"},
                    DoubleCase{1234567890.5, "1.234568e+09"}, DoubleCase{1e10, "10000000000"},
                    DoubleCase{1e70, "1.000000e+70"}, DoubleCase{0.0000001, "1.000000e-07"},
                    DoubleCase{0.000001, "0.000001"},
                    // A double without a JSON form is written as null.
                    DoubleCase{kInf, "null"}, DoubleCase{-kInf, "null"},
                    DoubleCase{std::nan(""), "null"}));

TEST(Writer, IntegersUseDecimalForm) {
  // Both int extremes are included; std::to_string gives the text each must match.
  for (int v : {0, 7, -7, 200, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    JsonPtr node(Common_cJSON_CreateNumber(v));
    EXPECT_EQ(Compact(node.get()), std::to_string(v));
  }
}

TEST(Writer, KeywordsAndReferenceFlagIgnored) {
  JsonPtr t(Common_cJSON_CreateTrue()), f(Common_cJSON_CreateFalse()), n(Common_cJSON_CreateNull());
  EXPECT_EQ(Compact(t.get()), "true");
  EXPECT_EQ(Compact(f.get()), "false");
  EXPECT_EQ(Compact(n.get()), "null");
  // static so the buffer outlives the node; with JsonFlag_Reference set, the writer must still
  // print valuestring as an ordinary string.
  static char borrowed[] = "borrowed";
  JsonPtr s(Common_cJSON_CreateNull());
  s->type = JsonType_String | JsonFlag_Reference;
  s->valuestring = borrowed;
  EXPECT_EQ(Compact(s.get()), "\"borrowed\"");
}

// ---------------------------------------------------------------------------------
// Strings.

struct StringCase {
  std::string bytes;
  std::string text;
};

class WriteStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(WriteStringTest, EscapesControlBytesAndCopiesTheRest) {
  JsonPtr node(Common_cJSON_CreateString(GetParam().bytes.c_str()));
  EXPECT_EQ(Compact(node.get()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriteStringTest,
                         testing::Values(StringCase{"", "\"\""}, StringCase{"plain", "\"plain\""},
                                         StringCase{"\x01", "\"\\u0001\""},
                                         StringCase{"\x1f", "\"\\u001f\""},
                                         StringCase{"a\tb", "\"a\\tb\""},
                                         StringCase{"\"\\\b\f\n\r", "\"\\\"\\\\\\b\\f\\n\\r\""},
                                         StringCase{"/", "\"/\""}, StringCase{"\x7f", "\"\x7f\""},
                                         StringCase{"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""}));

TEST(Writer, NodesWithoutTextStillGiveValidJson) {
  // A string node without a value and a member without a name are written as empty
  // strings, so that the peer receives JSON it can read.
  JsonPtr doc(Common_cJSON_CreateObject());
  // Retyping a null node gives a string node with no valuestring.
  JsonNode *s = Common_cJSON_CreateNull();
  s->type = JsonType_String;
  ASSERT_EQ(Common_cJSON_AddItemToObject(doc.get(), "s", s), 0);
  // A member added with a null name.
  ASSERT_EQ(Common_cJSON_AddItemToObject(doc.get(), nullptr, Common_cJSON_CreateNumber(1)), 0);
  EXPECT_EQ(Compact(doc.get()), R"({"s":"","":1})");
  // Reading the output back shows the empty-string substitutes form valid JSON.
  JsonPtr back(Common_Json_Parse(Compact(doc.get()).c_str(), nullptr, nullptr));
  EXPECT_NE(back, nullptr);
}

// ---------------------------------------------------------------------------------
// Containers.

JsonPtr ParseOrDie(const char *text) {
  // A parse failure is reported with its text, and the null pointer is still returned.
  JsonPtr doc(Common_Json_Parse(text, nullptr, nullptr));
  EXPECT_NE(doc, nullptr) << text;
  return doc;
}

struct LayoutCase {
  const char *json;
  const char *formatted;
  const char *compact;
};

class WriteLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(WriteLayoutTest, WritesBothForms) {
  JsonPtr doc = ParseOrDie(GetParam().json);
  EXPECT_EQ(Formatted(doc.get()), GetParam().formatted);
  EXPECT_EQ(Compact(doc.get()), GetParam().compact);
}

// Objects put each member on its own line at one tab per depth, with a tab after the colon; arrays
// separate items with ", " on one line.
INSTANTIATE_TEST_SUITE_P(
    Writer, WriteLayoutTest,
    testing::Values(
        LayoutCase{R"({"Header":{"Code":200},"Data":[1,2]})",
                   "{\n\t\"Header\":\t{\n\t\t\"Code\":\t200\n\t},\n\t\"Data\":\t[1, 2]\n}",
                   R"({"Header":{"Code":200},"Data":[1,2]})"},
        LayoutCase{"{}", "{\n}", "{}"}, LayoutCase{"[]", "[]", "[]"},
        // An empty object closes one tab short of its depth.
        LayoutCase{R"({"a":{}})", "{\n\t\"a\":\t{\n}\n}", R"({"a":{}})"},
        LayoutCase{R"({"a":{"b":{}}})", "{\n\t\"a\":\t{\n\t\t\"b\":\t{\n\t}\n\t}\n}",
                   R"({"a":{"b":{}}})"},
        // Arrays stay on one line, objects inside them break it.
        LayoutCase{R"([{"k":"v"},[],{}])", "[{\n\t\t\"k\":\t\"v\"\n\t}, [], {\n}]",
                   R"([{"k":"v"},[],{}])"},
        LayoutCase{R"("top")", "\"top\"", "\"top\""}));

TEST(Writer, UnknownTypeCodeFailsTheWholeText) {
  JsonPtr doc = ParseOrDie(R"({"a":[1,{"b":2}]})");
  // Member "a" is [1,{"b":2}], and the object's member "b" gets type code 8, which the writer does
  // not know; the failure deep inside must fail the whole text. A null root fails too.
  Common_Json_GetItem(doc.get(), -1, "a")->pArrays[1]->child->type = 8;
  EXPECT_EQ(Common_Json_Print(doc.get(), nullptr), nullptr);
  EXPECT_EQ(Common_Json_ToText(doc.get(), nullptr), nullptr);
  EXPECT_EQ(Common_Json_Print(nullptr, nullptr), nullptr);
}

TEST(Writer, NestingBeyondTheLimitFails) {
  // A tree built by code can nest deeper than any text the reader admits; writing it
  // fails instead of exhausting the stack.
  JsonPtr root(Common_cJSON_CreateArray());
  JsonNode *inner = root.get();
  // The root plus JSON_MAX_DEPTH - 1 nested arrays make exactly JSON_MAX_DEPTH levels, the deepest
  // that still writes.
  for (int depth = 1; depth < JSON_MAX_DEPTH; depth++) {
    JsonNode *next = Common_cJSON_CreateArray();
    ASSERT_EQ(Common_cJSON_AddItemToArray(inner, next), 0);
    inner = next;
  }
  std::string text = Compact(root.get());
  EXPECT_EQ(text, std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']'));
  // One level past the limit makes both writers return null.
  ASSERT_EQ(Common_cJSON_AddItemToArray(inner, Common_cJSON_CreateArray()), 0);
  EXPECT_EQ(Compact(root.get()), "<null>");
  EXPECT_EQ(Formatted(root.get()), "<null>");
}

TEST(Writer, LargeDocumentLengthMatches) {
  JsonPtr root(Common_cJSON_CreateArray());
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ(Common_cJSON_AddItemToArray(root.get(), Common_cJSON_CreateString("0123456789")), 0);
  }
  std::string text = Compact(root.get());
  // Each element is 12 characters with its quotes, plus a comma: 20000 × 13, less the last comma,
  // plus the two brackets gives 260001.
  EXPECT_EQ(text.size(), 20000u * 13 - 1 + 2);
}

// ---------------------------------------------------------------------------------
// Printing through a caller's printer.

std::string g_printed;
// Formats into a 512-byte buffer, so longer output is cut short in g_printed, and returns what
// vsnprintf reports.
int CapturePrinter(const char *format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_printed += buf;
  return n;
}

TEST(Writer, StandardPrintFramesFormattedText) {
  JsonPtr doc = ParseOrDie(R"({"a":1})");
  g_printed.clear();
  // The prefix and suffix frame the formatted text; null ones add nothing, and a null printer
  // sends the output to stdout.
  Common_Json_StandardPrint(doc.get(), "Update <", "> \n", CapturePrinter);
  EXPECT_EQ(g_printed, "Update <{\n\t\"a\":\t1\n}> \n");
  g_printed.clear();
  Common_Json_StandardPrint(doc.get(), nullptr, nullptr, CapturePrinter);
  EXPECT_EQ(g_printed, "{\n\t\"a\":\t1\n}");
  testing::internal::CaptureStdout();
  Common_Json_StandardPrint(doc.get(), "<", ">", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<{\n\t\"a\":\t1\n}>");
}

}  // namespace
}  // namespace json_test
