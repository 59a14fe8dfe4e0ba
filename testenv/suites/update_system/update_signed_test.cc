// A camera that requires signed packages: the service built with the test key
// (updateserver-signed) in the sandbox. An unsigned package and a signed one with one
// byte of an item changed (and that item's MD5 recomputed, so that only the signature
// can tell) are refused at the package task, with the reason in the job's log and
// nothing installed; the signed package installs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/md5.h"
#include "package/package.h"
#include "testenv/suites/update_system/system_util.h"

namespace system_test {
namespace {

const std::string kKeys = TEST_KEYS;

class UpdateSigned : public SandboxSuite<> {
 protected:
  static void SetUpTestSuite() {
    // The sandbox starts this program as the device's service.
    setenv("UPDATESERVER", SIGNED_UPDATESERVER, 1);
    SandboxSuite<>::SetUpTestSuite();
  }

  static PackageFiles Signed(const std::string &tag) {
    PackageFiles files = MakePackage(work_, tag);
    std::string error;
    EXPECT_EQ(0, Package_Sign(files.package, files.package, kKeys + "/test-signing.pem", &error))
        << error;
    chmod(files.package.c_str(), 0644);
    return files;
  }
  static std::string Served(const PackageFiles &files, const std::string &name) {
    EXPECT_TRUE(WriteFile(box_->TftpDir() + "/" + name, ReadFile(files.package)));
    return TftpJob(name, Md5Of(files.package), FileSize(files.package), 0);
  }
  // The job ends at the package task (phase 4) with -1, and its log names the reason
  // in an error line after the failed task start; nothing was installed.
  static void ExpectRefused(const std::string &data, const std::string &tag,
                            const std::string &reason) {
    const std::string text = "package signature refused: " + reason;
    const int before = SyslogCount(*box_, 1, text);
    const std::string uri = Start(*box_, 1, data);
    ASSERT_NE("", uri);
    const JobState end = WaitJob(*box_, 1, uri, 300);
    EXPECT_EQ(-1, end.status);
    EXPECT_EQ(4, end.partial);
    ASSERT_EQ(before + 1, SyslogCountAtLeast(*box_, 1, text, before + 1));
    const std::string log = box_->Syslog(1);
    const auto at = log.rfind(text);
    const auto lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(std::string::npos, log.substr(lineStart, at - lineStart).find("[ERROR]"))
        << log.substr(lineStart, at - lineStart);
    // After the job's failed task start.
    EXPECT_NE(std::string::npos, log.rfind("lUpgradeHandle error!!!!!!!!!!", at));
    EXPECT_NE(std::string::npos, box_->ServiceLog(1).find("[ERR.CreateTaskFile."));
    EXPECT_EQ("", box_->Dev(1, "ls /tmp/installed/" + tag + " 2>/dev/null"));
    EXPECT_EQ("gone\n", box_->Dev(1, "test -e /dev/updatefile || echo gone"));
  }
};

TEST_F(UpdateSigned, UnsignedPackageIsRefused) {
  const PackageFiles files = MakePackage(work_, "unsigned");
  ExpectRefused(Served(files, "unsigned.pkg"), "unsigned", "not signed");
}

TEST_F(UpdateSigned, ChangedItemWithItsMd5RecomputedIsRefused) {
  const PackageFiles files = Signed("tampered");
  std::string bytes = ReadFile(files.package);
  // One byte of the file item (the second) changed, its MD5 field made to match.
  const std::uint32_t table = Updata_GetLe32(reinterpret_cast<const unsigned char *>(&bytes[32]));
  const std::uint32_t item =
      Updata_GetLe32(reinterpret_cast<const unsigned char *>(&bytes[table + 4]));
  const std::uint32_t length =
      Updata_GetLe32(reinterpret_cast<const unsigned char *>(&bytes[item + 16]));
  bytes[item + kUpdataItemHeaderSize + length / 2] ^= 0x20;
  unsigned char digest[16];
  Common_Md5_Calc(&bytes[item + kUpdataItemHeaderSize], static_cast<int>(length), digest, nullptr);
  bytes.replace(item + 28, 16, reinterpret_cast<const char *>(digest), 16);
  ASSERT_TRUE(WriteFile(files.package, bytes));
  ExpectRefused(Served(files, "tampered.pkg"), "tampered", "changed since it was signed");
}

TEST_F(UpdateSigned, SignedPackageIsInstalled) {
  const PackageFiles files = Signed("signed");
  const std::string uri = Start(*box_, 1, Served(files, "signed.pkg"));
  ASSERT_NE("", uri);
  const JobState end = WaitJob(*box_, 1, uri, 300);
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);
  EXPECT_NE(std::string::npos, box_->ServiceLog(1).find("package signature verified"));
  ExpectInstalled(*box_, 1, files, 0);
}

}  // namespace
}  // namespace system_test
