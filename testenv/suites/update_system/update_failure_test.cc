// Updates that must not happen, and cancelled ones: a wrong digest, a package for
// another board, a board-type file, a second start while a job runs, an unsupported
// mode, a file that is no package or half of one, a cancel during the download and
// during the installation; after each the service is idle and the next update works.
#include <gtest/gtest.h>

#include "testenv/suites/update_system/system_util.h"

namespace update_system_test {
namespace {

class UpdateFailure : public SandboxSuite<> {
 protected:
  // A package served by TFTP under name; its job text.
  static std::string Served(const PackageFiles &files, const std::string &name) {
    EXPECT_TRUE(WriteFile(box_->TftpDir() + "/" + name, ReadFile(files.package)));
    return TftpJob(name, Md5Of(files.package), FileSize(files.package), 0);
  }
  static std::string Served(const std::string &tag) {
    return Served(MakePackage(work_, tag), tag + ".pkg");
  }
  // A package on the slow FTP server (512 KiB/s), large enough to take seconds.
  static std::string SlowFtp(const std::string &tag, size_t size) {
    const PackageFiles files = MakePackage(work_, tag, {0x1234}, size);
    EXPECT_TRUE(WriteFile(box_->FtpAnonDir() + "/" + tag + ".pkg", ReadFile(files.package)));
    return R"({"TransMode":8,"FilePath":")" + tag + R"(.pkg","FileSize":)" +
           std::to_string(FileSize(files.package)) + R"(,"Md5sum":")" + Md5Of(files.package) +
           R"(","FtpServer":"10.231.0.1","FtpPort":2121})";
  }
  static bool UpdateFileGone() {
    return box_->Dev(1, "test -e /dev/updatefile || echo gone") == "gone\n";
  }
  // The job ends with a failure: Status -1 and "/dev/updatefile" removed.
  static void ExpectFailed(const std::string &uri) {
    ASSERT_NE("", uri);
    const JobState end = WaitJob(*box_, 1, uri, 300);
    EXPECT_EQ(-1, end.status);
    EXPECT_NE(7, end.partial);
  }
  // After a failure or cancel the service is idle and a whole update goes through.
  static void ExpectNextUpdateWorks(const std::string &tag) {
    std::string uri;
    // A job that is still being wound up refuses the start for a moment.
    ASSERT_TRUE(WaitUntil([&] { return !(uri = Start(*box_, 1, Served(tag))).empty(); },
                          std::chrono::seconds(120)));
    const JobState end = WaitJob(*box_, 1, uri, 300);
    EXPECT_EQ(7, end.partial);
    EXPECT_EQ(0, end.status);
  }
};

TEST_F(UpdateFailure, DigestMismatchIsLoggedAndRemovesTheDownload) {
  const PackageFiles files = MakePackage(work_, "badmd5");
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/badmd5.pkg", ReadFile(files.package)));
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  ExpectFailed(Start(*box_, 1, TftpJob("badmd5.pkg", wrong, FileSize(files.package), 0)));
  EXPECT_TRUE(UpdateFileGone());
  EXPECT_EQ(1, SyslogCountAtLeast(*box_, 1, "buf = " + Md5Of(files.package), 1));
  EXPECT_EQ(1, SyslogCountAtLeast(*box_, 1, "g_tUpdatInfo.nMd5sum = " + wrong, 1));
  EXPECT_EQ("", box_->Dev(1, "ls /tmp/installed/badmd5 2>/dev/null"));
}

TEST_F(UpdateFailure, PackageForAnotherBoardIsRefused) {
  // A board-type file beside the downloaded file names the device's board.
  box_->Dev(1, "printf '#0a1b#' >/dev/boardtype.txt");
  const PackageFiles files = MakePackage(work_, "otherboard", {0x1234, 0x2222});
  ExpectFailed(Start(*box_, 1, Served(files, "otherboard.pkg")));
  box_->Dev(1, "rm -f /dev/boardtype.txt");
  EXPECT_TRUE(UpdateFileGone());
  EXPECT_EQ(1, SyslogCountAtLeast(*box_, 1, "lUpgradeHandle error!!!!!!!!!!", 1));
  EXPECT_NE(std::string::npos,
            box_->ServiceLog(1).find("Updata package boardtype mismatch device [0xa1b]"));
  EXPECT_EQ("", box_->Dev(1, "ls /tmp/installed/otherboard 2>/dev/null"));
}

TEST_F(UpdateFailure, BoardTypeFileBesideALocalPackageChoosesTheBoard) {
  const std::string dir = work_ + "/board";
  Shell("mkdir -p " + Quote(dir));
  ASSERT_TRUE(WriteFile(dir + "/boardtype.txt", "#0a1b#"));
  const PackageFiles files = MakePackage(dir, "board", {0x1111, 0x0a1b});
  const std::string uri = Start(*box_, 1,
                                R"({"TransMode":128,"FilePath":")" + files.package +
                                    R"(","Md5sum":")" + Md5Of(files.package) + R"("})");
  ASSERT_NE("", uri);
  const JobState end = WaitJob(*box_, 1, uri, 300);
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);
  EXPECT_NE(std::string::npos, box_->ServiceLog(1).find("[1]boardtype = 0xa1b"));
  // "board #0a1b#" is no board-type text: the chip's board (none here, 0) is taken.
  ASSERT_TRUE(WriteFile(dir + "/boardtype.txt", "board #0a1b#"));
  const PackageFiles any = MakePackage(dir, "board2", {0x1111});
  const std::string next = Start(*box_, 1,
                                 R"({"TransMode":128,"FilePath":")" + any.package +
                                     R"(","Md5sum":")" + Md5Of(any.package) + R"("})");
  EXPECT_EQ(7, WaitJob(*box_, 1, next, 300).partial);
}

TEST_F(UpdateFailure, SecondStartWhileAJobRunsAndUnsupportedMode) {
  const int refusedBefore = SyslogCount(*box_, 1, "Updating[");
  const std::string uri = Start(*box_, 1, SlowFtp("running", 2 * 1024 * 1024));
  ASSERT_NE("", uri);
  Doc refused;
  EXPECT_EQ("", Start(*box_, 1, Served("second"), &refused));
  EXPECT_EQ(R"({"Header":{"Code":-1}})", refused.Text());
  EXPECT_EQ(refusedBefore + 1, SyslogCountAtLeast(*box_, 1, "Updating[", refusedBefore + 1));
  // The running job was left alone.
  const JobState end = WaitJob(*box_, 1, uri, 300);
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);

  Doc mode4;
  EXPECT_EQ("", Start(*box_, 1, R"({"TransMode":4,"FilePath":"x","Md5sum":"00"})", &mode4));
  EXPECT_EQ(R"({"Header":{"Code":-1}})", mode4.Text());
  EXPECT_EQ(1, SyslogCountAtLeast(*box_, 1, "nTransMode[4] not support!!!!", 1));
  // The refused start cleared the record and left no job: every job URI reads it.
  const JobState cleared = Poll(*box_, 1, uri);
  EXPECT_TRUE(cleared.answered);
  EXPECT_EQ(0, cleared.partial);
  EXPECT_EQ(0, cleared.status);
}

TEST_F(UpdateFailure, CancelDuringTheDownload) {
  const int cancels = SyslogCount(*box_, 1, "Cancel update!!!!!!!!!!!!!!");
  const std::string uri = Start(*box_, 1, SlowFtp("cancel1", 3 * 1024 * 1024));
  ASSERT_NE("", uri);
  ASSERT_TRUE(WaitUntil([] { return !UpdateFileGone(); }, std::chrono::seconds(60)))
      << "no download started";
  // The cancel waits for the running download step, then orders the end.
  EXPECT_EQ(-103, Framed(*box_, 1, Request("Delete", uri)).Int("Header/Code"));
  EXPECT_EQ(-2, Poll(*box_, 1, uri).status);
  EXPECT_TRUE(
      WaitUntil([&] { return SyslogCount(*box_, 1, "Cancel update!!!!!!!!!!!!!!") == cancels + 1; },
                std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil(UpdateFileGone, std::chrono::seconds(30)));
  const JobState end = Poll(*box_, 1, uri);
  EXPECT_EQ(-2, end.status);
  EXPECT_NE(7, end.partial);
  ExpectNextUpdateWorks("aftercancel1");
}

TEST_F(UpdateFailure, CancelDuringTheInstallation) {
  const int cancels = SyslogCount(*box_, 1, "Cancel update!!!!!!!!!!!!!!");
  // The flash tool takes its time, so the job sits in the installing phase.
  ASSERT_TRUE(WriteFile(box_->DevDir(1) + "/upflash.delay", "6"));
  const std::string uri = Start(*box_, 1, Served("cancel2"));
  ASSERT_NE("", uri);
  ASSERT_TRUE(WaitUntil([&] { return Poll(*box_, 1, uri).partial == kPhaseInstalling; },
                        std::chrono::seconds(120)));
  EXPECT_EQ(-103, Framed(*box_, 1, Request("Delete", uri)).Int("Header/Code"));
  EXPECT_TRUE(
      WaitUntil([&] { return SyslogCount(*box_, 1, "Cancel update!!!!!!!!!!!!!!") == cancels + 1; },
                std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil(UpdateFileGone, std::chrono::seconds(30)));
  EXPECT_EQ(-2, Poll(*box_, 1, uri).status);
  std::remove((box_->DevDir(1) + "/upflash.delay").c_str());
  ExpectNextUpdateWorks("aftercancel2");
}

TEST_F(UpdateFailure, FileThatIsNoPackage) {
  const std::string junk = work_ + "/junk.pkg";
  ASSERT_TRUE(WriteFile(junk, RandomBytes(100000, 9)));
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/junk.pkg", ReadFile(junk)));
  const int before = SyslogCount(*box_, 1, "lUpgradeHandle error!!!!!!!!!!");
  ExpectFailed(Start(*box_, 1, TftpJob("junk.pkg", Md5Of(junk), FileSize(junk), 0)));
  EXPECT_EQ(before + 1, SyslogCountAtLeast(*box_, 1, "lUpgradeHandle error!!!!!!!!!!", before + 1));
  EXPECT_NE(std::string::npos, box_->ServiceLog(1).find("Updata packed err : magic = 0x"));
  EXPECT_TRUE(UpdateFileGone());
}

TEST_F(UpdateFailure, DownloadThatIsHalfAPackage) {
  const PackageFiles files = MakePackage(work_, "half");
  const std::string whole = ReadFile(files.package);
  const std::string half = work_ + "/half-cut.pkg";
  ASSERT_TRUE(WriteFile(half, whole.substr(0, whole.size() / 2)));
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/half.pkg", ReadFile(half)));
  // Announced with the whole size and the digest of what arrives.
  ExpectFailed(Start(*box_, 1, TftpJob("half.pkg", Md5Of(half), FileSize(files.package), 0)));
  EXPECT_EQ("", box_->Dev(1, "ls /tmp/installed/half 2>/dev/null"));
  ExpectNextUpdateWorks("afterhalf");
}

}  // namespace
}  // namespace update_system_test
