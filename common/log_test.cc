/*
 * Tests the console logger: the exact line format under a hand-moved clock, level filtering,
 * clamping of level and name on creation, empty fields for missing texts, the length limits,
 * concurrent printers that must not interleave, the lazily created default logger, and bad input.
 * Output is taken from stdout while each print runs. A thread named through prctl supplies the
 * "[name:tid]" field. FixedClockTest swaps the logger's clock source for FixedClock, which reads
 * three atomics the test sets, and restores it in TearDown. DefaultLoggerTest clears the default
 * before and after each test so each one starts from none.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/internal.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

using test_support::StdoutCapture;

// The capture covers only the body, and Finish hands back everything printed in the meantime.
std::string Capture(const std::function<void()> &body) {
  StdoutCapture capture;
  body();
  return capture.Finish();
}

// A clock the test moves by hand.
std::atomic<std::int64_t> g_monoSeconds{0};
// These are atomics because the test sets them on one thread while the logger reads them on the
// printing thread.
std::atomic<int> g_monoMilliseconds{0};
std::atomic<std::int64_t> g_wallSeconds{0};
// The fields are monotonic seconds, milliseconds and wall seconds, in that order. The monotonic
// pair drives the elapsed-time field and the wall seconds drive the date.
log_detail::LogClock FixedClock() {
  return {g_monoSeconds.load(), g_monoMilliseconds.load(), g_wallSeconds.load()};
}

class FixedClockTest : public ::testing::Test {
 protected:
  // The clock is installed before any logger is created, so creation time comes from the fixed
  // clock too. Passing nullptr in TearDown goes back to the real clocks, which the plain tests
  // rely on.
  void SetUp() override { log_detail::SetClockSource(FixedClock); }
  void TearDown() override { log_detail::SetClockSource(nullptr); }
};

// "MM-DD hh:mm:ss " of a wall-clock time, worked out independently of the logger.
std::string ConsoleDate(std::int64_t wall) {
  time_t t = static_cast<time_t>(wall);
  tm local{};
  // The logger prints local time, so the expected date must come from localtime_r as well.
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  // For example "03-09 14:05:07 ", trailing space included: 15 characters.
  return text;
}

struct Owned {
  Logger *logger = nullptr;
  // A failed create is reported but still yields an object, and the destructor then skips the null
  // logger.
  Owned(const char *name, int level) { EXPECT_EQ(Common_Log_Create(&logger, name, level), 0); }
  ~Owned() {
    if (logger != nullptr) Common_Log_Destroy(&logger);
  }
};

// Runs the body on a thread of the given kernel name; returns the thread's id.
int OnNamedThread(const char *name, const std::function<void()> &body) {
  int id = 0;
  std::thread thread([&] {
    // Kernel thread names hold at most 15 characters, so the short names used here appear whole.
    prctl(PR_SET_NAME, name, 0, 0, 0);
    id = static_cast<int>(gettid());
    body();
  });
  // Joining before returning makes the id and anything the body wrote visible to the caller.
  thread.join();
  return id;
}

TEST_F(FixedClockTest, LineMatchesTheConsoleFormatToTheCharacter) {
  g_monoSeconds = 5000;
  g_monoMilliseconds = 0;
  // This is a fixed wall time. ConsoleDate derives the expected date from it, so the test holds in
  // any time zone.
  g_wallSeconds = 1718000000 + 3600 * 7 + 61;
  Owned owned("Update", 3);

  const struct {
    int level;
    const char *text;
    const char *colour;
    int line;
    // The line number is left-aligned in a field of at least three characters and never cut: 7
    // becomes "7  " and 98765 stays whole.
    const char *lineField;
  } kCases[] = {
      {0, "[ERROR]", "\033[0;31m", 7, "7  "},
      {1, "[WARN ]", "\033[0;33m", 42, "42 "},
      {2, "[INFO ]", "\033[0m", 123, "123"},
      {3, "[DEBUG]", "\033[0;36m", 98765, "98765"},
  };
  for (const auto &c : kCases) {
    // The logger was created at 5000.000, so 5012 s and 45 ms later the elapsed field reads
    // (000012.045).
    g_monoSeconds = 5000 + 12;
    g_monoMilliseconds = 45;
    std::string output;
    const int tid = OnNamedThread("printer", [&] {
      output = Capture([&] {
        Common_Log_Print(owned.logger, c.level, c.line, "Update_Thread", c.text, "step %d of %s\n",
                         3, "job");
      });
    });
    // The expected order is colour, date, level text, elapsed time, logger name, thread name and
    // id, function/line, message, then the reset after the newline.
    const std::string expected = std::string(c.colour) + ConsoleDate(g_wallSeconds) + c.text +
                                 "(000012.045) - [Update] [printer:" + std::to_string(tid) +
                                 "] Update_Thread/" + c.lineField + ": step 3 of job\n\033[0m";
    EXPECT_EQ(output, expected) << "level " << c.level;
  }
}

TEST(Log, LineWithTheRealClocksParsesFieldByField) {
  Owned owned("Cam", 0);
  const std::time_t before = std::time(nullptr);
  std::string output;
  const int tid = OnNamedThread("realclock", [&] {
    output = Capture(
        [&] { Common_Log_Print(owned.logger, 0, 77, "Func", "[ERROR]", "value=%d\n", -4); });
  });
  const std::time_t after = std::time(nullptr);

  // Groups 1 to 5 are the date and time, 6 and 7 the elapsed seconds and milliseconds, and 8 the
  // thread id. The line number 77 is padded to "77 ".
  const std::regex kLine(
      "\033\\[0;31m(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d) "
      "\\[ERROR\\]\\((\\d{6})\\.(\\d{3})\\) - "
      "\\[Cam\\] \\[realclock:(\\d+)\\] Func/77 : value=-4\n\033\\[0m");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(output, m, kLine)) << output;
  EXPECT_EQ(std::stoi(m[8]), tid);
  EXPECT_LE(std::stoi(m[6]), 60);  // seconds since the logger was created
  // The console time is the local time of the print, between the readings around it.
  bool inRange = false;
  // Every second between the two readings is tried, since the print may fall on either side of a
  // second boundary.
  for (std::time_t t = before; t <= after; ++t) {
    // Offset 7 skips the seven-character colour escape, and 15 is the length of "MM-DD hh:mm:ss ".
    inRange = inRange || output.substr(7, 15) == ConsoleDate(t);
  }
  EXPECT_TRUE(inRange) << output;
}

TEST(Log, LevelsAboveTheThresholdAreDropped) {
  for (int threshold = 0; threshold <= 3; ++threshold) {
    Owned owned("Filter", threshold);
    for (int level : {-1, 0, 1, 2, 3, 4, 100}) {
      const std::string output =
          Capture([&] { Common_Log_Print(owned.logger, level, 1, "f", "[X]", "message\n"); });
      // Negative levels are never shown, and every level from 0 up to the threshold is.
      const bool shown = level >= 0 && level <= threshold;
      EXPECT_EQ(!output.empty(), shown) << "threshold " << threshold << " level " << level;
    }
  }
}

TEST(Log, CreateClampsTheLevelAndCutsTheName) {
  const struct {
    const char *name;
    int level;
    unsigned stored;
    const char *storedName;
  } kCases[] = {
      {"Update", 7, 3, "Update"},
      {"Update", -1, 3, "Update"},
      {"Update", 2, 2, "Update"},
      {"0123456789012345678901234567890123456789", 0, 0, "012345678901234567890123456789"},
      {nullptr, 1, 1, ""},
  };
  // Levels above 3 or below 0 are stored as 3. Names are cut to 30 characters and a null name is
  // stored empty. A new logger starts with nActive at 1.
  for (const auto &c : kCases) {
    Owned owned(c.name, c.level);
    ASSERT_NE(owned.logger, nullptr);
    EXPECT_EQ(owned.logger->uLevel, c.stored);
    EXPECT_STREQ(owned.logger->szName, c.storedName);
    EXPECT_EQ(owned.logger->nActive, 1);
  }
}

TEST_F(FixedClockTest, MissingTextsLeaveTheirFieldsEmpty) {
  g_monoSeconds = 100;
  g_monoMilliseconds = 999;
  g_wallSeconds = 0;
  Owned owned("N", 3);
  std::string output;
  const int tid = OnNamedThread("t", [&] {
    output = Capture([&] {
      // A null level text leaves nothing between the date and the elapsed time.
      Common_Log_Print(owned.logger, 2, 5, "Fn", nullptr, "plain\n");
      // A null function leaves only "/6" before the padding.
      Common_Log_Print(owned.logger, 2, 6, nullptr, "[INFO ]", "no function\n");
      // A null format prints an empty message with no newline, so the reset follows ": " at once.
      Common_Log_Print(owned.logger, 2, 7, "Fn", "[INFO ]", nullptr);
    });
  });
  // Wall time 0 still goes through localtime, so the date depends on the host's zone, just as the
  // logger's does.
  const std::string date = ConsoleDate(0);
  const std::string thread = "[t:" + std::to_string(tid) + "] ";
  EXPECT_EQ(output, "\033[0m" + date + "(000000.999) - [N] " + thread + "Fn/5  : plain\n\033[0m" +
                        "\033[0m" + date + "[INFO ](000000.999) - [N] " + thread +
                        "/6  : no function\n\033[0m" + "\033[0m" + date +
                        "[INFO ](000000.999) - [N] " + thread + "Fn/7  : \033[0m");
}

TEST_F(FixedClockTest, LongLinesAreCutAt1021Characters) {
  g_monoSeconds = 1;
  g_monoMilliseconds = 1;
  g_wallSeconds = 0;
  Owned owned("Cut", 3);
  const std::string longMessage(3000, 'm');
  const std::string longFunction(300, 'f');
  const std::string output = Capture([&] {
    Common_Log_Print(owned.logger, 3, 1, "Fn", "[DEBUG]", "%s\n", longMessage.c_str());
    // A header longer than 127 characters is cut there and the message follows it.
    Common_Log_Print(owned.logger, 3, 1, longFunction.c_str(), "[DEBUG]", "tail\n");
  });
  const std::string prefix = "\033[0;36m" + ConsoleDate(0);
  const std::string reset = "\033[0m";
  ASSERT_EQ(output.substr(0, prefix.size()), prefix);
  const std::size_t firstEnd = output.find(reset, prefix.size());
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = output.substr(prefix.size(), firstEnd - prefix.size());
  // The 1021 characters run from the level text to the end of the message. Colour and date come
  // before them and are not counted, and this message's newline is cut off with the rest.
  EXPECT_EQ(first.size(), 1021u);
  const std::string header = first.substr(0, first.find(": ") + 2);
  // After the header, the 'm' characters fill exactly the remaining room.
  EXPECT_EQ(first, header + std::string(1021 - header.size(), 'm'));

  // This skips the first line's reset and the second line's colour and date, which match the first
  // because level and clock are unchanged.
  const std::string second = output.substr(firstEnd + reset.size() + prefix.size());
  ASSERT_GE(second.size(), 127u + 5u + reset.size());
  EXPECT_EQ(second.substr(0, 21), "[DEBUG](000000.001) -");
  // The header takes exactly 127 characters, and the message starts right after it.
  EXPECT_EQ(second.substr(127), "tail\n" + reset);
  // The characters just before the cut are still 'f', so the function name runs up to the cut and
  // its line field and ": " are lost.
  EXPECT_EQ(second.substr(127 - 10, 10), std::string(10, 'f'));
}

// Several threads print long lines at once; every captured line must be one printer's
// line, whole, and each printer's lines must all be there.
TEST(Log, ConcurrentPrintersNeverInterleave) {
  Owned owned("Busy", 3);
  // Four printers write 1000 lines each with an 802-character payload. Each printer logs at level
  // t % 4, so all four colour escapes occur.
  constexpr int kThreads = 4;
  constexpr int kLines = 1000;
  constexpr int kPayload = 800;
  StdoutCapture capture;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string payload(kPayload, static_cast<char>('A' + t));
      // All printers start together, so their lines really compete.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        Common_Log_Print(owned.logger, t % 4, i, "Printer", "[X]", "%c%s%c\n", '<', payload.c_str(),
                         '>');
      }
    });
  }
  for (auto &thread : threads) thread.join();
  const std::string output = capture.Finish();

  // The colour reset goes out after the logger is unlocked, so it may fall before any
  // line; inside a line it must never appear.
  const std::regex kHeader(
      "(?:\033\\[0m)*(?:\033\\[0;3[136]m|\033\\[0m)\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "\\[X\\]\\(\\d{6}\\.\\d{3}\\) - \\[Busy\\] \\[[^\\]]*:\\d+\\] Printer/\\d+ *: ");
  std::map<char, int> counts;
  std::size_t start = 0;
  std::size_t lines = 0;
  // Each newline ends one line. The text after it starts the next line, including any reset left
  // over from the line before.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    const std::size_t open = line.find(": <");
    // The loop stops at the first damaged line rather than reporting thousands.
    ASSERT_NE(open, std::string::npos) << "line " << lines << ": " << line.substr(0, 200);
    ASSERT_TRUE(std::regex_match(line.substr(0, open + 2), kHeader))
        << "line " << lines << ": " << line;
    const std::string payload = line.substr(open + 2);
    ASSERT_EQ(payload.size(), kPayload + 2u) << "line " << lines << ": " << line;
    // The character after '<' identifies the printer, since each payload is one letter repeated.
    const char printer = payload[1];
    EXPECT_EQ(payload, "<" + std::string(kPayload, printer) + ">") << "line " << lines;
    ++counts[printer];
    ++lines;
  }
  // After the last newline, only the final line's reset remains.
  EXPECT_EQ(output.substr(start), "\033[0m");
  // Every printer's 1000 lines arrived, none lost or merged.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<char>('A' + t)], kLines);
}

class DefaultLoggerTest : public ::testing::Test {
 protected:
  // Clearing the default both before and after keeps each test starting with no default.
  void SetUp() override { Common_Log_SetDefault(nullptr); }
  void TearDown() override { Common_Log_SetDefault(nullptr); }
};

TEST_F(DefaultLoggerTest, FirstUseCreatesOneNamedAfterTheExecutable) {
  Logger *first = Common_Log_Default();
  ASSERT_NE(first, nullptr);
  // The default is named after the executable's short name, cut to 30 characters, and uses
  // threshold 0.
  EXPECT_EQ(std::string(first->szName), std::string(program_invocation_short_name).substr(0, 30));
  EXPECT_EQ(first->uLevel, 0u);
  // A second call returns the same logger rather than creating another.
  EXPECT_EQ(Common_Log_Default(), first);

  // Threshold 0: errors only.
  const std::string output = Capture([] {
    LOG_DEBUG("hidden %d\n", 1);
    LOG_INFO("hidden %d\n", 2);
    LOG_WARN("hidden %d\n", 3);
    LOG_ERR("shown %d\n", 4);
  });
  EXPECT_EQ(output.find("hidden"), std::string::npos);
  EXPECT_NE(output.find("[ERROR]("), std::string::npos);
  EXPECT_NE(output.find("shown 4\n"), std::string::npos);
}

TEST_F(DefaultLoggerTest, ConcurrentFirstUsersShareOneLogger) {
  std::vector<Logger *> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Eight threads race to be first, and each stores what it got in its own slot.
  for (auto &slot : seen) threads.emplace_back([&slot] { slot = Common_Log_Default(); });
  for (auto &thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  // Every thread saw the same pointer, so only one default was created.
  for (Logger *logger : seen) EXPECT_EQ(logger, seen[0]);
}

TEST_F(DefaultLoggerTest, SetDefaultReplacesAndDestroyForgetsTheDefault) {
  Logger *mine = nullptr;
  ASSERT_EQ(Common_Log_Create(&mine, "Update", 3), 0);
  Common_Log_SetDefault(mine);
  EXPECT_EQ(Common_Log_Default(), mine);
  // Installing the current default again must not destroy it.
  Common_Log_SetDefault(mine);
  ASSERT_EQ(Common_Log_Default(), mine);
  const std::string output = Capture([] { LOG_DEBUG("still alive\n"); });
  EXPECT_NE(output.find("[DEBUG]("), std::string::npos);
  EXPECT_NE(output.find("[Update]"), std::string::npos);

  // Destroying the default through its own handle leaves no dangling default.
  Logger *alias = mine;
  ASSERT_EQ(Common_Log_Destroy(&mine), 0);
  // After the default is destroyed, the next call creates a new one with the executable's name and
  // threshold 0.
  Logger *fresh = Common_Log_Default();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->uLevel, 0u);
  EXPECT_EQ(std::string(fresh->szName), std::string(program_invocation_short_name).substr(0, 30));
  (void)alias;
}

TEST(Log, BadInputFailsWithoutCrashing) {
  // A null handle pointer fails both calls, and so does a handle that holds null.
  EXPECT_EQ(Common_Log_Create(nullptr, "x", 3), -1);
  EXPECT_EQ(Common_Log_Destroy(nullptr), -1);
  Logger *empty = nullptr;
  EXPECT_EQ(Common_Log_Destroy(&empty), -1);

  Logger *logger = nullptr;
  ASSERT_EQ(Common_Log_Create(&logger, "Once", 3), 0);
  ASSERT_EQ(Common_Log_Destroy(&logger), 0);
  // Destroy clears the handle, so a second Destroy on it is refused.
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(Common_Log_Destroy(&logger), -1);

  const std::string output = Capture([&] {
    Common_Log_Print(nullptr, 0, 1, "f", "[ERROR]", "nothing\n");
    // logger is null after Destroy, so this is the null case again. The empty output shows neither
    // print falls back to the default logger.
    Common_Log_Print(logger, 0, 1, "f", "[ERROR]", "nothing\n");
  });
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace common_test
