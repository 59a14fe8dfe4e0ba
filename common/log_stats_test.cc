/*
 * Tests the logger's statistics helpers against a private proc tree built in a scratch directory:
 * CPU tick totals, the CPU share between two dumps, the process and system memory lines, the error
 * line for missing files, and the real dump thread. StatsTest creates root/<pid>/task and installs
 * a default logger at threshold 3 so that debug-level dump lines reach stdout. StdoutCapture
 * collects that output, and MessageAfter cuts each printed line down to its message. TearDown
 * clears the default logger so it does not outlive the test. The thread test shortens the dump
 * cycle and sets it back before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/internal.h"
#include "common/log.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

namespace fs = std::filesystem;

using test_support::StdoutCapture;

// The console line without its colour, date and header: what follows "Function/line: ".
std::string MessageAfter(const std::string &output, const std::string &function) {
  // The thread field closes with "] " just before the function name, so "] DumpCpuInfo/" finds the
  // line that function printed, as in "[Stats] [name:123] DumpCpuInfo/57 : text".
  const std::size_t at = output.find("] " + function + "/");
  // The readable placeholder makes a failed comparison name the function whose line is absent,
  // instead of doing arithmetic on npos.
  if (at == std::string::npos) return "<no line from " + function + ">";
  // The first ": " after the function name ends the padded function/line field, whatever width the
  // line number takes.
  const std::size_t colon = output.find(": ", at);
  const std::size_t reset = output.find("\033[0m", colon);
  // The message runs up to the colour reset, so its trailing newline stays in the result and the
  // expectations include it.
  return output.substr(colon + 2, reset - colon - 2);
}

// A private stand-in for /proc and a default logger that shows the debug lines.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // The process directory uses the real pid because the tests query getpid(). Its task directory
    // holds per-thread stat files.
    fs::create_directories(root_ / std::to_string(getpid()) / "task");
    Logger *logger = nullptr;
    // Threshold 3 lets the debug-level dump lines through to stdout.
    ASSERT_EQ(Common_Log_Create(&logger, "Stats", 3), 0);
    Common_Log_SetDefault(logger);
  }
  void TearDown() override { Common_Log_SetDefault(nullptr); }
  void Write(const fs::path &relative, const std::string &text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // code under test opens it.
    std::ofstream(root_ / relative) << text;
  }
  fs::path Pid() const { return std::to_string(getpid()); }
  std::string Root() const { return root_.string(); }

  // scratch_ is declared before root_, and members initialise in declaration order, so root_ reads
  // a directory that already exists.
  test_support::ScratchDir scratch_{"log_proc"};
  const fs::path root_ = scratch_.path();
};

// Fields 14 to 17 of the line are user, system, child user and child system ticks. The other
// fields are fixed filler.
std::string ProcessStat(const std::string &name, int user, int system, int childUser,
                        int childSystem) {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(user) + " " +
         std::to_string(system) + " " + std::to_string(childUser) + " " +
         std::to_string(childSystem) + " 20 0 1 0 12345 1000000 200\n";
}

TEST_F(StatsTest, CpuTimeSumsTheCountersOfEachFile) {
  // Only the first eight counters of the aggregate "cpu" line count: 1+2+...+8 = 36. The values 9
  // and 10 and the cpu0 line are left out.
  Write("stat", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 100 100 100 100 100 100 100 100 0 0\n");
  // A thread may call itself anything, brackets included.
  Write(Pid() / "stat", ProcessStat("upd) S 9 (x", 10, 20, 30, 40));
  fs::create_directories(root_ / Pid() / "task" / "777");
  Write(Pid() / "task" / "777" / "stat", ProcessStat("worker", 1, 1, 0, 0));

  EXPECT_EQ(log_detail::ReadCpuTime(0, Root().c_str()), 36);
  // The process figure adds all four counters, children included: 10+20+30+40 = 100, even though
  // the name itself contains ") S 9 (".
  EXPECT_EQ(log_detail::ReadCpuTime(getpid(), Root().c_str()), 100);
  // An id that is not the pid is looked up under <pid>/task: 1+1+0+0 = 2.
  EXPECT_EQ(log_detail::ReadCpuTime(777, Root().c_str()), 2);
  // A missing file comes back as the negated errno.
  EXPECT_EQ(log_detail::ReadCpuTime(778, Root().c_str()), -ENOENT);
}

TEST(CpuTime, RealProcFilesGiveSensibleFigures) {
  EXPECT_GT(log_detail::ReadCpuTime(0), 0);
  EXPECT_GE(log_detail::ReadCpuTime(getpid()), 0);
  EXPECT_GE(log_detail::ReadCpuTime(static_cast<int>(gettid())), 0);
  // The process ticks are part of the system ticks, so the real process total cannot exceed the
  // real system total.
  EXPECT_LE(log_detail::ReadCpuTime(getpid()), log_detail::ReadCpuTime(0));
}

TEST_F(StatsTest, CpuShareIsTakenOverTheTimeSinceTheLastDump) {
  // previous carries the totals from one dump to the next, so the same object must be passed to
  // every call.
  log_detail::CpuSample previous;
  Write("stat", "cpu  100 0 100 200 0 0 0 0\n");
  Write(Pid() / "stat", ProcessStat("u", 50, 50, 0, 0));
  StdoutCapture first;
  log_detail::DumpCpuInfo(previous, Root().c_str());
  // The first share is the one since boot: 100 of 400 ticks.
  EXPECT_EQ(MessageAfter(first.Text(), "DumpCpuInfo"), "PROCESS CPU INFO: 25.000000\n");
  // The debug colour escape shows that the dump is logged at debug level.
  EXPECT_NE(first.Text().find("\033[0;36m"), std::string::npos);

  // System ticks rise from 400 to 150+150+300 = 600, which is 200 more. Process ticks rise from
  // 100 to 60+50+5+5 = 120, which is 20 more. 20 of 200 gives 10 percent.
  Write("stat", "cpu  150 0 150 300 0 0 0 0\n");
  Write(Pid() / "stat", ProcessStat("u", 60, 50, 5, 5));
  StdoutCapture second;
  log_detail::DumpCpuInfo(previous, Root().c_str());
  EXPECT_EQ(MessageAfter(second.Text(), "DumpCpuInfo"), "PROCESS CPU INFO: 10.000000\n");

  // No system time passed: a share of nothing rather than a division by zero.
  StdoutCapture third;
  log_detail::DumpCpuInfo(previous, Root().c_str());
  EXPECT_EQ(MessageAfter(third.Text(), "DumpCpuInfo"), "PROCESS CPU INFO: 0.000000\n");
}

TEST_F(StatsTest, MemoryFiguresAreLoggedFromTheStatisticsFiles) {
  // The expected figures are pages times 4 kB: Virtual 1000 × 4 = 4000 kB and Real 250 × 4 = 1000
  // kB, followed by the raw statm line.
  Write("statm", "1000 250 30 4 0 500 0\n");
  Write("meminfo",
        "MemTotal:        1024000 kB\nMemFree:          512000 kB\nMemAvailable:  1 kB\n");
  StdoutCapture capture;
  log_detail::DumpProcessMemInfo((root_ / "statm").c_str());
  log_detail::DumpSystemMemInfo((root_ / "meminfo").c_str());
  const std::string output = capture.Text();
  EXPECT_EQ(MessageAfter(output, "DumpProcessMemInfo"),
            "PROCESS MEM INFO: Virtual 4000 kB Real 1000 kB statm 1000 250 30 4 0 500 0\n");
  EXPECT_EQ(MessageAfter(output, "DumpSystemMemInfo"),
            "SYSTEM MEM INFO: MemTotal:        1024000 kB MemFree:          512000 kB\n");
}

TEST_F(StatsTest, MemoryFiguresStayBoundedAndExact) {
  // Sanitizer builds reserve terabytes of address space: more kilobytes than an int holds.
  Write("statm", "5000000000 300 1 1 0 1 0\n");
  // A 200-character first line is logged as its first 126 characters and nothing after them, not
  // even a newline.
  Write("meminfo", std::string(200, 'T') + "\nMemFree: 1 kB\n");
  StdoutCapture capture;
  log_detail::DumpProcessMemInfo((root_ / "statm").c_str());
  log_detail::DumpSystemMemInfo((root_ / "meminfo").c_str());
  const std::string output = capture.Text();
  // Virtual is 5,000,000,000 × 4 = 20,000,000,000 kB and Real is 300 × 4 = 1200 kB, both printed
  // exactly.
  EXPECT_EQ(
      MessageAfter(output, "DumpProcessMemInfo"),
      "PROCESS MEM INFO: Virtual 20000000000 kB Real 1200 kB statm 5000000000 300 1 1 0 1 0\n");
  EXPECT_EQ(MessageAfter(output, "DumpSystemMemInfo"), "SYSTEM MEM INFO: " + std::string(126, 'T'));
}

TEST_F(StatsTest, UnreadableFilesGiveAnErrorLine) {
  StdoutCapture capture;
  log_detail::CpuSample previous;
  log_detail::DumpProcessMemInfo((root_ / "missing").c_str());
  log_detail::DumpSystemMemInfo((root_ / "missing").c_str());
  log_detail::DumpCpuInfo(previous, (root_ / "missing").c_str());
  const std::string output = capture.Text();
  // Each dump's message is the system text for ENOENT followed by a newline.
  const std::string error = std::string(std::strerror(ENOENT)) + "\n";
  for (const char *function : {"DumpProcessMemInfo", "DumpSystemMemInfo", "DumpCpuInfo"}) {
    EXPECT_EQ(MessageAfter(output, function), error) << function;
  }
  // None of the error lines is tagged [DEBUG], so they go out at a different level from the dumps
  // themselves.
  EXPECT_EQ(output.find("[DEBUG]"), std::string::npos);
  // A failed CPU read leaves previous untouched, so the next successful dump still measures from
  // zero.
  EXPECT_EQ(previous.total, 0);
}

// The real thread with a short cycle: its dumps arrive through the default logger from
// a thread the kernel knows as "SystemDumpInfo", and destroying the owner ends it.
TEST_F(StatsTest, DumpThreadLogsEachCycleThroughTheDefaultLogger) {
  // A 2-second cycle keeps the wait short. It is set back to 120 below so later tests do not see
  // frequent dumps.
  log_detail::SetDumpCycleSeconds(2);
  StdoutCapture capture;
  Logger *owner = nullptr;
  // Creating this logger is what produces the dumps the test waits for, yet its own name must
  // never appear in them.
  ASSERT_EQ(Common_Log_Create(&owner, "Owner", 0), 0);
  std::string output;
  // The wait stops at the first CPU line. The checks below expect the memory lines to be in the
  // output by then.
  test_support::WaitUntil(
      [&] {
        output = capture.Text();
        return output.find("PROCESS CPU INFO") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(Common_Log_Destroy(&owner), 0);
  log_detail::SetDumpCycleSeconds(120);

  for (const char *function : {"DumpProcessMemInfo", "DumpSystemMemInfo", "DumpCpuInfo"}) {
    // Each dump carries the default logger's name "Stats" and the dump thread's kernel name.
    EXPECT_NE(output.find("[Stats] [SystemDumpInfo:"), std::string::npos);
    EXPECT_NE(output.find(std::string("] ") + function + "/"), std::string::npos) << function;
  }
  EXPECT_NE(MessageAfter(output, "DumpProcessMemInfo").find("PROCESS MEM INFO: Virtual "),
            std::string::npos);
  EXPECT_NE(MessageAfter(output, "DumpSystemMemInfo").find("SYSTEM MEM INFO: MemTotal:"),
            std::string::npos);
  EXPECT_EQ(output.find("[Owner]"), std::string::npos);
}

}  // namespace
}  // namespace common_test
