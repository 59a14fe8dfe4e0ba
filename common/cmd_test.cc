// Command service pieces that need no server: argument checks of MySys_Cmd, the
// captured command of Common_Exe_Cmd, popen_ex and the shell quoting. The slot
// protocol against a running server is proven in testenv/cmdserver.
#include "common/cmd.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base.h"
#include "common/log.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Installs a default logger that shows every level, so warnings can be seen, and
// makes this process the subreaper of what its commands leave behind, so that
// ChildrenInProc sees those too.
class CmdTest : public testing::Test {
 protected:
  void SetUp() override {
    // qemu-user refuses the request; the armhf tree then starts the emulator as the
    // subreaper (cmake/run-as-subreaper.py) and says so.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      ASSERT_STREQ(std::getenv("RUN_AS_SUBREAPER"), "1") << std::strerror(errno);
    }
    Logger *logger = nullptr;
    ASSERT_EQ(Common_Log_Create(&logger, "cmdtest", kLogDebug), 0);
    Common_Log_SetDefault(logger);
  }
};

// Children of this process that still exist in /proc, zombies included unless
// liveOnly.
std::vector<int> ChildrenInProc(bool liveOnly = false) {
  std::vector<int> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent *entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *stat = fopen(path, "r");
    if (stat == nullptr) continue;
    char line[512] = {};
    const bool got = fgets(line, sizeof(line), stat) != nullptr;
    fclose(stat);
    if (!got) continue;
    const char *close = strrchr(line, ')');
    char state = 0;
    int ppid = 0;
    if (close != nullptr && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        !(liveOnly && state == 'Z')) {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

TEST_F(CmdTest, MySysCmdRefusesNullAndOverlongCommands) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(MySys_Cmd(nullptr), -1);
  const std::string overlong(1024, 'x');
  EXPECT_EQ(MySys_Cmd(overlong.c_str()), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("mysystem not init or command is NULL!"));
  EXPECT_THAT(out, HasSubstr("mysystem command too long <xxxx"));
  // Refused before the slot table is looked at.
  EXPECT_THAT(out, Not(HasSubstr("sys cmd sem fail")));
}

struct CapturedCase {
  const char *name;
  const char *command;
  int size;
  int result;
  const char *output;
  bool overflowWarning;
};

class CapturedOutput : public CmdTest, public testing::WithParamInterface<CapturedCase> {};

TEST_P(CapturedOutput, BufferHoldsTheFirstChunk) {
  const CapturedCase &c = GetParam();
  std::vector<char> buffer(static_cast<std::size_t>(c.size), '#');
  testing::internal::CaptureStdout();
  EXPECT_EQ(Common_Exe_Cmd(c.command, 5000, buffer.data(), c.size), c.result);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(buffer.data(), c.output);
  EXPECT_EQ(buffer.back(), '\0');
  const bool warned = log.find("Output Info Size May Be Overflow, Store Buffer Size = " +
                               std::to_string(c.size)) != std::string::npos;
  EXPECT_EQ(warned, c.overflowWarning) << log;
  EXPECT_TRUE(ChildrenInProc().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapturedOutput,
    testing::Values(CapturedCase{"Plain", "printf hello", 64, 0, "hello", false},
                    CapturedCase{"FiveIntoFour", "printf 12345", 4, 0, "123", true},
                    CapturedCase{"ExactFit", "printf abcd", 4, 0, "abc", true},
                    CapturedCase{"NothingAtEnd", "true", 16, 0, "", false},
                    CapturedCase{"FailingCommand", "printf x; exit 3", 16, 0, "x", false},
                    // Quotes, semicolons and newlines reach the shell as written.
                    CapturedCase{"ShellSyntax", "v='a;b'\nprintf '%s|%s' \"$v\" \"it's\"", 32, 0,
                                 "a;b|it's", false}),
    [](const testing::TestParamInfo<CapturedCase> &info) { return info.param.name; });

TEST_F(CmdTest, ExeCmdTimesOutAndCollectsTheChild) {
  char buffer[16];
  testing::internal::CaptureStdout();
  const std::int64_t start = Common_MonotonicMs();
  // The shell forks the sleep: ending only the shell would leave the sleep running.
  EXPECT_EQ(Common_Exe_Cmd("sleep 30; echo late", 300, buffer, sizeof(buffer)), -1);
  const std::int64_t elapsed = Common_MonotonicMs() - start;
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("select Function Timeout"));
  EXPECT_STREQ(buffer, "");
  EXPECT_LT(elapsed, 25000);  // the sleep was ended, not waited for
  // The shell is collected; the sleep, handed to us, is dead and only awaits reaping.
  std::vector<int> left = ChildrenInProc();
  test_support::WaitUntil([] { return ChildrenInProc(true).empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(ChildrenInProc(true).empty());
  for (const int pid : left) waitpid(pid, nullptr, 0);
}

TEST_F(CmdTest, ExeCmdRefusesInvalidArguments) {
  char buffer[8];
  testing::internal::CaptureStdout();
  EXPECT_EQ(Common_Exe_Cmd(nullptr, 100, buffer, sizeof(buffer)), -22);
  EXPECT_EQ(Common_Exe_Cmd("true", 100, nullptr, 8), -22);
  EXPECT_EQ(Common_Exe_Cmd("true", 100, buffer, 0), -22);
  EXPECT_EQ(Common_Exe_Cmd("true", 100, buffer, -1), -22);
  const std::string log = testing::internal::GetCapturedStdout();
  std::size_t count = 0;
  for (std::size_t at = log.find("Invalid Param"); at != std::string::npos;
       at = log.find("Invalid Param", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

TEST_F(CmdTest, ExeCmdFromManyThreadsKeepsOutputsApart) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string expected = std::to_string(t) + "-" + std::to_string(r);
        char buffer[32];
        const std::string command = "printf " + expected;
        if (Common_Exe_Cmd(command.c_str(), 10000, buffer, sizeof(buffer)) != 0 ||
            expected != buffer) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0);
  EXPECT_TRUE(ChildrenInProc().empty());
}

TEST_F(CmdTest, PopenExGivesTheWholeOutputAndTheExitStatus) {
  int fd = -1;
  int pid = -1;
  ASSERT_EQ(popen_ex("echo one; echo two >&1; exit 5", &fd, &pid), 0);
  std::string output;
  char chunk[64];
  for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) output.append(chunk, n);
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(output, "one\ntwo\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  EXPECT_EQ(popen_ex("true", nullptr, &pid), -1009);
  EXPECT_EQ(popen_ex("true", &fd, nullptr), -1009);
}

TEST(SystemUsleep, SleepsAtLeastTheTime) {
  const std::int64_t start = Common_MonotonicMs();
  SystemUsleep(1200000);  // whole seconds and a remainder
  EXPECT_GE(Common_MonotonicMs() - start, 1200);
}

// Each text must come back from the shell exactly as it went in.
TEST(ShellQuote, ShellTakesTheTextLiterally) {
  const std::vector<std::string> texts = {
      "",           "plain",     "two words", "it's",        "''", "\"; rm -rf /tmp/nothing; \"",
      "$(echo no)", "`echo no`", "a\nb",      "back\\slash", "*",  "$HOME",
      "-n",
  };
  for (const std::string &text : texts) {
    const std::string command = "printf '%s' " + Common_ShellQuote(text);
    char buffer[128];
    ASSERT_EQ(Common_Exe_Cmd(command.c_str(), 10000, buffer, sizeof(buffer)), 0) << text;
    EXPECT_EQ(std::string(buffer), text) << command;
  }
}

TEST(ShellQuote, BufferFormChecksRoom) {
  char buffer[8];
  EXPECT_EQ(Common_ShellQuoteTo("it's", buffer, sizeof(buffer)), -1);  // 'it'\''s' is 9
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Common_ShellQuoteTo("a b", buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "'a b'");
  EXPECT_EQ(Common_ShellQuoteTo(nullptr, buffer, sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "''");
  EXPECT_EQ(Common_ShellQuoteTo("x", nullptr, 8), -1);
  EXPECT_EQ(Common_ShellQuoteTo("x", buffer, 0), -1);
}

}  // namespace
}  // namespace common_test
