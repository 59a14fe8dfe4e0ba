// MySys_Cmd against the real command-server host. The test process enters a private
// IPC and mount namespace, lays a tmpfs over /root/bin (or /root when the machine has
// no /root/bin), installs the host program there as "/root/bin/sysinit", which is
// also the key file, and starts and stops the host around each test. It is the
// subreaper of everything the host leaves, so nothing it started can outlive it.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base.h"
#include "common/cmd.h"
#include "common/log.h"
#include "testenv/support/test_support.h"

namespace cmdserver_test {
namespace {

using test_support::Exists;
using test_support::ReadFile;
using test_support::WaitUntil;
using testing::HasSubstr;
using testing::Not;

const std::string kBin = "/root/bin/";

bool IsDir(const char *path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CopyFile(const char *from, const char *to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

class Sandbox : public testing::Environment {
 public:
  void SetUp() override {
    // Before any thread exists: a new mount namespace needs a single-threaded caller.
    ASSERT_EQ(unshare(CLONE_NEWIPC | CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    if (IsDir("/root/bin")) {
      ASSERT_EQ(mount("cmdserver", "/root/bin", "tmpfs", 0, "mode=0755"), 0);
    } else {
      ASSERT_EQ(mount("cmdserver", "/root", "tmpfs", 0, "mode=0700"), 0);
      ASSERT_EQ(mkdir("/root/bin", 0755), 0);
    }
    ASSERT_TRUE(CopyFile(SYSINIT_HOST, kSysCmdKeyFile));
    ASSERT_EQ(chmod(kSysCmdKeyFile, 0755), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};

// Slot words as the table holds them, read without the lock in quiet moments.
struct SlotView {
  int taken = 0;  // iFree == 0
  int busy = 0;   // iState != idle
};

SlotView ViewSlots() {
  SlotView view;
  const int id = shmget(ftok(kSysCmdKeyFile, kSysCmdShmProjId), kSysCmdShmSize, 0666);
  if (id < 0) return view;
  void *at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) return view;
  const auto *slots = static_cast<const SysCmdSlot *>(at);
  for (int k = 0; k < kSysCmdSlotCount; ++k) {
    view.taken += slots[k].iFree == 0;
    view.busy += slots[k].iState != kSysCmdIdle;
  }
  shmdt(at);
  return view;
}

// Live (not zombie) processes whose command line contains word, anywhere in /proc.
int LiveProcessesWith(const std::string &word) {
  int count = 0;
  DIR *proc = opendir("/proc");
  while (dirent *entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
    if (!zombie && cmdline.find(word) != std::string::npos) ++count;
  }
  closedir(proc);
  return count;
}

class CmdServer : public testing::Test {
 protected:
  void SetUp() override {
    Logger *logger = nullptr;
    ASSERT_EQ(Common_Log_Create(&logger, "cmdserver", kLogDebug), 0);
    Common_Log_SetDefault(logger);
  }

  void TearDown() override {
    if (host_ > 0) StopHost();
    // Everything the host started ends by itself once its command has; whatever was
    // left has been handed to us as subreaper.
    EXPECT_TRUE(WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                          std::chrono::milliseconds(20000)))
        << "processes left behind";
    RemoveTable();
    DIR *bin = opendir(kBin.c_str());
    while (dirent *entry = readdir(bin)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "sysinit") unlink((kBin + name).c_str());
    }
    closedir(bin);
  }

  void StartHost(const char *option = nullptr) {
    hostOut_ = kBin + "host.out";
    host_ = fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      const int out = open(hostOut_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execl(kSysCmdKeyFile, "sysinit", option, static_cast<char *>(nullptr));
      _exit(127);
    }
    // Ready once the table is open: the semaphore stands at 1.
    ASSERT_TRUE(WaitUntil(
        [] {
          const int sem = semget(ftok(kSysCmdKeyFile, kSysCmdSemProjId), 1, 0666);
          return sem >= 0 && semctl(sem, 0, GETVAL) == 1;
        },
        std::chrono::milliseconds(20000)));
  }

  void StopHost() {
    ASSERT_EQ(kill(host_, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(waitpid(host_, &status, 0), host_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    host_ = -1;
  }

  static void RemoveTable() {
    const int shm = shmget(ftok(kSysCmdKeyFile, kSysCmdShmProjId), 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    const int sem = semget(ftok(kSysCmdKeyFile, kSysCmdSemProjId), 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }

  static void ExpectAllSlotsFree() {
    const SlotView view = ViewSlots();
    EXPECT_EQ(view.taken, 0);
    EXPECT_EQ(view.busy, 0);
  }

  pid_t host_ = -1;
  std::string hostOut_;
};

TEST_F(CmdServer, RunsCommandsAsWrittenAndReportsNoExitStatus) {
  StartHost();
  EXPECT_EQ(MySys_Cmd("echo ran > /root/bin/out"), 0);
  EXPECT_EQ(ReadFile(kBin + "out"), "ran\n");

  // Quotes, semicolons and newlines are the shell's to read, as written.
  EXPECT_EQ(MySys_Cmd("v='a;b'; printf '%s|%s\\n' \"$v\" \"it's\" > /root/bin/syntax\n"
                      "echo second >> /root/bin/syntax"),
            0);
  EXPECT_EQ(ReadFile(kBin + "syntax"), "a;b|it's\nsecond\n");

  EXPECT_EQ(MySys_Cmd("exit 3"), 0);
  EXPECT_EQ(MySys_Cmd("/nonexistent/program"), 0);
  EXPECT_EQ(MySys_Cmd("kill -9 $$"), 0);
  ExpectAllSlotsFree();
}

TEST_F(CmdServer, CommandOf1023CharactersRunsOf1024IsRefused) {
  StartHost();
  auto padded = [](std::string command, std::size_t length) {
    command += " #";
    command.resize(length, 'x');
    return command;
  };
  const std::string fits = padded("echo fits > /root/bin/fits", 1023);
  EXPECT_EQ(MySys_Cmd(fits.c_str()), 0);
  EXPECT_EQ(ReadFile(kBin + "fits"), "fits\n");

  const std::string overlong = padded("echo long > /root/bin/long", 1024);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MySys_Cmd(overlong.c_str()), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("mysystem command too long <echo long > /root/bin/long #xxx"));
  EXPECT_EQ(MySys_Cmd("true"), 0);  // the server has had a cycle since
  EXPECT_FALSE(Exists(kBin + "long"));
  ExpectAllSlotsFree();
}

TEST_F(CmdServer, SixtyFourInProgressAndTheNextRefusedAtOnce) {
  StartHost();
  const std::string gate = kBin + "gate";
  const std::string command = "while [ ! -e " + gate + " ]; do sleep 0.1; done";
  std::vector<int> results(kSysCmdSlotCount, 99);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSysCmdSlotCount; ++i) {
    clients.emplace_back(
        [&, i] { results[static_cast<std::size_t>(i)] = MySys_Cmd(command.c_str()); });
  }
  ASSERT_TRUE(WaitUntil([] { return ViewSlots().taken == kSysCmdSlotCount; },
                        std::chrono::milliseconds(60000)));

  testing::internal::CaptureStdout();
  EXPECT_EQ(MySys_Cmd("echo refused > /root/bin/refused"), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("MySys_Cmd")));
  EXPECT_EQ(ViewSlots().taken, kSysCmdSlotCount);  // the 64 still waited on

  std::ofstream(gate).put('\n');
  for (auto &client : clients) client.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), kSysCmdSlotCount);
  EXPECT_FALSE(Exists(kBin + "refused"));
  ExpectAllSlotsFree();
  EXPECT_EQ(MySys_Cmd("true"), 0);
}

TEST_F(CmdServer, CommandPastTheTimeLimitIsKilled) {
  StartHost("--time-limit-ms=1500");
  // The background sleep shows that the whole command goes, not only its shell.
  EXPECT_EQ(MySys_Cmd("sleep 4241 & sleep 4242; echo never > /root/bin/never"), -2);
  EXPECT_THAT(ReadFile(hostOut_), HasSubstr("\n[sysinit]command index 0 executing time out!\n"));
  EXPECT_TRUE(WaitUntil([] { return LiveProcessesWith("sleep 424") == 0; },
                        std::chrono::milliseconds(10000)));
  EXPECT_FALSE(Exists(kBin + "never"));
  ExpectAllSlotsFree();

  // The slot and the server go on working.
  EXPECT_EQ(MySys_Cmd("echo after > /root/bin/after"), 0);
  EXPECT_EQ(ReadFile(kBin + "after"), "after\n");
}

// A command already running when the host stops still reports to its client: the
// watcher carries on alone, and the table's lock must not go with the host.
TEST_F(CmdServer, RunningCommandOutlivesTheHost) {
  StartHost();
  int result = 99;
  std::thread client([&result] {
    result =
        MySys_Cmd("while [ ! -e /root/bin/gate ]; do sleep 0.1; done; echo done > /root/bin/done");
  });
  ASSERT_TRUE(WaitUntil([] { return LiveProcessesWith("/root/bin/gate") > 0; },
                        std::chrono::milliseconds(20000)));
  StopHost();
  std::ofstream(kBin + "gate").put('\n');
  client.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(kBin + "done"), "done\n");
  ExpectAllSlotsFree();
}

// The table is readable by every local process, and a download command carries the
// user's password: once its caller has the result, nothing of the command's text may
// stay in the table, whichever way the command ended.
TEST_F(CmdServer, EndedCommandLeavesNoTextInTheTable) {
  StartHost("--time-limit-ms=1500");
  const std::string password = "pw-Xy7q-9Zt";
  const std::string login = "-u 'u' -p '" + password + "'";
  EXPECT_EQ(
      MySys_Cmd(("echo ftpget " + login + " 10.0.0.3 /dev/updatefile fw.bin > /dev/null").c_str()),
      0);
  EXPECT_EQ(MySys_Cmd(("sleep 4243; echo " + login).c_str()), -2);
  EXPECT_EQ(MySys_Cmd(("exit 3; " + login).c_str()), 0);
  ExpectAllSlotsFree();

  const int id = shmget(ftok(kSysCmdKeyFile, kSysCmdShmProjId), kSysCmdShmSize, 0666);
  ASSERT_GE(id, 0);
  void *at = shmat(id, nullptr, SHM_RDONLY);
  ASSERT_NE(at, reinterpret_cast<void *>(-1));
  const std::string table(static_cast<const char *>(at), kSysCmdShmSize);
  const auto *slots = static_cast<const SysCmdSlot *>(at);
  int slotsWithText = 0;
  for (int k = 0; k < kSysCmdSlotCount; ++k) {
    const char *text = slots[k].szCmd;
    slotsWithText += std::any_of(text, text + kSysCmdTextSize, [](char c) { return c != 0; });
  }
  shmdt(at);
  EXPECT_EQ(table.find(password), std::string::npos);
  EXPECT_EQ(table.find("ftpget"), std::string::npos);
  EXPECT_EQ(slotsWithText, 0);
}

// When the shell itself cannot start, the command was not run, and the caller hears so.
TEST_F(CmdServer, ShellThatCannotStartIsReportedAsNotRun) {
  StartHost();
  // Only in this test's mount namespace: the shell becomes a file that cannot run.
  ASSERT_EQ(mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  const int result = MySys_Cmd("true");
  ASSERT_EQ(umount("/bin/sh"), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(MySys_Cmd("echo back > /root/bin/back"), 0);
  EXPECT_EQ(ReadFile(kBin + "back"), "back\n");
  ExpectAllSlotsFree();
}

TEST_F(CmdServer, WithoutServerTheCallFailsWithItsMessage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(MySys_Cmd("echo x > /root/bin/x"), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("create shared momery error."));
  EXPECT_THAT(out, HasSubstr("sys cmd sem fail. cmd=echo x > /root/bin/x"));

  // A missing key file is the same failure.
  const std::string away = kBin + "sysinit.away";
  ASSERT_EQ(rename(kSysCmdKeyFile, away.c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MySys_Cmd("true"), -1);
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rename(away.c_str(), kSysCmdKeyFile), 0);
  EXPECT_THAT(out, HasSubstr("sys cmd sem fail. cmd=true"));
  EXPECT_FALSE(Exists(kBin + "x"));
}

// Threads of this process and other processes at once: every command runs exactly once.
TEST_F(CmdServer, ConcurrentClientsEachRunOnce) {
  StartHost();
  constexpr int kThreads = 8;
  constexpr int kProcesses = 3;
  constexpr int kEach = 8;
  const std::string log = kBin + "log";
  auto run = [&log](const std::string &who) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string command = "echo " + who + "-" + std::to_string(i) + " >> " + log;
      failures += MySys_Cmd(command.c_str()) != 0;
    }
    return failures;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run("P" + std::to_string(p)));
    children.push_back(child);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { failures += run("T" + std::to_string(t)); });
  }
  for (auto &thread : threads) thread.join();
  for (const pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);

  std::multiset<std::string> lines;
  std::istringstream text(ReadFile(log));
  for (std::string line; std::getline(text, line);) lines.insert(line);
  std::multiset<std::string> expected;
  for (int i = 0; i < kEach; ++i) {
    for (int t = 0; t < kThreads; ++t)
      expected.insert("T" + std::to_string(t) + "-" + std::to_string(i));
    for (int p = 0; p < kProcesses; ++p)
      expected.insert("P" + std::to_string(p) + "-" + std::to_string(i));
  }
  EXPECT_EQ(lines, expected);
  ExpectAllSlotsFree();
}

}  // namespace
}  // namespace cmdserver_test

int main(int argc, char **argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::AddGlobalTestEnvironment(new cmdserver_test::Sandbox);
  return RUN_ALL_TESTS();
}
