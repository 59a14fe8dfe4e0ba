// Signing and verifying with the package tool as its users run it, with keys made by
// openssl the way the firmware team makes them: exit codes, messages, and a signed
// package that still builds, inspects and verifies after being signed again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/md5.h"
#include "package/package.h"
#include "tools/pkgtool/test_util.h"

namespace pkgtool_test {
namespace {

using test_support::ScratchDir;

class SignToolTest : public testing::Test {
 protected:
  // Two key pairs for the whole suite; each fingerprint computed by openssl alone (the
  // raw key is the last 32 bytes of the DER public key), not by the code under test.
  static void SetUpTestSuite() {
    keysDir_ = new ScratchDir("pkgsign");
    keys_ = keysDir_->path();
    for (const char *name : {"a", "b"}) {
      const std::string base = keys_ + "/" + name;
      ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + base +
                         ".pem && "
                         "openssl pkey -in " +
                         base + ".pem -pubout -out " + base + ".pub.pem")
                    .status,
                0);
      Result fp = RunShell("openssl pkey -pubin -in " + base +
                           ".pub.pem -outform DER | tail -c 32 | sha256sum | cut -c1-16");
      ASSERT_EQ(fp.status, 0);
      (name[0] == 'a' ? fingerprintA_ : fingerprintB_) = fp.out.substr(0, 16);
    }
  }
  static void TearDownTestSuite() {
    delete keysDir_;
    keysDir_ = nullptr;
  }

  void SetUp() override {
    dir_ = scratch_.path();
    Write("img", std::string(30000, 'i'));
    Write("logo", "logo");
    ASSERT_EQ(Tool("build -o " + P("p.pkg") + " -b 0x1234 -i type=21,src=" + P("img") +
                   ",mtd=2 -i type=8,src=" + P("logo") + ",path=/usr/logo")
                  .status,
              0);
  }

  void Write(const std::string &name, const std::string &bytes) {
    test_support::WriteFile(P(name), bytes);
  }
  std::string Read(const std::string &name) { return test_support::ReadFile(P(name)); }
  std::string P(const std::string &name) { return dir_ + "/" + name; }
  static std::string Key(const std::string &name) { return keys_ + "/" + name; }

  static ScratchDir *keysDir_;
  static std::string keys_, fingerprintA_, fingerprintB_;
  ScratchDir scratch_{"pkgsign"};
  std::string dir_;
};
ScratchDir *SignToolTest::keysDir_ = nullptr;
std::string SignToolTest::keys_, SignToolTest::fingerprintA_, SignToolTest::fingerprintB_;

std::uint32_t Le32(const std::string &bytes, std::size_t at) {
  return Updata_GetLe32(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
}

TEST_F(SignToolTest, SignedPackageVerifiesInspectsAndCanBeSignedAgain) {
  Result r = Tool("sign --key " + Key("a.pem") + " -o " + P("s.pkg") + " " + P("p.pkg"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(fingerprintA_), std::string::npos) << r.out;
  r = Tool("verify --key " + Key("a.pub.pem") + " " + P("s.pkg"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("signature valid"), std::string::npos) << r.out;

  // One more item, the last one, holding the signer's key; every other byte the camera
  // reads is still valid for it.
  const std::string s = Read("s.pkg");
  ASSERT_EQ(Le32(s, 28), 3u);
  r = Tool("inspect " + P("s.pkg"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[2] offset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(signature) length 104"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("signature: Ed25519, key fingerprint " + fingerprintA_), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("package is valid"), std::string::npos) << r.out;
  r = Tool("inspect " + P("p.pkg"));
  EXPECT_NE(r.out.find("signature: none"), std::string::npos) << r.out;

  // Signing the signed package with another key replaces the signature: still three
  // items, valid for the new key only, and the same bytes as signing the original.
  r = Tool("sign --key " + Key("b.pem") + " -o " + P("s2.pkg") + " " + P("s.pkg"));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(Tool("sign --key " + Key("b.pem") + " -o " + P("s3.pkg") + " " + P("p.pkg")).status, 0);
  const std::string s2 = Read("s2.pkg");
  EXPECT_EQ(Le32(s2, 28), 3u);
  EXPECT_TRUE(s2 == Read("s3.pkg")) << "re-signing left something of the old signature";
  EXPECT_EQ(Tool("verify --key " + Key("b.pub.pem") + " " + P("s2.pkg")).status, 0);
  r = Tool("verify --key " + Key("a.pub.pem") + " " + P("s2.pkg"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("signed by another key (" + fingerprintB_ + ")"), std::string::npos)
      << r.out;
}

TEST_F(SignToolTest, VerifySaysWhyAndSeparatesInvalidFromBadInput) {
  ASSERT_EQ(Tool("sign --key " + Key("a.pem") + " -o " + P("s.pkg") + " " + P("p.pkg")).status, 0);
  // One byte of the first item's data changed and its MD5 field recomputed: the
  // inspector (digests, limits) still finds the package valid; only the signature
  // catches it.
  std::string forged = Read("s.pkg");
  const std::uint32_t item = Le32(forged, 40);
  const std::uint32_t length = Le32(forged, item + 16);
  forged[item + 56 + 100] ^= 0x01;
  Common_Md5_Calc(forged.data() + item + 56, static_cast<int>(length),
                  reinterpret_cast<unsigned char *>(forged.data()) + item + 24, nullptr);
  Write("forged.pkg", forged);
  EXPECT_EQ(Tool("inspect " + P("forged.pkg")).status, 0);
  Write("text.pem", "not a key\n");
  Write("short.pkg", "FPUA");

  const struct {
    std::string package, key;
    int status;
    std::string message;
  } table[] = {
      {P("p.pkg"), Key("a.pub.pem"), 1, "not signed"},
      {P("forged.pkg"), Key("a.pub.pem"), 1, "changed since it was signed"},
      {P("s.pkg"), Key("b.pub.pem"), 1, "signed by another key (" + fingerprintA_ + ")"},
      {P("s.pkg"), Key("a.pub.pem"), 0, "signature valid"},
      {P("missing.pkg"), Key("a.pub.pem"), 2, "missing.pkg"},
      {P("short.pkg"), Key("a.pub.pem"), 2, "short.pkg"},
      {P("s.pkg"), P("text.pem"), 2, ""},
      {P("s.pkg"), P("nokey.pem"), 2, ""},
  };
  for (const auto &c : table) {
    Result r = Tool("verify --key " + c.key + " " + c.package);
    EXPECT_EQ(r.status, c.status) << c.package << " " << c.key << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find("updatepkg: "), std::string::npos) << r.out;
    }
  }
}

TEST_F(SignToolTest, SignRefusesWhatItCannotSignAndLeavesNothingBehind) {
  Write("text.pem", "not a key\n");
  Write("short.pkg", "FPUA");
  const struct {
    std::string key, package;
  } table[] = {
      {P("text.pem"), P("p.pkg")},       // not a key
      {Key("a.pub.pem"), P("p.pkg")},    // a public key cannot sign
      {Key("a.pem"), P("missing.pkg")},  // no package
      {Key("a.pem"), P("short.pkg")},    // not a package
  };
  for (const auto &c : table) {
    Result r = Tool("sign --key " + c.key + " -o " + P("out.pkg") + " " + c.package);
    EXPECT_EQ(r.status, 1) << c.key << " " << c.package << "\n" << r.out;
    EXPECT_NE(r.out.find("updatepkg: "), std::string::npos) << r.out;
    EXPECT_NE(access(P("out.pkg").c_str(), F_OK), 0) << "left a package behind: " << r.out;
  }
}

TEST_F(SignToolTest, EveryCommandHasHelpAndUsageErrorsExitTwo) {
  for (const std::string command : {"build", "inspect", "sign", "verify"}) {
    Result r = Tool(command + " --help");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  EXPECT_NE(Tool("sign --help").out.find("--key"), std::string::npos);
  EXPECT_NE(Tool("build --help").out.find("type=T,src=FILE"), std::string::npos);
  const std::string usageErrors[] = {"",
                                     "frobnicate",
                                     "sign " + P("p.pkg"),
                                     "sign --key " + Key("a.pem") + " " + P("p.pkg"),
                                     "verify " + P("p.pkg"),
                                     "inspect",
                                     "build -b 1 -i type=1,src=" + P("img")};
  for (const std::string &args : usageErrors) {
    Result r = Tool(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
  }
}

}  // namespace
}  // namespace pkgtool_test
