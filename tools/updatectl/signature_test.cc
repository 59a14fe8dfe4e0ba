// push and fleet with --require-signature: the package's signature is checked here,
// before any request, and a package that fails sends nothing to any camera.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "common/md5.h"
#include "package/package.h"
#include "tools/updatectl/service_camera.h"
#include "tools/updatectl/test_util.h"

namespace updatectl {
namespace {

using namespace updatectl_test;

// Made by openssl as the firmware team makes its keys; the test fails when it cannot.
bool MakeKey(const std::string &base) {
  const std::string command = "openssl genpkey -algorithm ed25519 -out " + base +
                              ".pem 2>&1 && openssl pkey -in " + base + ".pem -pubout -out " +
                              base + ".pub.pem 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string Fingerprint(const std::string &publicKey) {
  std::string fingerprint;
  Package_KeyFingerprint(publicKey, &fingerprint);
  return fingerprint;
}

class RequireSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeKey(dir_ / "ours"));
    ASSERT_TRUE(MakeKey(dir_ / "theirs"));
    ASSERT_EQ(BuildLogoPackage(dir_ / "payload", 50000, 3, dir_ / "unsigned.pkg"), "");
    std::string error;
    ASSERT_EQ(Package_Sign(dir_ / "unsigned.pkg", dir_ / "signed.pkg", dir_ / "ours.pem", &error),
              0)
        << error;
    ASSERT_EQ(Package_Sign(dir_ / "unsigned.pkg", dir_ / "theirs.pkg", dir_ / "theirs.pem", &error),
              0)
        << error;
    // One byte of the item's data changed and its MD5 recomputed: every digest holds,
    // so only the signature can tell.
    auto bytes = ReadBytes(dir_ / "signed.pkg");
    const std::uint32_t at = Updata_GetLe32(&bytes[Updata_GetLe32(&bytes[32])]);
    const std::uint32_t length = Updata_GetLe32(&bytes[at + 16]);
    bytes[at + 56 + length - 1] ^= 0x01;
    Common_Md5_Calc(&bytes[at + 56], static_cast<int>(length), &bytes[at + 28], nullptr);
    WriteFile(dir_ / "forged.pkg", bytes);
  }

  int Run(std::vector<std::string> args) {
    std::vector<std::string> command;
    std::istringstream emulator(UPDATECTL_EMULATOR);
    for (std::string word; emulator >> word;) command.push_back(word);
    command.push_back(UPDATECTL);
    args.insert(args.begin(), command.begin(), command.end());
    Child child(args, dir_ / "output");
    const int rc = child.Wait(std::chrono::seconds(120));
    const auto bytes = ReadBytes(dir_ / "output");
    output_.assign(bytes.begin(), bytes.end());
    return rc;
  }

  ScratchDir dir_;
  std::string output_;
};

TEST_F(RequireSignatureTest, RefusedPackageReachesNoCameraAndTheMessageSaysWhy) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  const std::string port = std::to_string(camera.Port());
  const struct {
    std::string package, key, reason;
  } table[] = {
      {"unsigned.pkg", "ours.pub.pem", "not signed"},
      {"theirs.pkg", "ours.pub.pem",
       "signed by another key (" + Fingerprint(dir_ / "theirs.pub.pem") + ")"},
      {"forged.pkg", "ours.pub.pem", "changed since it was signed"},
      {"signed.pkg", "missing.pem", "missing.pem"},
  };
  for (const auto &c : table) {
    // One camera, and a fleet of two (both addresses reach the same camera).
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"push", "127.0.0.1", dir_ / c.package},
          std::vector<std::string>{"fleet", dir_ / c.package, "127.0.0.1", "127.0.0.2"}}) {
      std::vector<std::string> args = {"--service-port", port};
      args.insert(args.end(), command.begin(), command.end());
      args.insert(args.end(), {"--require-signature", dir_ / c.key, "--poll-ms", "100"});
      EXPECT_EQ(Run(args), 2) << command[0] << " " << c.package << "\n" << output_;
      EXPECT_NE(output_.find("package refused, nothing sent: "), std::string::npos) << output_;
      EXPECT_NE(output_.find(c.reason), std::string::npos) << c.reason << "\n" << output_;
    }
  }
  const auto seen = camera.Snapshot();
  EXPECT_EQ(seen.starts, 0);
  EXPECT_EQ(seen.polls, 0);
  EXPECT_TRUE(camera.Commands().empty()) << "a job ran";
  EXPECT_NE(access(camera.Downloaded().c_str(), F_OK), 0) << "a package was fetched";
}

TEST_F(RequireSignatureTest, PackageSignedByTheKeyIsPushed) {
  // A whole job against the camera: too slow for its waits under emulation.
  if (std::string(UPDATECTL_EMULATOR).size() > 0) GTEST_SKIP() << "cross-built tree";
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  ASSERT_EQ(
      Run({"--service-port", std::to_string(camera.Port()), "push", "127.0.0.1",
           dir_ / "signed.pkg", "--require-signature", dir_ / "ours.pub.pem", "--poll-ms", "100"}),
      0)
      << output_;
  EXPECT_TRUE(ReadBytes(camera.Downloaded()) == ReadBytes(dir_ / "signed.pkg"));
  EXPECT_TRUE(ReadBytes(camera.Installed("logo.bin")) == ReadBytes(dir_ / "payload"));
}

}  // namespace
}  // namespace updatectl
