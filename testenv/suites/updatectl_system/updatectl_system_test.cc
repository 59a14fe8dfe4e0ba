// updatectl as a user runs it: on the client side of the sandbox, against three real
// devices on one bridge.
#include <gtest/gtest.h>

#include <thread>

#include "json/json.h"
#include "testenv/device/test_util.h"

namespace updatectl_system_test {
namespace {

using device_test::Sandbox;
using device_test::SandboxSuite;
using test_support::Quote;
using test_support::ReadFile;
using test_support::WaitUntil;
using test_support::WriteFile;

// Three devices on one bridge; device 1 takes push and burn, device 2 the damaged package, and
// device 3 the cancelled job.
constexpr int kDevices = 3;

class UpdatectlSystemTest : public SandboxSuite<kDevices> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NE(box_, nullptr) << "the sandbox did not come up";
  }

  // updatectl with args on the client side; output (both streams) and exit status.
  static std::string Ctl(const std::string &args, int *status) {
    // stderr is merged into the returned text, so messages on either stream can be searched.
    return box_->Client(Quote(UPDATECTL) + " " + args + " 2>&1", status);
  }

  // A package that writes text to path on the device (and, with a flash-tool item,
  // hands an image to "upflash").
  static std::string Package(const std::string &name, const std::string &text,
                             const std::string &path, bool flashTool = false) {
    // Each package gets its own directory under the sandbox state; an existing directory is
    // reused, because mkdir's result is ignored.
    const std::string dir = box_->State() + "/pkg-" + name;
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/content", text);
    WriteFile(dir + "/image", std::string(4096, 'i'));
    std::string items = " -i " + Quote("type=8,src=" + dir + "/content,path=" + path);
    // Type 22 hands the 4096-byte image to the flash tool; without flashTool the image file is
    // written but left unused.
    if (flashTool) items += " -i " + Quote("type=22,src=" + dir + "/image");
    int status = -1;
    test_support::Shell(
        Quote(UPDATEPKG) + " build -o " + Quote(dir + "/fw.pkg") + " -b 0x1234" + items + " >&2",
        &status);
    chmod((dir + "/fw.pkg").c_str(), 0644);
    // "" means the build failed, which callers assert against.
    return status == 0 ? dir + "/fw.pkg" : "";
  }
};

TEST_F(UpdatectlSystemTest, DiscoverFindsEveryDeviceOnTheBridgeWithItsFields) {
  int status = -1;
  const std::string out = Ctl("discover --timeout 3 --json", &status);
  ASSERT_EQ(status, 0) << out;
  JsonPtr doc(Common_Json_Parse(out.c_str(), nullptr, nullptr));
  ASSERT_TRUE(doc) << out;
  ASSERT_EQ(Common_Json_TypeCode(doc->type), JsonType_Array);
  // The array must hold exactly one entry per device, with no extras.
  EXPECT_EQ(doc->nArrayCount, kDevices) << out;
  for (int i = 1; i <= kDevices; ++i) {
    bool found = false;
    for (int k = 0; k < doc->nArrayCount; ++k) {
      JsonNode *cam = Common_cJSON_GetArrayItem(doc.get(), k);
      const char *mac = nullptr, *addr = nullptr, *serial = nullptr, *stat = nullptr;
      Common_Json_GetAttrValue(cam, -1, "Mac", nullptr, &mac, nullptr, nullptr);
      // Entries of other devices are skipped; each null attribute below is mapped to "" so that
      // std::string is never built from a null pointer.
      if (mac == nullptr || Sandbox::DevMac(i) != mac) continue;
      found = true;
      Common_Json_GetAttrValue(cam, -1, "Address", nullptr, &addr, nullptr, nullptr);
      Common_Json_GetAttrValue(cam, -1, "SerialNumber", nullptr, &serial, nullptr, nullptr);
      Common_Json_GetAttrValue(cam, -1, "Status", nullptr, &stat, nullptr, nullptr);
      EXPECT_EQ(std::string(addr != nullptr ? addr : ""), Sandbox::DevAddr(i));
      EXPECT_FALSE(std::string(serial != nullptr ? serial : "").empty());
      EXPECT_EQ(std::string(stat != nullptr ? stat : ""), "Activated");
    }
    EXPECT_TRUE(found) << Sandbox::DevMac(i) << " missing in\n" << out;
  }
  // The table, on the bridge interface only: one line per device.
  const std::string table = Ctl("discover --timeout 2 --interface br0", &status);
  EXPECT_EQ(status, 0) << table;
  // Each address followed by a space must appear somewhere in the plain table output.
  for (int i = 1; i <= kDevices; ++i)
    EXPECT_NE(table.find(Sandbox::DevAddr(i) + " "), std::string::npos) << table;
}

TEST_F(UpdatectlSystemTest, PushUpdatesADeviceThroughItsOwnTftpServer) {
  const std::string pkg = Package("push", "pushed by updatectl\n", "/tmp/updatectl-push.txt");
  ASSERT_FALSE(pkg.empty());
  int status = -1;
  // Runs push against device 1; success needs exit 0, "done" in the output and the file's text on
  // the device.
  const std::string out = Ctl("push " + Sandbox::DevAddr(1) + " " + Quote(pkg), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(box_->Dev(1, "cat /tmp/updatectl-push.txt"), "pushed by updatectl\n");
}

TEST_F(UpdatectlSystemTest, DamagedPackageIsRefusedBeforeAnythingIsSent) {
  std::string pkg = Package("damaged", "never installed\n", "/tmp/updatectl-damaged.txt");
  ASSERT_FALSE(pkg.empty());
  std::string bytes = ReadFile(pkg);
  // Flips one byte three from the end (XOR 0x55), so the client should refuse the package with
  // exit status 2.
  bytes[bytes.size() - 3] ^= 0x55;
  WriteFile(pkg, bytes);
  // The log is captured before the push; only the text added after it is searched, so an earlier
  // /Update/Start from another test does not count.
  const std::string before = box_->ServiceLog(2);
  int status = -1;
  const std::string out = Ctl("push " + Sandbox::DevAddr(2) + " " + Quote(pkg), &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("package refused, nothing sent"), std::string::npos) << out;
  const std::string after = box_->ServiceLog(2);
  EXPECT_EQ(after.substr(before.size()).find("/Update/Start"), std::string::npos);
}

TEST_F(UpdatectlSystemTest, CtrlCMidInstallCancelsTheJob) {
  // The flash tool stand-in takes 8 s, so the job is installing when Ctrl-C comes.
  WriteFile(box_->DevDir(3) + "/upflash.delay", "8\n");
  const std::string pkg = Package("cancel", "cancelled\n", "/tmp/updatectl-cancel.txt", true);
  ASSERT_FALSE(pkg.empty());
  // The same directory that Package("cancel", ...) built into, reused for the pid, output and exit
  // code files.
  const std::string dir = box_->State() + "/pkg-cancel";
  std::thread run([&] {
    // The shell writes its own PID and then execs updatectl, so that PID is updatectl's and can
    // receive SIGINT; the exit code is written to rc once the push ends, and the thread returns
    // only then.
    box_->Client("echo $$ > " + Quote(dir + "/pid") + "; exec " + Quote(UPDATECTL) + " push " +
                 Sandbox::DevAddr(3) + " " + Quote(pkg) + " > " + Quote(dir + "/out") +
                 " 2>&1; echo $? > " + Quote(dir + "/rc"));
  });
  // The file item comes first; once it is on the device the flash tool is running.
  const bool installing = WaitUntil(
      [&] { return box_->Dev(3, "cat /tmp/updatectl-cancel.txt 2>/dev/null") == "cancelled\n"; },
      std::chrono::seconds(120));
  // SIGINT is sent only once installation has begun; the thread is joined either way, and the
  // delay file is removed before the ASSERT so device 3 is not left slow for later tests.
  if (installing) box_->Client("kill -INT $(cat " + Quote(dir + "/pid") + ")");
  run.join();
  std::remove((box_->DevDir(3) + "/upflash.delay").c_str());
  ASSERT_TRUE(installing);
  const std::string out = ReadFile(dir + "/out");
  EXPECT_NE(ReadFile(dir + "/rc"), "0\n") << out;
  // The client must report that the camera ended the job with status -2, and the service log must
  // show the cancel.
  EXPECT_NE(out.find("cancelled: the camera ended the job (status -2)"), std::string::npos) << out;
  EXPECT_NE(box_->ServiceLog(3).find("Cancel update"), std::string::npos);
}

TEST_F(UpdatectlSystemTest, FleetUpdatesThreeDevicesAtOnce) {
  const std::string pkg = Package("fleet", "fleet update\n", "/tmp/updatectl-fleet.txt");
  ASSERT_FALSE(pkg.empty());
  int status = -1;
  // All three devices are updated in parallel from one package.
  const std::string out = Ctl("fleet " + Quote(pkg) + " --all --parallel 3", &status);
  EXPECT_EQ(status, 0) << out;
  for (int i = 1; i <= kDevices; ++i) {
    EXPECT_NE(out.find(Sandbox::DevAddr(i)), std::string::npos) << out;
    EXPECT_EQ(box_->Dev(i, "cat /tmp/updatectl-fleet.txt"), "fleet update\n") << i;
  }
  std::size_t updated = 0;
  // Counts occurrences of "updated" with two spaces on each side, one per table row; the search
  // resumes one character past each match.
  for (auto p = out.find("  updated  "); p != std::string::npos; p = out.find("  updated  ", p + 1))
    ++updated;
  EXPECT_EQ(updated, static_cast<std::size_t>(kDevices)) << out;
}

TEST_F(UpdatectlSystemTest, BurnWithTheRightAndAWrongPassword) {
  std::string base;
  // The hex string is decoded two digits per byte (for example "4a" gives byte 0x4a); a trailing
  // odd digit is ignored.
  const std::string hex = BURN_BASE_HEX;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    base += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  const std::string right = box_->State() + "/burn-right";
  const std::string wrong = box_->State() + "/burn-wrong";
  // The right file holds the base plus a newline and the wrong one the same bytes reversed, both
  // readable only by the owner (0600).
  WriteFile(right, base + "\n", 0600);
  WriteFile(wrong, std::string(base.rbegin(), base.rend()) + "\n", 0600);
  int status = -1;
  std::string out =
      Ctl("burn " + Sandbox::DevAddr(1) + " --password-file " + Quote(right), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Burn OK"), std::string::npos) << out;
  out = Ctl("burn " + Sandbox::DevAddr(1) + " --password-file " + Quote(wrong), &status);
  // A refused password must end with exit status 1 and "refused" in the output.
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace updatectl_system_test
