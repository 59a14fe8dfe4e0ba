// Signing on the host, and the manager of a build without a key (this program's): a
// signed package installs exactly like the unsigned one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;

const std::string kKeys = TEST_KEYS;
const std::string kTestKey = kKeys + "/test-signing.pem";
const std::string kTestPublic = kKeys + "/test-signing.pub.pem";
const std::string kOtherKey = kKeys + "/other-signing.pem";

class SignTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.bin", std::string(5000, 'a'));
    WriteFile(dir_ / "b.bin", "file contents\n");
  }
  std::string Build(const std::string &name, int items = 0) {
    PackageSpec spec;
    spec.boards = {7};
    spec.items = {Item(kUpdataMtd0, dir_ / "a.bin"),
                  Item(kUpdataFile, dir_ / "b.bin", dir_ / "installed.txt")};
    for (int i = 0; i < items; ++i) spec.items.push_back(Item(3, dir_ / "b.bin"));
    std::string error;
    EXPECT_EQ(Package_Build(spec, dir_ / name, &error), 0) << error;
    return dir_ / name;
  }
  // The fingerprint as the openssl program makes it: SHA-256 of the raw key's 32 bytes.
  static std::string OpensslFingerprint(const std::string &pem) {
    const std::string der = "openssl pkey -in '" + pem + "' -pubout -outform DER";
    const std::string command = "{ openssl pkey -pubin -in '" + pem +
                                "' -outform DER 2>/dev/null || " + der +
                                "; } | tail -c 32 | sha256sum | cut -c1-16";
    FILE *p = popen(command.c_str(), "r");
    char line[64] = {};
    if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    if (p != nullptr) pclose(p);
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TempDir dir_;
};

TEST_F(SignTest, SignedPackageVerifiesAndAddsOneLastItem) {
  const std::string in = Build("in.pkg");
  std::string error;
  ASSERT_EQ(Package_Sign(in, dir_ / "out.pkg", kTestKey, &error), 0) << error;
  std::string reason;
  EXPECT_EQ(Package_Verify(dir_ / "out.pkg", kTestPublic, &reason), 0) << reason;
  PackageBytes before{ReadFile(in)}, after{ReadFile(dir_ / "out.pkg")};
  ASSERT_EQ(after.Get(28), before.Get(28) + 1);
  const std::uint32_t last = after.Item(after.Get(28) - 1);
  EXPECT_EQ(after.Get(last + 4), kUpdataSignature);
  EXPECT_EQ(last + kUpdataItemHeaderSize + kUpdataSignatureLength, after.bytes.size());
  // Everything else is the unsigned package's, byte for byte, after the longer table.
  EXPECT_EQ(after.bytes.substr(after.Item(0), last - after.Item(0)),
            before.bytes.substr(before.Item(0)));
  // The item passes every check the camera made before: the package tool's
  // inspection finds nothing wrong.
  std::FILE *report = std::tmpfile();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(Package_Inspect(dir_ / "out.pkg", report), 0);
  std::fclose(report);
}

TEST_F(SignTest, SigningASignedPackageReplacesItsSignature) {
  const std::string in = Build("in.pkg");
  std::string error;
  ASSERT_EQ(Package_Sign(in, dir_ / "p.pkg", kOtherKey, &error), 0) << error;
  // In place: the output replaces the input.
  ASSERT_EQ(Package_Sign(dir_ / "p.pkg", dir_ / "p.pkg", kTestKey, &error), 0) << error;
  std::string reason;
  EXPECT_EQ(Package_Verify(dir_ / "p.pkg", kTestPublic, &reason), 0) << reason;
  PackageBytes p{ReadFile(dir_ / "p.pkg")};
  EXPECT_EQ(p.Get(28), 3u);
  std::string fingerprint;
  EXPECT_EQ(Package_SignatureInfo(dir_ / "p.pkg", &fingerprint), 1);
  EXPECT_EQ(fingerprint, OpensslFingerprint(kTestKey));
  EXPECT_EQ(Package_SignatureInfo(in, &fingerprint), 0);
}

TEST_F(SignTest, FingerprintsOfPublicAndPrivateKeyAgreeWithOpenssl) {
  std::string fromPrivate, fromPublic;
  ASSERT_EQ(Package_KeyFingerprint(kTestKey, &fromPrivate), 0);
  ASSERT_EQ(Package_KeyFingerprint(kTestPublic, &fromPublic), 0);
  EXPECT_EQ(fromPrivate, fromPublic);
  EXPECT_EQ(fromPublic, OpensslFingerprint(kTestPublic));
  EXPECT_EQ(fromPublic.size(), 16u);
}

TEST_F(SignTest, BadInputs) {
  const std::string in = Build("in.pkg");
  std::string error, reason, fingerprint;
  // 32 items leave no room for the signature.
  const std::string full = Build("full.pkg", 30);
  EXPECT_EQ(Package_Sign(full, dir_ / "x.pkg", kTestKey, &error), -1);
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
  EXPECT_FALSE(Exists(dir_ / "x.pkg"));
  // A public key cannot sign; a file that is no key is no key.
  WriteFile(dir_ / "junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(Package_Sign(in, dir_ / "x.pkg", kTestPublic, &error), -1);
  EXPECT_EQ(Package_Verify(in, dir_ / "junk.pem", &reason), 2);
  EXPECT_EQ(Package_KeyFingerprint(dir_ / "junk.pem", &fingerprint), -1);
  EXPECT_EQ(Package_Verify(dir_ / "missing.pkg", kTestPublic, &reason), 2);
  // Not a package, and a package whose items lie past its end.
  WriteFile(dir_ / "text.pkg", "hello");
  EXPECT_EQ(Package_Verify(dir_ / "text.pkg", kTestPublic, &reason), 2);
  EXPECT_EQ(Package_Sign(dir_ / "text.pkg", dir_ / "x.pkg", kTestKey, &error), -1);
  EXPECT_EQ(Package_SignatureInfo(dir_ / "text.pkg", &fingerprint), -1);
  std::string cut = ReadFile(in);
  WriteFile(dir_ / "cut.pkg", cut.substr(0, cut.size() - 10));
  EXPECT_EQ(Package_Verify(dir_ / "cut.pkg", kTestPublic, &reason), 2);
  EXPECT_NE(reason.find("past its end"), std::string::npos) << reason;
  EXPECT_FALSE(Exists(dir_ / "x.pkg"));
}

// A camera built without a key installs a signed package as it would the unsigned one:
// the signature item is an item of a type it does not write.
class KeylessManagerTest : public SignTest, public testing::WithParamInterface<bool> {};

TEST_P(KeylessManagerTest, InstallsASignedPackage) {
  const bool fromFile = GetParam();
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  ASSERT_NE(mgr, nullptr);
  UseStubbedEnvironment(dir_.path());
  mgr->SetBoardType(7);
  const std::string in = Build("in.pkg");
  std::string error;
  ASSERT_EQ(Package_Sign(in, dir_ / "signed.pkg", kTestKey, &error), 0) << error;
  const std::string bytes = ReadFile(dir_ / "signed.pkg");
  int handle = -1;
  Output([&] {
    handle = fromFile ? mgr->CreateTaskFile((dir_ / "signed.pkg").c_str())
                      : mgr->CreateTask(bytes.data());
  });
  ASSERT_GE(handle, 0);
  int state = 0, percent = 0;
  WaitForTask(mgr, handle, &state, &percent);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(mgr->DestroyTask(handle), 1);
  const auto calls = TakeFlashCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, std::string(5000, 'a'));
  EXPECT_EQ(ReadFile(dir_ / "installed.txt"), "file contents\n");
  EXPECT_STREQ(mgr->SignatureRefusal(), "");
  ResetFlash();
}

INSTANTIATE_TEST_SUITE_P(Paths, KeylessManagerTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "File" : "Memory");
                         });

}  // namespace
