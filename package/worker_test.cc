// Installation of each item type, the configuration removal, and the item faults the
// worker must survive without writing anywhere it should not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;

// Each test gets a fresh temporary directory with a stubbed environment rooted in it, two
// configuration files, a gzip tar of app/bin/hello, a 3000-byte image of 'm' and a 4-byte "logo".
// Tests that swap environment hooks put env_ back with Updata_SetEnvironment before they end.
class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    // env_ keeps the stubbed environment so expected paths can be built from its fields, and so
    // hooks can be replaced and then restored.
    env_ = UseStubbedEnvironment(dir_.path());
    mgr_->SetBoardType(0);
    WriteFile(dir_ / "cfgfiles/network.cfg", "ip=1");
    WriteFile(dir_ / "cfgfiles/user.cfg", "admin");
    // The archive is made with -C tree app, so its entries start with app/; that is why extracting
    // it into the unpack root yields unpack/app/bin/hello.
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ / "tree/app/bin" + "' && echo hello > '" +
                           dir_ / "tree/app/bin/hello" + "' && tar -czf '" + dir_ / "app.tar.gz" +
                           "' -C '" + dir_ / "tree" + "' app")
                              .c_str()),
              0);
    WriteFile(dir_ / "image.bin", std::string(3000, 'm'));
    WriteFile(dir_ / "logo.bin", "logo");
    // path_ holds the PATH to restore: TearDown writes it back, undoing what PutFlashToolOnPath
    // changed.
    path_ = PutFlashToolOnPath(dir_);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

  // Builds spec into path, then lets patch change header fields (the digest covers
  // only the data).
  std::string BuildPkg(PackageSpec spec, const std::string &path,
                       const std::function<void(PackageBytes &)> &patch = nullptr) {
    if (spec.boards.empty()) spec.boards = {1};
    std::string error;
    EXPECT_EQ(Package_Build(spec, path, &error), 0) << error;
    // The patched bytes are written back over the same file, so the task reads the edited header
    // fields.
    if (patch) {
      PackageBytes p{ReadFile(path)};
      patch(p);
      WriteFile(path, p.bytes);
    }
    return path;
  }
  // Runs one file task to its end and returns its state. If the task cannot be created,
  // WaitForTask never runs and 99 comes back.
  int Run(const std::string &path, std::string *out = nullptr) {
    int state = 99, percent = 0;
    std::string text = Output([&] {
      int h = mgr_->CreateTaskFile(path.c_str());
      EXPECT_GE(h, 0);
      if (h < 0) return;
      WaitForTask(mgr_, h, &state, &percent);
      EXPECT_EQ(mgr_->DestroyTask(h), 1);
    });
    if (out != nullptr) *out = text;
    return state;
  }
  bool CfgEmptied() const {
    return !Exists(dir_ / "cfgfiles/network.cfg") && !Exists(dir_ / "cfgfiles/user.cfg") &&
           Exists(dir_ / "cfgfiles");
  }

  TempDir dir_;
  std::string path_;
  UpdataEnvironment env_;
  UpdataSvrMgr *mgr_ = nullptr;
};

// The test expects type 1 on device 0, type 2 on device 3, type 4 on device 4 and type 5 on device
// 2. Type 21 takes its device from the header's index, and type 20 takes its target from the
// partition name.
TEST_F(WorkerTest, MtdItemsGoToTheirDevices) {
  PackageSpec spec;
  spec.items = {Item(1, dir_ / "image.bin"),
                Item(2, dir_ / "logo.bin"),
                Item(4, dir_ / "logo.bin"),
                Item(5, dir_ / "logo.bin"),
                Item(21, dir_ / "logo.bin", "", "", 5),
                Item(20, dir_ / "image.bin", "", "kernel"),
                Item(21, dir_ / "logo.bin", "", "", 0)};
  // The last item's uMtdIndex 0: not written.
  const std::string pkg =
      BuildPkg(spec, dir_ / "mtd.pkg", [](PackageBytes &p) { p.Put(p.Item(6) + 48, 0); });
  EXPECT_EQ(Run(pkg), 0);
  auto calls = TakeFlashCalls();
  // Seven items give six writes: the patched last item has uMtdIndex 0, so InstallItem returns 0
  // without calling the flash writer.
  ASSERT_EQ(calls.size(), 6u);
  const unsigned devices[] = {0, 3, 4, 2, 5};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].kind, "file");
    EXPECT_EQ(calls[i].mtd, devices[i]);
  }
  EXPECT_EQ(calls[0].data, std::string(3000, 'm'));
  EXPECT_EQ(calls[5].kind, "file-name");
  EXPECT_EQ(calls[5].name, "kernel");
  // InstallMtdByName writes uLength - uPathLen bytes after reading the name, so the writer sees
  // exactly the 3000 image bytes.
  EXPECT_EQ(calls[5].data, std::string(3000, 'm'));  // the name is not part of the image
}

TEST_F(WorkerTest, FileArchiveAndFlashToolItemsThenConfigurationRemoval) {
  PackageSpec spec;
  spec.clearConfig = true;
  spec.items = {Item(8, dir_ / "logo.bin", dir_ / "logo-installed.bin"),
                Item(9, dir_ / "app.tar.gz"), Item(22, dir_ / "image.bin")};
  const std::string pkg = BuildPkg(spec, dir_ / "files.pkg");
  EXPECT_EQ(Run(pkg), 0);
  EXPECT_EQ(ReadFile(dir_ / "logo-installed.bin"), "logo");
  EXPECT_EQ(ReadFile(dir_ / "unpack/app/bin/hello"), "hello\n");
  EXPECT_FALSE(Exists(dir_ / "tarfileupdate.tar.gz"));  // beside the package, removed
  EXPECT_EQ(ReadFile(dir_ / "flashed.bin"), std::string(3000, 'm'));
  EXPECT_FALSE(Exists(env_.szFlashToolFile));
  EXPECT_TRUE(CfgEmptied());
  const std::vector<std::string> commands = TakeCommands();
  const std::string tar = dir_ / "tarfileupdate.tar.gz";
  // Each file or archive item ends with "sync", so the logo item contributes only the first
  // "sync"; its write and rename go through environment hooks, not RunCommand. The flash tool item
  // adds one chained command and no sync. The configuration removal comes last.
  const std::vector<std::string> expected = {
      "sync",
      "tar -xzvf " + tar + " -C " + dir_ / "unpack",
      "rm -rf " + tar,
      "sync",
      "upflash " + env_.szFlashToolFile + ";rm " + env_.szFlashToolFile + ";",
      "rm -rf " + env_.szCfgDir + "/*",
      "sync",
  };
  EXPECT_EQ(commands, expected);
}

// The job reports success once the worker has ended: the configuration removal must
// be on the flash by then, as every item is, or a power cut right after "done" brings
// the old settings back.
TEST_F(WorkerTest, TheConfigurationRemovalIsFlushedBeforeTheTaskEnds) {
  PackageSpec spec;
  spec.clearConfig = true;
  spec.items = {Item(1, dir_ / "image.bin")};
  EXPECT_EQ(Run(BuildPkg(spec, dir_ / "cfg.pkg")), 0);
  EXPECT_TRUE(CfgEmptied());
  const std::vector<std::string> expected = {"rm -rf " + env_.szCfgDir + "/*", "sync"};
  EXPECT_EQ(TakeCommands(), expected);
}

// Item 1 is installed, then item 2 fails. DoUpdate returns at once, so item 3 is never written and
// the configuration removal after the loop never runs.
TEST_F(WorkerTest, AFailedMtdItemStopsTheTaskAndKeepsTheConfiguration) {
  PackageSpec spec;
  spec.clearConfig = true;
  spec.items = {Item(9, dir_ / "app.tar.gz"), Item(21, dir_ / "logo.bin", "", "", 5),
                Item(8, dir_ / "logo.bin", dir_ / "never.bin")};
  // uMtdIndex 7 aims at device 6, which the flash writer refuses.
  const std::string pkg =
      BuildPkg(spec, dir_ / "fail.pkg", [](PackageBytes &p) { p.Put(p.Item(1) + 48, 7); });
  std::string out;
  EXPECT_EQ(Run(pkg, &out), -1);
  EXPECT_NE(out.find("]Write mtd err : UpdataType = 21"), std::string::npos) << out;
  EXPECT_TRUE(Exists(dir_ / "unpack/app/bin/hello"));
  EXPECT_FALSE(Exists(dir_ / "never.bin"));
  EXPECT_FALSE(CfgEmptied());
}

// Writes to /dev/full fail. The written bytes can stay buffered until fclose, whose failure sets
// written to 0, hence "0, " in the message. The archive branch then removes the path, and the task
// goes on with result 0.
TEST_F(WorkerTest, AFailedArchiveWriteStillCleansUpAndTheTaskGoesOn) {
  // The archive path beside the package leads to a device that takes no data.
  ASSERT_EQ(::symlink("/dev/full", (dir_ / "tarfileupdate.tar.gz").c_str()), 0);
  PackageSpec spec;
  spec.items = {Item(9, dir_ / "app.tar.gz"), Item(8, dir_ / "logo.bin", dir_ / "after.bin")};
  std::string out;
  EXPECT_EQ(Run(BuildPkg(spec, dir_ / "full.pkg"), &out), 0);
  EXPECT_NE(out.find("]Channel logo /tar write failed : 0, "), std::string::npos) << out;
  const auto commands = TakeCommands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "rm -rf " + dir_ / "tarfileupdate.tar.gz");
  EXPECT_EQ(commands[1], "sync");
  EXPECT_FALSE(Exists(dir_ / "unpack/app"));
  EXPECT_EQ(ReadFile(dir_ / "after.bin"), "logo");
  // rm -rf on the path removes only the symbolic link, not the device it points to.
  EXPECT_TRUE(Exists("/dev/full"));
}

// A 301-byte path field exceeds the path area and is refused as too long. The unterminated field
// fails the memchr check, and the archive's oversized field is passed over through Skip, so the
// last item still installs.
TEST_F(WorkerTest, PathFieldsThatDoNotFitAreRefusedWithoutOverrun) {
  const std::string longField(300, 'x');
  PackageSpec spec;
  // Built as archives (the builder refuses such file items), then retyped as file
  // items: a 300-byte path field, and a field without its terminator.
  PackageItemSpec tooLong = Item(9, dir_ / "logo.bin", "/" + longField);
  PackageItemSpec unterminated = Item(9, dir_ / "logo.bin", dir_ / "unterminated.bin");
  // An archive whose uninterpreted field is longer than the path area.
  PackageItemSpec archive = Item(9, dir_ / "app.tar.gz", longField);
  spec.items = {tooLong, unterminated, archive, Item(8, dir_ / "logo.bin", dir_ / "ok.bin")};
  const std::string pkg = BuildPkg(spec, dir_ / "paths.pkg", [](PackageBytes &p) {
    // Offset 4 of an item header is changed to the file type, so these two items take the file
    // path instead of the archive path.
    p.Put(p.Item(0) + 4, kUpdataFile);
    p.Put(p.Item(1) + 4, kUpdataFile);
  });
  std::string out;
  EXPECT_EQ(Run(pkg, &out), 0);
  EXPECT_NE(out.find("]file path len 301 too long"), std::string::npos) << out;
  EXPECT_NE(out.find("]file path not terminated"), std::string::npos) << out;
  EXPECT_FALSE(Exists(dir_ / "unterminated.bin"));
  // Reading the path past its field would run into the payload "logo", so this name would appear
  // if the check were bypassed.
  EXPECT_FALSE(Exists(dir_ / "unterminated.binlogo"));
  EXPECT_EQ(ReadFile(dir_ / "unpack/app/bin/hello"), "hello\n");
  EXPECT_EQ(ReadFile(dir_ / "ok.bin"), "logo");
}

// Neither refused item stops the task. DoUpdate seeks each item by its own offset, so the unread
// bytes of a refused item do not shift the next header.
TEST_F(WorkerTest, PartitionNamesThatCannotBeReadLeaveTheItemUnwritten) {
  PackageSpec spec;
  spec.items = {Item(20, dir_ / "logo.bin", "", "kernel"),
                Item(20, dir_ / "logo.bin", "", "kernel"),
                Item(20, dir_ / "logo.bin", "", "rootfs")};
  const std::string pkg = BuildPkg(spec, dir_ / "names.pkg", [](PackageBytes &p) {
    p.Put(p.Item(0) + 44, 0);   // no name: nothing written
    p.Put(p.Item(1) + 44, 11);  // longer than the item
  });
  EXPECT_EQ(Run(pkg), 0);
  auto calls = TakeFlashCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "rootfs");
  EXPECT_EQ(calls[0].data, "logo");
}

// The directory holds a quote, $() and backticks. The tar and rm commands must receive it through
// PathWord as one word, so no marker file may appear in the working directory, the odd directory
// or dir_.
TEST_F(WorkerTest, ValuesInCommandsReachTheShellAsOneWord) {
  // A package directory whose name would run a command if it were not quoted.
  const std::string odd = dir_ / "it's $(touch pwned) `touch pwned2` dir";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  PackageSpec spec;
  spec.items = {Item(9, dir_ / "app.tar.gz")};
  EXPECT_EQ(Run(BuildPkg(spec, odd + "/p.pkg")), 0);
  EXPECT_EQ(ReadFile(dir_ / "unpack/app/bin/hello"), "hello\n");
  EXPECT_FALSE(Exists(odd + "/tarfileupdate.tar.gz"));
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_FALSE(Exists("pwned2"));
  EXPECT_FALSE(Exists(odd + "/pwned"));
  EXPECT_FALSE(Exists(dir_ / "pwned"));
}

// The archive path is the package's directory plus tarfileupdate.tar.gz. A bare package name falls
// back to szDefaultTarDir, which is why the working directory is changed and then restored.
TEST_F(WorkerTest, ArchivePathFollowsThePackagePath) {
  PackageSpec spec;
  spec.items = {Item(3, dir_ / "logo.bin")};
  std::string out;
  EXPECT_EQ(Run(BuildPkg(spec, dir_ / "a.pkg"), &out), 0);
  EXPECT_NE(out.find("TAR:" + dir_ / "tarfileupdate.tar.gz" + "\n"), std::string::npos) << out;
  // A package named without a directory: the default directory.
  char cwdBuf[4096];
  ASSERT_NE(getcwd(cwdBuf, sizeof cwdBuf), nullptr);
  const std::string cwd = cwdBuf;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(Run("a.pkg", &out), 0);
  EXPECT_NE(out.find("TAR:" + env_.szDefaultTarDir + "/tarfileupdate.tar.gz\n"), std::string::npos)
      << out;
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // A path whose archive path does not fit 256 characters is refused.
  std::string deep = dir_.path();
  // Segments of 41 characters are appended until the directory is at least 260 characters long, so
  // the archive path beside it cannot fit 256.
  while (deep.size() < 260) {
    deep += "/dddddddddddddddddddddddddddddddddddddddd";
    ::mkdir(deep.c_str(), 0755);
  }
  BuildPkg(spec, deep + "/a.pkg");
  out = Output([&] { EXPECT_EQ(mgr_->CreateTaskFile((deep + "/a.pkg").c_str()), -1); });
  EXPECT_NE(out.find("]Updata package path too long for the archive path"), std::string::npos)
      << out;
  // And leaves the manager free.
  EXPECT_EQ(Run(dir_ / "a.pkg"), 0);
}

// A memory task passes data pointers instead of the stream, so writes arrive as "memory" kinds.
// With no package path, the archive goes to szDefaultTarDir. bytes must stay alive until
// DestroyTask, which happens inside the lambda.
TEST_F(WorkerTest, MemoryPackage) {
  PackageSpec spec;
  spec.clearConfig = true;
  spec.items = {Item(1, dir_ / "image.bin"), Item(20, dir_ / "logo.bin", "", "kernel"),
                Item(8, dir_ / "logo.bin", dir_ / "mem-logo.bin"), Item(9, dir_ / "app.tar.gz"),
                Item(22, dir_ / "logo.bin")};
  const std::string bytes = ReadFile(BuildPkg(spec, dir_ / "m.pkg"));
  std::string out;
  int state = 99, percent = 0;
  out = Output([&] {
    int h = mgr_->CreateTask(bytes.data());
    ASSERT_GE(h, 0);
    WaitForTask(mgr_, h, &state, &percent);
    EXPECT_EQ(mgr_->DestroyTask(h), 1);
  });
  EXPECT_EQ(state, 0) << out;
  EXPECT_NE(out.find("[INF.CreateTask."), std::string::npos) << out;
  auto calls = TakeFlashCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "memory");
  EXPECT_EQ(calls[0].data, std::string(3000, 'm'));
  EXPECT_EQ(calls[1].kind, "memory-name");
  EXPECT_EQ(calls[1].name, "kernel");
  EXPECT_EQ(calls[1].data, "logo");
  EXPECT_EQ(ReadFile(dir_ / "mem-logo.bin"), "logo");
  EXPECT_EQ(ReadFile(dir_ / "unpack/app/bin/hello"), "hello\n");
  EXPECT_EQ(ReadFile(dir_ / "flashed.bin"), "logo");
  EXPECT_TRUE(CfgEmptied());
  const auto commands = TakeCommands();
  ASSERT_FALSE(commands.empty());
  // commands[0] is the "sync" that ends the file item, so the extraction is second.
  EXPECT_EQ(commands[1],
            "tar -xzvf " + env_.szDefaultTarDir + "/tarfileupdate.tar.gz -C " + dir_ / "unpack");
}

// A file item's data is flushed to the storage before the file is renamed into
// place, whole; a file that cannot be flushed never replaces the old one.
struct FlushRecord {
  int flushes = 0;
  long sizeAtFlush = -1;
  bool flushedBeforeCommit = false;
  int result = 0;
} g_flush;
// The fstat after fflush gives the size already on storage; 4 means the whole "logo" payload was
// written before the flush hook ran.
int RecordFlush(FILE *file) {
  std::fflush(file);
  struct stat st {};
  ::fstat(fileno(file), &st);
  ++g_flush.flushes;
  g_flush.sizeAtFlush = static_cast<long>(st.st_size);
  return g_flush.result;
}
// Mirrors the commit contract: keep renames the temporary into place, and otherwise the temporary
// is removed and the old file stays.
int CommitAfterFlush(const char *temp, const char *path, int keep) {
  if (keep) g_flush.flushedBeforeCommit = g_flush.flushes > 0;
  return keep ? std::rename(temp, path) : std::remove(temp);
}

// With a flush result of 0 the new file replaces the old one. With -1, written becomes 0, the
// commit is called with keep 0, the ".part" file is removed, "old logo" stays and the task still
// ends with 0.
TEST_F(WorkerTest, AFileIsFlushedWholeBeforeItTakesItsPlace) {
  const struct {
    int flushResult;
    const char *installed;
  } cases[] = {{0, "logo"}, {-1, "old logo"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flushResult);
    g_flush = FlushRecord{};
    g_flush.result = c.flushResult;
    WriteFile(dir_ / "target.bin", "old logo");
    UpdataEnvironment env = env_;
    env.pfnFlushItemFile = RecordFlush;
    env.pfnCommitItemFile = CommitAfterFlush;
    Updata_SetEnvironment(env);
    PackageSpec spec;
    spec.items = {Item(8, dir_ / "logo.bin", dir_ / "target.bin"), Item(9, dir_ / "app.tar.gz")};
    std::string out;
    EXPECT_EQ(Run(BuildPkg(spec, dir_ / "flush.pkg"), &out), 0);
    Updata_SetEnvironment(env_);
    // Archives skip pfnFlushItemFile, so only the file item counts.
    EXPECT_EQ(g_flush.flushes, 1);  // the file item only, not the archive
    EXPECT_EQ(g_flush.sizeAtFlush, 4);
    EXPECT_EQ(ReadFile(dir_ / "target.bin"), c.installed);
    EXPECT_FALSE(Exists(dir_ / "target.bin.part"));
    if (c.flushResult == 0) {
      EXPECT_TRUE(g_flush.flushedBeforeCommit);
    } else {
      EXPECT_NE(out.find("]Channel logo /tar write failed : 0, 4"), std::string::npos) << out;
    }
  }
}

// The commands the worker runs see none of the package's descriptors: each command
// here lists the descriptors its shell was started with.
std::string g_descriptorList;
// The listing runs in a new shell, and $$ is that shell's process, so any descriptor it inherited
// shows up in /proc/$$/fd.
int ListDescriptors(const char *command) {
  RecordAndRun(command);
  return std::system(("ls -l /proc/$$/fd >> '" + g_descriptorList + "' 2>&1").c_str());
}

TEST_F(WorkerTest, CommandsDoNotInheritThePackageFile) {
  g_descriptorList = dir_ / "fds.txt";
  UpdataEnvironment env = env_;
  env.pfnRunCommand = ListDescriptors;
  Updata_SetEnvironment(env);
  PackageSpec spec;
  spec.items = {Item(9, dir_ / "app.tar.gz"), Item(22, dir_ / "image.bin")};
  const std::string pkg = BuildPkg(spec, dir_ / "inherit.pkg");
  EXPECT_EQ(Run(pkg), 0);
  Updata_SetEnvironment(env_);
  const std::string fds = ReadFile(g_descriptorList);
  // fds.txt appears because the redirection opens it in the listing shell, which proves the
  // listing ran.
  EXPECT_NE(fds.find("fds.txt"), std::string::npos) << fds;  // the listing ran
  EXPECT_EQ(fds.find("inherit.pkg"), std::string::npos) << fds;
}

}  // namespace
