/*
 * Checks the status table's shape and the phrase lookup: codes are unique and lie from 100 to 599,
 * their phrases are non-empty and end inside their fixed field, and lookups of listed, unlisted
 * and negative codes give the expected phrases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "http/http.h"

namespace http_test {
namespace {

TEST(StatusTable, HoldsEachCodeOnceWithAPhraseThatFitsItsField) {
  std::set<int> codes;
  for (const HttpStatus &s : g_tHttpStatus) {
    EXPECT_TRUE(codes.insert(s.nCode).second) << s.nCode;
    // Bounding strnlen by the field size keeps the check from reading past a phrase that fills its
    // field without a terminator.
    size_t len = strnlen(s.szDescribe, sizeof s.szDescribe);
    EXPECT_GT(len, 0u) << s.nCode;
    EXPECT_LT(len, sizeof s.szDescribe) << s.nCode;
    EXPECT_GE(s.nCode, 100);
    EXPECT_LT(s.nCode, 600);
  }
  EXPECT_EQ(codes.size(), 73u);
}

TEST(StatusTable, DescribesKnownCodesAndCallsTheRestUnassigned) {
  struct Case {
    int code;
    const char *phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {250, "Low on Storage Space"},
      {302, "Moved Temporarily"},
      {408, "Request Time-out"},
      {425, "Unassigned"},
      {455, "Method Not Valid in This State"},
      {505, "Version not supported"},
      {551, "Option not supported"},
      {0, "Unassigned"},
      {-1, "Unassigned"},
      {418, "Unassigned"},
      {999, "Unassigned"},
  };
  for (const Case &c : cases) EXPECT_STREQ(Common_Http_StatusDescribe(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace http_test
