// Whole updates through the real service in the device sandbox, driven from the
// client side: TFTP with the default and an explicit port, FTP anonymous and with a
// user whose password the shell would take apart, a package already on the device,
// and a file name full of shell syntax. Every installed byte is compared.
#include <gtest/gtest.h>

#include "testenv/suites/update_system/system_util.h"

namespace update_system_test {
namespace {

class UpdateJob : public SandboxSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, box_) << "device.sh up failed";
    ASSERT_TRUE(box_->Modules(1));
    ASSERT_EQ(7u, Lines(RunningModules(*box_, 1)));
  }
  static size_t Lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static int FlashCount() {
    return std::atoi(
        Shell("ls " + Quote(box_->DevDir(1)) + " | grep -c '^upflash\\.[0-9]*\\.bin$' || true")
            .c_str());
  }

  // Follows the job at uri to its end, checking on the way that the module stand-ins
  // are gone once the transfer has run, and then everything it should have left.
  static void ExpectSuccess(const std::string &uri, const PackageFiles &files, int flashIndex) {
    ASSERT_NE("", uri);
    bool modulesChecked = false;
    const JobState end = WaitJob(*box_, 1, uri, 300, [&](const JobState &s) {
      if (!modulesChecked && s.partial >= kPhaseDownloaded) {
        modulesChecked = true;
        EXPECT_EQ("", RunningModules(*box_, 1)) << "modules still run in phase " << s.partial;
      }
    });
    EXPECT_EQ(7, end.partial);
    EXPECT_EQ(100, end.progress);
    EXPECT_EQ(100, end.partProgress);
    EXPECT_EQ(0, end.status);
    EXPECT_EQ("", RunningModules(*box_, 1));
    ExpectInstalled(*box_, 1, files, flashIndex);
    const std::string calls = ReadFile(box_->DevDir(1) + "/upflash.log");
    EXPECT_NE(std::string::npos, calls.rfind("/dev/update.flash\n")) << calls;
    EXPECT_EQ("gone\n", box_->Dev(1, "test -e /dev/updatefile || echo gone"));
    EXPECT_EQ("gone\n", box_->Dev(1, "test -e /dev/update.flash || echo gone"));
  }
};

TEST_F(UpdateJob, TftpDefaultPortStartedOverHttp) {
  const PackageFiles files = MakePackage(work_, "tftp0");
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/tftp0.pkg", ReadFile(files.package)));
  const int flash = FlashCount();
  const std::string body = TftpJob("tftp0.pkg", Md5Of(files.package), FileSize(files.package), 0);
  const HttpAnswer answer = Http(*box_, 1, "POST", "/Update/Start", body);
  ASSERT_EQ(200, answer.status) << answer.head << answer.body;
  const Doc data = answer.Body();
  EXPECT_EQ(60, data.Int("Timeout")) << answer.body;
  const std::string uri = data.Str("Uri");
  EXPECT_EQ(0u, uri.find("/Update/Updating/")) << answer.body;
  ExpectSuccess(uri, files, flash);

  // The finished job keeps its outcome; a cancel of it is a no-op, other jobs and
  // other methods are refused.
  EXPECT_EQ(0, Framed(*box_, 1, Request("Delete", uri)).Int("Header/Code"));
  EXPECT_EQ(7, Poll(*box_, 1, uri).partial);
  EXPECT_EQ(-1, Framed(*box_, 1, Request("Put", uri)).Int("Header/Code"));
  EXPECT_EQ(-1, Framed(*box_, 1, Request("Get", "/Update/Updating/1")).Int("Header/Code"));
  EXPECT_EQ(-1, Framed(*box_, 1, Request("Delete", "/Update/Updating/7")).Int("Header/Code"));
}

TEST_F(UpdateJob, TftpExplicitPortAndSuccessiveIds) {
  const PackageFiles files = MakePackage(work_, "tftp69");
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/tftp69.pkg", ReadFile(files.package)));
  const int flash = FlashCount();
  const std::string uri =
      Start(*box_, 1, TftpJob("tftp69.pkg", Md5Of(files.package), FileSize(files.package), 69));
  ExpectSuccess(uri, files, flash);
  // The next job's id follows in its low 8 bits.
  const PackageFiles again = MakePackage(work_, "tftp69b");
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/tftp69b.pkg", ReadFile(again.package)));
  ASSERT_TRUE(box_->Modules(1));
  const std::string next =
      Start(*box_, 1, TftpJob("tftp69b.pkg", Md5Of(again.package), FileSize(again.package), 69));
  ASSERT_NE("", next);
  const long first = std::atol(uri.c_str() + std::strlen("/Update/Updating/"));
  const long second = std::atol(next.c_str() + std::strlen("/Update/Updating/"));
  EXPECT_EQ((first + 1) % 256, second % 256);
  ExpectSuccess(next, again, flash + 1);
}

TEST_F(UpdateJob, FtpAnonymousWithUpperCaseDigest) {
  const PackageFiles files = MakePackage(work_, "ftpanon");
  ASSERT_TRUE(WriteFile(box_->FtpAnonDir() + "/ftpanon.pkg", ReadFile(files.package)));
  std::string md5 = Md5Of(files.package);
  for (auto &c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const int flash = FlashCount();
  // A user name without a password is no login: the transfer is anonymous.
  const std::string uri =
      Start(*box_, 1,
            R"({"TransMode":8,"FilePath":"ftpanon.pkg","FileSize":)" +
                std::to_string(FileSize(files.package)) + R"(,"Md5sum":")" + md5 +
                R"(","FtpServer":"10.231.0.1","FtpPort":0,"UserName":"nobody-here"})");
  ExpectSuccess(uri, files, flash);
}

TEST_F(UpdateJob, FtpUserWithShellCharactersInPasswordAndPrefixDigest) {
  const PackageFiles files = MakePackage(work_, "ftpuser");
  // Only the user's own directory has it: an anonymous transfer would find nothing.
  ASSERT_TRUE(WriteFile(box_->FtpUserDir() + "/ftpuser.pkg", ReadFile(files.package)));
  const std::string password = box_->FtpPassword();
  ASSERT_NE(std::string::npos, password.find('$'));
  std::string escaped;  // as a JSON string
  for (const char c : password) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const int flash = FlashCount();
  const std::string uri =
      Start(*box_, 1,
            R"({"TransMode":8,"FilePath":"ftpuser.pkg","FileSize":)" +
                std::to_string(FileSize(files.package)) + R"(,"Md5sum":")" +
                Md5Of(files.package).substr(0, 12) + R"(","FtpServer":"10.231.0.1","FtpPort":21,)" +
                R"("UserName":")" + box_->FtpUser() + R"(","Password":")" + escaped + R"("})");
  ExpectSuccess(uri, files, flash);
  // The password never reaches the log.
  EXPECT_EQ(std::string::npos, box_->Syslog(1).find(password));
}

TEST_F(UpdateJob, LocalFileStaysWhereItIs) {
  const PackageFiles files = MakePackage(work_, "local");
  const int flash = FlashCount();
  const std::string uri = Start(*box_, 1,
                                R"({"TransMode":128,"FilePath":")" + files.package +
                                    R"(","Md5sum":")" + Md5Of(files.package) + R"("})");
  ExpectSuccess(uri, files, flash);
  EXPECT_GT(FileSize(files.package), 0) << "the package was removed";
}

TEST_F(UpdateJob, FileNameWithShellSyntaxIsOneArgument) {
  const std::string name = "a;touch inj3;`touch inj2`$(touch inj1) b.pkg";
  const PackageFiles files = MakePackage(work_, "inject");
  ASSERT_TRUE(WriteFile(box_->TftpDir() + "/" + name, ReadFile(files.package)));
  const int flash = FlashCount();
  const std::string uri =
      Start(*box_, 1, TftpJob(name, Md5Of(files.package), FileSize(files.package), 0));
  ExpectSuccess(uri, files, flash);
  EXPECT_EQ("", box_->Dev(1, "ls / /tmp /root/bin /dev | grep inj"));
}

}  // namespace
}  // namespace update_system_test
