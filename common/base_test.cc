/*
 * Checks the primitives of common/base.h with gtest: allocation edge cases and copy lengths, the
 * null-tolerant comparisons against a table of expected signs, agreement between each clock's
 * split and millisecond forms, local-time breakdown under a fixed UTC zone, and a lower bound on
 * sleeping. Table-driven cases print their input on failure.
 */
#include "common/base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace common_test {
namespace {

TEST(Alloc, NonPositiveSizesGiveNull) {
  // Each non-positive size, including a large negative one, must give null rather than a block.
  for (int size : {0, -1, -4096}) EXPECT_EQ(Common_Malloc(size, "t", 1), nullptr) << size;
}

TEST(Alloc, FreshBlockIsEmptyString) {
  auto *p = static_cast<char *>(Common_Malloc(10, "t", 1));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "");
  // Every byte asked for is usable (ASan builds catch a block cut short).
  std::memset(p, 'x', 10);
  EXPECT_EQ(p[9], 'x');
  Common_Free(p, "t", 2);
}

TEST(Alloc, StrdupAndStrndup) {
  EXPECT_EQ(Common_Strdup(nullptr, "t", 1), nullptr);
  EXPECT_EQ(Common_Strndup(nullptr, 3, "t", 1), nullptr);
  struct Case {
    const char *in;
    int n;
    const char *out;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"abc", 0, ""}, {"", 5, ""}};
  for (const auto &c : cases) {
    // CommonPtr releases each copy through Common_Free when its iteration ends.
    CommonPtr<char> copy(Common_Strndup(c.in, c.n, "t", 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), c.out) << c.in << " n=" << c.n;
  }
  CommonPtr<char> dup(Common_Strdup("hello", "t", 1));
  EXPECT_STREQ(dup.get(), "hello");
}

TEST(Strings, NullTolerantCompares) {
  struct Case {
    const char *a, *b;
    int cmp, casecmp, ncmp3, ncasecmp3;
  } cases[] = {
      {nullptr, nullptr, 0, 0, 0, 0},
      {"x", nullptr, -1, -1, -1, -1},
      {nullptr, "x", -1, -1, -1, -1},
      {"abc", "abc", 0, 0, 0, 0},
      {"ABC", "abc", -1, 0, -1, 0},
      {"abcd", "abcX", 1, -1, 0, 0},  // 'd' > 'X' bytewise, < 'x' ignoring case
  };
  // strcmp and its kin only promise a sign, so results are reduced to -1, 0 or 1 before comparing.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : cases) {
    EXPECT_EQ(sign(Common_StrCmp(c.a, c.b)), c.cmp);
    EXPECT_EQ(sign(Common_StrCaseCmp(c.a, c.b)), c.casecmp);
    // With n 3, "abcd" and "abcX" agree on their first three bytes and so compare equal.
    EXPECT_EQ(sign(Common_StrnCmp(c.a, c.b, 3)), c.ncmp3);
    EXPECT_EQ(sign(Common_StrnCaseCmp(c.a, c.b, 3)), c.ncasecmp3);
  }
}

TEST(Clock, MonotonicAndWallClockAgreeWithTheirMillisecondForms) {
  EXPECT_EQ(Common_GetMonotonicTime(nullptr, nullptr), 0);
  std::int64_t s = -1;
  int ms = -1;
  // The split reading is bracketed by two calls of Common_MonotonicMs, so its joined value must
  // fall between them.
  const std::int64_t before = Common_MonotonicMs();
  EXPECT_EQ(Common_GetMonotonicTime(&s, &ms), 0);
  const std::int64_t after = Common_MonotonicMs();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  // Seconds and milliseconds come from the same clock as Common_MonotonicMs.
  EXPECT_GE(s * 1000 + ms, before);
  EXPECT_LE(s * 1000 + ms, after);

  // A null record is allowed here because only the returned milliseconds are used.
  const std::int64_t wallBefore = Common_GetLocalTime(nullptr);
  EXPECT_EQ(Common_GetTimeOfDay(&s, &ms), 0);
  const std::int64_t wallAfter = Common_GetLocalTime(nullptr);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  // Wall-clock steps cannot be ruled out on a shared machine; a second of slack.
  EXPECT_GE(s * 1000 + ms, wallBefore - 1000);
  EXPECT_LE(s * 1000 + ms, wallAfter + 1000);
  // The wall seconds must also lie within two seconds of time().
  EXPECT_NEAR(static_cast<double>(s), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Clock, TimeToLocalInUtc) {
  // Fixing TZ to UTC makes localtime_r give the expected fields on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // A null record is rejected with -1 before any conversion.
  EXPECT_EQ(Common_TimeToLocal(0, nullptr), -1);
  struct Case {
    std::int64_t time;
    int year, month, day, hour, minute, second, weekDay, yearDay;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {951786123, 2000, 2, 29, 1, 2, 3, 2, 59},        // a leap day, a Tuesday
      {4102444799, 2099, 12, 31, 23, 59, 59, 4, 364},  // past 2038
  };
  for (const auto &c : cases) {
    DateTime dt{};
    ASSERT_EQ(Common_TimeToLocal(c.time, &dt), 0);
    EXPECT_EQ(dt.usYear, c.year) << c.time;
    EXPECT_EQ(dt.ucMonth, c.month) << c.time;
    EXPECT_EQ(dt.ucDay, c.day) << c.time;
    EXPECT_EQ(dt.ucHour, c.hour) << c.time;
    EXPECT_EQ(dt.ucMinute, c.minute) << c.time;
    EXPECT_EQ(dt.ucSecond, c.second) << c.time;
    EXPECT_EQ(dt.ucWeekDay, c.weekDay) << c.time;
    EXPECT_EQ(dt.usYearDay, c.yearDay) << c.time;
  }

  DateTime dt{};
  // The record filled by Common_GetLocalTime must equal a fresh conversion of the returned value's
  // whole seconds, showing both come from one reading.
  std::int64_t ms = Common_GetLocalTime(&dt);
  DateTime again{};
  Common_TimeToLocal(ms / 1000, &again);
  EXPECT_EQ(0, std::memcmp(&dt, &again, sizeof dt));
}

TEST(Clock, SleepWaitsAtLeastTheTime) {
  std::int64_t before = Common_MonotonicMs();
  // 0 seconds and 20000 microseconds is 20 ms, so at least 20 monotonic milliseconds must pass.
  Common_Sleep(0, 20000);
  EXPECT_GE(Common_MonotonicMs() - before, 20);
}

}  // namespace
}  // namespace common_test
