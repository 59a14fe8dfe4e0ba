// The update job step by step: the commands it runs, the phases it passes, the
// outcome it leaves for the client.
#include <sys/inotify.h>

#include <thread>

#include "package/package.h"
#include "update/test_util.h"

namespace update_test {
namespace {

int NoCommand(const char *) { return 0; }

// Each test gets the scratch directories cfg, tar, unpack and pkg, and the package manager's
// environment pointed at them, so a package built here installs only inside the scratch directory.
class JobTest : public UpdateTest {
 protected:
  // The base SetUp runs first because dir_ must exist before the subdirectories are made; mkdir
  // results are ignored, since a leftover directory does no harm.
  void SetUp() override {
    UpdateTest::SetUp();
    for (const char *sub : {"/cfg", "/tar", "/unpack", "/pkg"})
      ::mkdir((dir_.path() + sub).c_str(), 0755);
    UpdataEnvironment env;
    env.szCfgDir = dir_ / "cfg";
    env.szDefaultTarDir = dir_ / "tar";
    env.szUnpackRoot = dir_ / "unpack";
    env.szFlashToolFile = dir_ / "update.flash";
    env.pfnRunCommand = NoCommand;
    Updata_SetEnvironment(env);
  }
  // The base teardown runs first, then the package environment goes back to a default-constructed
  // one, so the next test starts without this fixture's paths.
  void TearDown() override {
    UpdateTest::TearDown();
    Updata_SetEnvironment(UpdataEnvironment{});
  }

  // A package for board that installs one file into the scratch directory.
  std::string BuildPackage(std::uint32_t board, const std::string &dirName = "pkg") {
    // The payload is rewritten on each call; a package holds one file item for the one board
    // given, installed at installed().
    const std::string source = dir_ / "payload.txt";
    WriteFile(source, "new firmware file\n");
    PackageSpec spec;
    spec.boards = {board};
    PackageItemSpec item;
    item.type = kUpdataFile;
    item.source = source;
    item.path = installed();
    spec.items.push_back(item);
    const std::string output = dir_ / (dirName + "/fw.pkg");
    std::string error;
    // EXPECT rather than ASSERT, because an ASSERT cannot return a value from a function that
    // returns a string.
    EXPECT_EQ(Package_Build(spec, output, &error), 0) << error;
    return output;
  }
  std::string installed() const { return dir_ / "installed.txt"; }

  static std::string Md5Of(const std::string &path) {
    const std::string bytes = ReadFile(path);
    // 16 raw bytes of MD5 and 32 hex digits plus the terminator; only the hex text is returned.
    unsigned char raw[16];
    char hex[33];
    Common_Md5_Calc(bytes.data(), static_cast<int>(bytes.size()), raw, hex);
    return hex;
  }

  void Start(const std::string &data) {
    // An ASSERT in a helper only leaves the helper; the calling test goes on after a refused
    // start.
    ASSERT_EQ(Code(Call("/Update/Start", "post", data).get()), 0) << data;
  }
  // Steps the job until it ends (bounded); the number of steps taken.
  int RunToEnd(int maxSteps = 3000) {
    // Each step is followed by a 10 ms pause, so the default bound allows about 30 seconds for the
    // package task to finish. It returns -1 while the job still runs, which is why callers assert
    // a result above zero.
    for (int step = 1; step <= maxSteps; ++step) {
      Update_Thread();
      if (g_tUpdatInfo.nStatus == 0) return step;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string LocalJob(const std::string &package, const std::string &md5) {
    // TransMode 128 takes the local-file path, which skips the download; the texts are pasted into
    // the JSON as they are.
    return R"({"TransMode":128,"FilePath":")" + package + R"(","Md5sum":")" + md5 + "\"}";
  }
};

// This must match the job's kill command character for character, since the tests compare the
// recorded command texts.
constexpr char kKill[] =
    "killall zelt_boardsystem zelt_ptz zelt_record zelt_filemanage zelt_alarm zelt_mediaserver "
    "zelt_smartserver";

TEST_F(JobTest, NoJobNoStep) {
  // With nStatus at 0 the step returns before any phase, so no command runs.
  EXPECT_EQ(Update_Thread(), 0);
  EXPECT_TRUE(SysCommands().empty());
}

// Port 0 leaves the port off, because only ports above 0 are appended. ftpget logs in only when
// both user name and password are present. A password with a space reaches the tool as one quoted
// word. The update file path itself is passed without quotes.
TEST_F(JobTest, DownloadCommandLines) {
  const std::string file = updateFile_;
  const struct {
    const char *szData;
    std::string command;
  } cases[] = {
      {R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"10.0.0.2","TftpPort":0,"Md5sum":"x"})",
       "tftp -g -l " + file + " -r 'fw.bin' '10.0.0.2'"},
      {R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"10.0.0.2","TftpPort":69,"Md5sum":"x"})",
       "tftp -g -l " + file + " -r 'fw.bin' '10.0.0.2' 69"},
      {R"({"TransMode":8,"FilePath":"d/fw.bin","FtpServer":"10.0.0.3","UserName":"u","Md5sum":"x"})",
       "ftpget '10.0.0.3' " + file + " 'd/fw.bin'"},
      {R"({"TransMode":8,"FilePath":"fw.bin","FtpServer":"10.0.0.3","Password":"p","Md5sum":"x"})",
       "ftpget '10.0.0.3' " + file + " 'fw.bin'"},
      {R"({"TransMode":8,"FilePath":"fw.bin","FtpServer":"h","UserName":"u","Password":"p w","FtpPort":2121,"Md5sum":"x"})",
       "ftpget -u 'u' -p 'p w' -P 2121 'h' " + file + " 'fw.bin'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szData);
    {
      // The recorder is shared with the command seam, so it is cleared under its lock.
      std::lock_guard guard(Commands().lock);
      Commands().sys.clear();
    }
    Start(c.szData);
    Update_Thread();
    EXPECT_EQ(SysCommands(), (std::vector<std::string>{kKill, c.command}));
    // A job still running would make the next Start fail as busy.
    if (g_tUpdatInfo.nStatus != 0) UpdateInfoFree(-1);
  }
}

// The modules are stopped before the request is checked. So a job with no server, or no file path,
// records only the kill, ends with -1 and stays in the transfer phase.
TEST_F(JobTest, MissingServerOrFileEndsTheJobAfterStoppingTheModules) {
  for (const char *data :
       {R"({"TransMode":2,"FilePath":"fw.bin"})", R"({"TransMode":8,"FtpServer":"h"})"}) {
    SCOPED_TRACE(data);
    {
      std::lock_guard guard(Commands().lock);
      Commands().sys.clear();
    }
    Start(data);
    Update_Thread();
    EXPECT_EQ(SysCommands(), std::vector<std::string>{kKill});
    EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartial, kPhaseTransfer);
  }
}

// The opens of the watchdog device seen so far (inotify on the stand-in file), taken as
// each command is run: the order of the job's switch-offs against the stop of the
// modules and the download.
struct WatchdogOpens {
  // A non-blocking inotify descriptor on the watchdog file.
  int fd = -1;
  // opens accumulates across calls, so Count gives the total since the watch began.
  int opens = 0;
  std::vector<std::pair<int, std::string>> commands;

  int Count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // On an empty non-blocking queue, read returns -1, which ends the drain.
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got <= 0) return opens;
      for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        // Each event is its header followed by len bytes of name, so that sum is the step to the
        // next event.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};
// A global, because the command seam is a plain function pointer with no context argument.
WatchdogOpens *g_watchdogOpens = nullptr;
int CommandWithWatchdogOpens(const char *command) {
  // This pairs each command with the number of watchdog opens seen before it ran.
  g_watchdogOpens->commands.emplace_back(g_watchdogOpens->Count(), command);
  return 0;
}

// The camera's modules feed the watchdog, each feed an open of the device, which starts
// a watchdog that was switched off. A feed between the job's accept and the stop of the
// modules left it running, and nothing fed it any more: the camera reset in the middle
// of the download. The job switches it off once more after the modules have stopped and
// before the download begins.
TEST_F(JobTest, WatchdogSwitchedOffAgainOnceTheModulesHaveStopped) {
  // The file must exist before a watch can be added to it.
  WriteFile(watchdog_, "");
  WatchdogOpens watch;
  watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch.fd, 0);
  // Open and close events alternate, so that no two opens in a row merge into one.
  ASSERT_GE(inotify_add_watch(watch.fd, watchdog_.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
  g_watchdogOpens = &watch;
  seams_.pfnSysCmd = CommandWithWatchdogOpens;
  update_detail::SetSeams(&seams_);

  // The download leaves no file although a size was announced: the job waits for it,
  // still running after the step.
  for (const char *data :
       {R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"h","FileSize":4,"Md5sum":"x"})",
        R"({"TransMode":8,"FilePath":"fw.bin","FtpServer":"h","FileSize":4,"Md5sum":"x"})"}) {
    SCOPED_TRACE(data);
    // This is measured fresh each round, because the UpdateInfoFree that ends the previous round
    // re-enables the watchdog and may itself open the device.
    const int before = watch.Count();
    watch.commands.clear();
    Start(data);
    // Watchdog_Disable in StartJob opens the device once.
    EXPECT_EQ(watch.Count(), before + 1) << "the accept switches the watchdog off";
    Update_Thread();
    // A size of 4 with no file makes the download check wait, so the job is still running after
    // the step.
    ASSERT_EQ(g_tUpdatInfo.nStatus, 1) << "the job still runs: nothing has armed the watchdog";
    ASSERT_EQ(watch.commands.size(), 2u);
    // The kill runs after the accept's open only.
    EXPECT_EQ(watch.commands[0], std::make_pair(before + 1, std::string(kKill)));
    // The second open falls between the kill and the download command, which is the switch-off
    // inside StartTransfer.
    EXPECT_EQ(watch.commands[1].first, before + 2)
        << "switched off again before the download: " << watch.commands[1].second;
    EXPECT_EQ(watch.Count(), before + 2);
    UpdateInfoFree(-1);
  }
  // The recording seam goes back before the global is cleared, so no call reaches a null pointer.
  seams_.pfnSysCmd = RecordSys;
  update_detail::SetSeams(&seams_);
  g_watchdogOpens = nullptr;
  ::close(watch.fd);
}

TEST_F(JobTest, HostileFilePathReachesTheToolAsOneArgument) {
  const std::string hostile = "a; touch p1 `touch p2` $(touch p3) 'q'";
  // FilePath is set through the JSON API so that the quote inside the hostile text is escaped
  // correctly in the request.
  JsonPtr data = Parse(R"({"TransMode":2,"TftpServer":"10.0.0.2","Md5sum":"x"})");
  Common_Json_SetAttrValue(data.get(), -1, "FilePath", JsonType_String, hostile.c_str(), 0, 0);
  Start(Text(data.get()));
  Update_Thread();
  const std::vector<std::string> commands = SysCommands();
  ASSERT_EQ(commands.size(), 2u);
  // The recorded command, run by the shell with a tftp that lists its arguments.
  const std::string args = dir_ / "args";
  // A shell function named tftp prints each argument in brackets, so the recorded command runs
  // without a real tftp. The cd places any injected touch in the scratch directory, where p1 to p3
  // are then looked for.
  const std::string script = "cd '" + dir_.path() +
                             "' && tftp() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                             args + "'; }; " + commands[1];
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(ReadFile(args),
            "[-g]\n[-l]\n[" + updateFile_ + "]\n[-r]\n[" + hostile + "]\n[10.0.0.2]\n");
  for (const char *name : {"p1", "p2", "p3"}) EXPECT_FALSE(Exists(dir_ / name)) << name;
}

TEST_F(JobTest, CommandThatWouldNotFitIsNeverRun) {
  log_test::StdoutCapture out;
  Start(R"({"TransMode":2,"TftpServer":"10.0.0.2","Md5sum":"x","FilePath":")" +
        std::string(100, 'f') + "\"}");
  Update_Thread();
  EXPECT_EQ(SysCommands(), std::vector<std::string>{kKill});
  EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
  EXPECT_NE(out.Finish().find("download command longer than 127 characters"), std::string::npos);

  // The digest command of a local file is held to the same rule.
  {
    std::lock_guard guard(Commands().lock);
    Commands().exe.clear();
  }
  // "md5sum '" (8), then 121 path characters, then "' | awk '{print $1}'" (20) makes 149, over
  // 127. A local job reaches the digest on its first step.
  Start(R"({"TransMode":128,"Md5sum":"x","FilePath":"/)" + std::string(120, 'f') + "\"}");
  Update_Thread();
  EXPECT_TRUE(Commands().exe.empty());
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
}

TEST_F(JobTest, EmptyDownloadStallsThirtyOneChecks) {
  WriteFile(updateFile_, "");
  Start(R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"h","FileSize":100,"Md5sum":"x"})");
  // Each of these steps raises nFailCnt by one; 30 is still not over the limit of 30.
  for (int step = 1; step <= 30; ++step) Update_Thread();
  EXPECT_EQ(g_tUpdatInfo.nStatus, 1);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartial, kPhaseDownloaded);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nFailCnt, 30);
  // The download ran once; the later steps only look at the file.
  EXPECT_EQ(SysCommands().size(), 2u);
  {
    log_test::StdoutCapture out;
    // The 31st check exceeds the limit. FailJob removes the update file and ends the job before
    // any digest command.
    Update_Thread();
    EXPECT_NE(out.Finish().find("g_tUpdatInfo.nUpdateStatus.nFailCnt = 31"), std::string::npos);
  }
  EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
  EXPECT_FALSE(Exists(updateFile_));
  EXPECT_TRUE(Commands().exe.empty());
}

TEST_F(JobTest, NoAnnouncedSizeNeverStalls) {
  // With FileSize 0 an absent or empty file does not stall the job. The expected "D41D8CD9" is
  // compared over its 8 characters, ignoring case, and matches this output.
  Commands().exeOutput = "d41d8cd98f00b204e9800998ecf8427e\n";
  Start(R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"h","FileSize":0,"Md5sum":"D41D8CD9"})");
  log_test::StdoutCapture out;
  Update_Thread();
  const std::string text = out.Finish();
  ASSERT_EQ(Commands().exe.size(), 1u);
  EXPECT_EQ(Commands().exe[0], "md5sum '" + updateFile_ + "' | awk '{print $1}'");
  // The digest agreed; the missing file fails at the package.
  EXPECT_NE(text.find("lUpgradeHandle error!!!!!!!!!!"), std::string::npos);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 50);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartial, kPhaseDigestOk);
}

TEST_F(JobTest, DigestCommandFailureEndsTheJob) {
  // A nonzero result from the capture seam fails the digest, and FailJob removes the update file
  // written here.
  Commands().exeResult = -1;
  WriteFile(updateFile_, "data");
  Start(R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"h","FileSize":4,"Md5sum":"x"})");
  log_test::StdoutCapture out;
  Update_Thread();
  EXPECT_NE(out.Finish().find("Get Md5 Fail!!!!!!!!!!"), std::string::npos);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
  EXPECT_FALSE(Exists(updateFile_));
}

TEST_F(JobTest, LocalPackageInstallsAndReportsSuccess) {
  // The real md5sum runs, and the package task runs asynchronously, hence RunToEnd.
  Commands().exeReal = true;
  const std::string package = BuildPackage(0x0A1B);
  Start(LocalJob(package, Md5Of(package)));
  const std::string uri = g_tUpdatInfo.szUri;
  std::string text;
  {
    log_test::StdoutCapture out;
    ASSERT_GT(RunToEnd(), 0);
    text = out.Finish();
  }
  EXPECT_EQ(ReadFile(installed()), "new firmware file\n");
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, 0);
  EXPECT_EQ(g_tUpdatInfo.lUpgradeHandle, -1);
  EXPECT_EQ(g_tUpdatInfo.szFilePath, nullptr);
  // The package file stays; no watchdog device here, reported once at the end.
  EXPECT_TRUE(Exists(package));
  std::size_t reports = 0;
  // Each search starts one past the last hit, counting every occurrence of the message.
  for (std::size_t at = text.find("watchdog open failed"); at != std::string::npos;
       at = text.find("watchdog open failed", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u);

  JsonPtr status = Call(uri, "get");
  // Partial 7 is the finished phase, reached with both progress values at 100.
  EXPECT_EQ(Text(status.get()),
            "{\"Header\":{\"Code\":0},\"Data\":{\"Partial\":7,\"Progress\":100,"
            "\"PartProgress\":100,\"Status\":0}}");
  // A delete after a finished job answers with code 0 and cancels nothing.
  EXPECT_EQ(Code(Call(uri, "delete").get()), 0);
}

TEST_F(JobTest, ExpectedDigestComparedOverItsOwnLengthIgnoringCase) {
  Commands().exeReal = true;
  const std::string package = BuildPackage(0);
  std::string md5 = Md5Of(package);
  std::string upper = md5;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string expected;
    int result;
  } cases[] = {{md5, 0}, {upper, 0},      {md5.substr(0, 6), 0},
               {"", 0},  {md5 + "0", -1}, {std::string(32, '0'), -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    log_test::StdoutCapture out;
    Start(LocalJob(package, c.expected));
    ASSERT_GT(RunToEnd(), 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, c.result);
    if (c.result != 0) {
      // A failure logs the computed digest as buf.
      EXPECT_NE(out.Finish().find("buf = " + md5), std::string::npos);
    }
  }
}

TEST_F(JobTest, LocalJobWithoutDigestOrPathFails) {
  // A missing digest or path fails at the digest check. FailJob also removes the update file, even
  // for a local job that never used it.
  for (const char *data :
       {R"({"TransMode":128,"FilePath":"/x/fw.pkg"})", R"({"TransMode":128,"Md5sum":"abc"})"}) {
    SCOPED_TRACE(data);
    WriteFile(updateFile_, "left over");
    Start(data);
    Update_Thread();
    EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
    EXPECT_FALSE(Exists(updateFile_));
    EXPECT_TRUE(Commands().exe.empty());
  }
}

TEST_F(JobTest, CancelEndsTheJobAtItsNextStep) {
  const std::string package = BuildPackage(0);
  Start(LocalJob(package, "abc"));
  // -103 answers a delete of an unfinished job; the cancel itself happens at the next step.
  EXPECT_EQ(Code(Call(g_tUpdatInfo.szUri, "delete").get()), -103);
  log_test::StdoutCapture out;
  // The first step stops the modules and, for a local job, reaches file-present. The cancel check
  // then ends the job with -2 before any digest, and the package is left in place.
  Update_Thread();
  EXPECT_NE(out.Finish().find("Cancel update!!!!!!!!!!!!!!"), std::string::npos);
  EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -2);
  EXPECT_TRUE(Commands().exe.empty());
  EXPECT_TRUE(Exists(package));
}

TEST_F(JobTest, WrongBoardIsRefusedByTheManager) {
  Commands().exeReal = true;
  Chip().present = true;
  // These chip bytes make this device board 0x0C0C. A package for 0x0A1B is refused, and one for
  // 0x0C0C installs, with an empty digest matching trivially.
  Chip().board[0] = 0x0C;
  Chip().board[1] = 0x0C;
  const std::string refused = BuildPackage(0x0A1B);
  Start(LocalJob(refused, ""));
  ASSERT_GT(RunToEnd(), 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, -1);
  EXPECT_FALSE(Exists(installed()));

  const std::string accepted = BuildPackage(0x0C0C);
  Start(LocalJob(accepted, ""));
  ASSERT_GT(RunToEnd(), 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, 0);
}

// ---- boardtype.txt ---------------------------------------------------------------------

TEST(BoardTypeScan, NumberBetweenTheFirstTwoMarks) {
  const struct {
    const char *szText;
    bool found;
    unsigned int value;
  } cases[] = {
      {"#00ff#", true, 0xFF},     {"#0a1b2c#", true, 0x0A1B}, {"##", true, 0},
      {"#0A1B#\n", true, 0x0A1B}, {"12#7#", true, 7},         {"board #0a1b#", false, 0},
      {"#0a1b", false, 0},        {"#0a 1b#", false, 0},      {"", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szText);
    // The value is preset so that only a found board type is checked.
    unsigned int value = 12345;
    EXPECT_EQ(update_detail::ScanBoardTypeForTest(c.szText, &value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(JobTest, BoardTypeFileOverridesTheChip) {
  Commands().exeReal = true;
  Chip().present = true;
  Chip().board[0] = 0x0C;
  Chip().board[1] = 0x0C;
  const struct {
    const char *szText;
    std::uint32_t packageBoard;
    int result;
  } cases[] = {
      {"#00ff#", 0x00FF, 0},        {"#0a1b2c#\n", 0x0A1B, 0},
      {"##\n", 0x0A1B, 0},  // board 0 takes any package
      {"##", 0x0A1B, -1},   // too short: the chip's board
      {"board #0a1b#", 0x0A1B, -1}, {"#0a1b", 0x0A1B, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szText);
    const std::string package = BuildPackage(c.packageBoard);
    WriteFile(dir_ / "pkg/boardtype.txt", c.szText);
    Start(LocalJob(package, ""));
    ASSERT_GT(RunToEnd(), 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, c.result);
  }
}

TEST_F(JobTest, BoardTypeFileInADirectoryTooLongIsIgnored) {
  // The package's directory leaves no room for the file's name in 260 bytes. (A job
  // never gets here with such a path: its digest command would not fit.)
  const std::string longDir = "pkg/" + std::string(200, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(::mkdir((dir_ / ("pkg/" + std::string(200, 'd'))).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / longDir).c_str(), 0755), 0);
  const std::string package = BuildPackage(0x0A1B, longDir);
  WriteFile(dir_ / (longDir + "/boardtype.txt"), "#0a1b#");
  // The manager is called directly, under the update lock as the job holds it. Its override file
  // is ignored, so the chip's 0x0C0C refuses the 0x0A1B package.
  CommonLockGuard guard(g_UpdateLock);
  ZELT_UpdateServer_SetBoardType(0x0C0C);
  log_test::StdoutCapture out;
  const int handle = ZELT_UpdateServer_CreateUpgrade(package.c_str());
  EXPECT_LT(handle, 0);
  EXPECT_NE(out.Finish().find("no board-type override"), std::string::npos);
  // This destroys the task only if one was created despite the expectation.
  if (handle >= 0) ZELT_UpdateServer_DestroyUpgrade(handle);
}

TEST_F(JobTest, OneTaskAtATime) {
  const std::string package = BuildPackage(0);
  CommonLockGuard guard(g_UpdateLock);
  ZELT_UpdateServer_SetBoardType(0);
  const int handle = ZELT_UpdateServer_CreateUpgrade(package.c_str());
  ASSERT_GE(handle, 0);
  // A second task is refused while the first exists.
  EXPECT_LT(ZELT_UpdateServer_CreateUpgrade(package.c_str()), 0);
  // State 2 means the task is running; the loop polls it for up to about 30 seconds.
  for (int i = 0; i < 3000 && ZELT_UpdateServer_GetUpgradeState(handle) == 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ZELT_UpdateServer_GetUpgradeState(handle), 1);
  EXPECT_EQ(ZELT_UpdateServer_GetUpgradeProgress(handle), 100);
  // Destroy returns 1 when a task existed, and 0 once none does.
  EXPECT_EQ(ZELT_UpdateServer_DestroyUpgrade(handle), 1);
  // Without a task there is nothing to ask or destroy.
  EXPECT_EQ(ZELT_UpdateServer_GetUpgradeState(handle), -1);
  EXPECT_EQ(ZELT_UpdateServer_GetUpgradeProgress(handle), -1);
  EXPECT_EQ(ZELT_UpdateServer_DestroyUpgrade(handle), 0);
  EXPECT_LT(ZELT_UpdateServer_CreateUpgrade(nullptr), 0);
}

}  // namespace
}  // namespace update_test
