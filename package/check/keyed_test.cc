// Signed packages against a manager built with the test key (this program links the
// keyed check) and against the host's verifier: every class of changed byte is refused
// by both with the same reason, before anything is installed, in both validation
// paths; bytes outside the signature change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/md5.h"
#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;

// The directory holding the test key pairs, set by the build.
const std::string kKeys = TEST_KEYS;

// The MD5 field of the item at offset, recomputed over its (possibly changed) data, so
// that only the signature can notice the change.
void RecomputeMd5(PackageBytes *p, std::uint32_t item) {
  // Bytes 16 and 28 of an item header are uLength and the digest, as UpdataItemHeader_Encode lays
  // them out.
  const std::uint32_t length = p->Get(item + 16);
  unsigned char digest[16];
  Common_Md5_Calc(p->bytes.data() + item + kUpdataItemHeaderSize, static_cast<int>(length), digest,
                  nullptr);
  p->bytes.replace(item + 28, 16, reinterpret_cast<const char *>(digest), 16);
}

// Built once per suite and only read by the cases afterwards.
struct Packages {
  std::string signedBytes;  // the package signed with the test key
  std::string unsignedBytes;
  std::string otherKey;      // signed with the other key
  std::string otherPackage;  // another package signed with the test key
  std::string otherFingerprint;
};

struct Case {
  const char *name;
  const char *reason;  // "" accepted; "@other" the other key's refusal
  // Edits a copy of the signed package in place; the Packages argument supplies the bytes that
  // some cases splice in.
  std::function<void(PackageBytes *, const Packages &)> change;
};

// Byte 28 of the package header is uPackageNum.
std::uint32_t Entries(const PackageBytes &p) { return p.Get(28); }
// Takes the last offsets-table entry as the signature item.
std::uint32_t SignatureItem(const PackageBytes &p) { return p.Item(Entries(p) - 1); }
// The offset just past item j's header, where its leading field and data begin.
std::uint32_t Data(const PackageBytes &p, std::uint32_t j) {
  return p.Item(j) + kUpdataItemHeaderSize;
}

// Offsets follow UpdataPackageHeader_Encode: 12 is a reserved word, 16 is uClearCfg, 24 is the
// board-list offset and 32 is the offsets-table offset. Every change except the trailing bytes
// must be refused.
const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"AsSigned", "", [](PackageBytes *, const Packages &) {}},
      {"BytesAfterThePackage", "",
       [](PackageBytes *p, const Packages &) { p->bytes += std::string(100, 'x'); }},
      {"Unsigned", "not signed",
       [](PackageBytes *p, const Packages &k) { p->bytes = k.unsignedBytes; }},
      {"AnotherKey", "@other", [](PackageBytes *p, const Packages &k) { p->bytes = k.otherKey; }},
      {"PackageHeader", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->Put(16, 1); }},  // uClearCfg
      {"PackageHeaderReservedWord", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->Put(12, 7); }},
      {"BoardList", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->Put(p->Get(24) + 4, 0x9999); }},
      {"OffsetsTable", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->Put(p->Get(32) + 4, p->Item(0)); }},
      {"OrderOfItems", "changed since it was signed",
       [](PackageBytes *p, const Packages &) {
         // Swaps the first two table entries: each item stays intact, but their order changes.
         const std::uint32_t first = p->Item(0), second = p->Item(1);
         p->Put(p->Get(32), second);
         p->Put(p->Get(32) + 4, first);
       }},
      {"ItemHeader", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->Put(p->Item(0) + 48, 4); }},  // uMtdIndex
      {"ItemDataWithItsMd5Recomputed", "changed since it was signed",
       [](PackageBytes *p, const Packages &) {
         // Flips one data bit and then refreshes the item's MD5, so the MD5 check passes and only
         // the signature can catch the change.
         p->bytes[Data(*p, 0) + 3] ^= 1;
         RecomputeMd5(p, p->Item(0));
       }},
      {"DataOfAnItemTheCameraDoesNotDigest", "changed since it was signed",
       [](PackageBytes *p, const Packages &) { p->bytes[Data(*p, 2) + 10] ^= 0x40; }},
      {"SignatureOfAnotherPackage", "changed since it was signed",
       [](PackageBytes *p, const Packages &k) {
         // The whole item, header and all, so its MD5 holds.
         PackageBytes other{k.otherPackage};
         // Header and signature data are copied together, so the copied item's own MD5 still
         // matches.
         const std::size_t size = kUpdataItemHeaderSize + kUpdataSignatureLength;
         p->bytes.replace(SignatureItem(*p), size, other.bytes, SignatureItem(other), size);
       }},
      {"SignatureBytes", "changed since it was signed",
       [](PackageBytes *p, const Packages &) {
         // Flips one bit at byte 50 of the signature data and then refreshes the MD5, leaving the
         // change for the signature check alone.
         p->bytes[SignatureItem(*p) + kUpdataItemHeaderSize + 50] ^= 1;
         RecomputeMd5(p, SignatureItem(*p));
       }},
      {"TruncatedSignatureItem", "changed since it was signed",
       [](PackageBytes *p, const Packages &) {
         // Cuts uLength by 4 and refreshes the MD5, so the item is consistent but too short.
         p->Put(SignatureItem(*p) + 16, kUpdataSignatureLength - 4);
         RecomputeMd5(p, SignatureItem(*p));
       }},
      {"UnknownAlgorithm", "changed since it was signed",
       [](PackageBytes *p, const Packages &) {
         // Writes 2 into the word at byte 4 of the signature data.
         p->Put(SignatureItem(*p) + kUpdataItemHeaderSize + 4, 2);
         RecomputeMd5(p, SignatureItem(*p));
       }},
      {"TwoSignatureItems", "more than one signature",
       [](PackageBytes *p, const Packages &) { p->Put(p->Get(32), SignatureItem(*p)); }},
  };
  return cases;
}

class KeyedTest : public testing::TestWithParam<Case> {
 protected:
  // Builds a three-item package and a copy without its last item, then signs the first with both
  // keys and the second with the test key. The TempDir is a function static, so the files outlive
  // this call.
  static void SetUpTestSuite() {
    static TempDir dir;
    dir_ = &dir;
    WriteFile(dir / "kernel.bin", std::string(3000, 'k') + "kernel end");
    WriteFile(dir / "rootfs.bin", std::string(20000, 'r'));
    WriteFile(dir / "extra.bin", std::string(500, 'e'));
    PackageSpec spec;
    spec.boards = {0x1234, 0x5678};
    spec.items = {Item(kUpdataMtdByIndex, dir / "kernel.bin", "", "", 2),
                  Item(kUpdataMtdByName, dir / "rootfs.bin", "", "rootfs"),
                  Item(kUpdataMtdByIndex, dir / "extra.bin", "", "", 3)};
    // The third item is the one the DataOfAnItemTheCameraDoesNotDigest case alters.
    spec.items[2].noCheck = true;
    std::string error;
    ASSERT_EQ(Package_Build(spec, dir / "unsigned.pkg", &error), 0) << error;
    spec.items.pop_back();
    ASSERT_EQ(Package_Build(spec, dir / "other-unsigned.pkg", &error), 0) << error;
    const std::string key = kKeys + "/test-signing.pem";
    ASSERT_EQ(Package_Sign(dir / "unsigned.pkg", dir / "signed.pkg", key, &error), 0) << error;
    ASSERT_EQ(Package_Sign(dir / "other-unsigned.pkg", dir / "other.pkg", key, &error), 0);
    ASSERT_EQ(Package_Sign(dir / "unsigned.pkg", dir / "other-key.pkg",
                           kKeys + "/other-signing.pem", &error),
              0);
    packages_.signedBytes = ReadFile(dir / "signed.pkg");
    packages_.unsignedBytes = ReadFile(dir / "unsigned.pkg");
    packages_.otherKey = ReadFile(dir / "other-key.pkg");
    packages_.otherPackage = ReadFile(dir / "other.pkg");
    ASSERT_EQ(Package_KeyFingerprint(kKeys + "/other-signing.pub.pem", &packages_.otherFingerprint),
              0);
  }

  // Applies the case's change to the signed bytes, writes the result to a fresh file for the file
  // path, and keeps the bytes for the memory path.
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    UseStubbedEnvironment(work_.path());
    mgr_->SetBoardType(0);
    PackageBytes p{packages_.signedBytes};
    GetParam().change(&p, packages_);
    bytes_ = p.bytes;
    path_ = work_ / "package.pkg";
    WriteFile(path_, bytes_);
    reason_ = GetParam().reason;
    // "@other" becomes the full refusal text, carrying the other key's fingerprint read in
    // SetUpTestSuite.
    if (reason_ == "@other") reason_ = "signed by another key (" + packages_.otherFingerprint + ")";
  }
  // Clears the recorded flash calls so the next case counts only its own.
  void TearDown() override { ResetFlash(); }

  // A refused package left nothing written; an accepted one wrote its three images.
  void ExpectOutcome(int handle, const std::string &output, const char *op) {
    if (reason_.empty()) {
      ASSERT_GE(handle, 0) << output;
      EXPECT_STREQ(mgr_->SignatureRefusal(), "");
      int state = 0, percent = 0;
      WaitForTask(mgr_, handle, &state, &percent);
      EXPECT_EQ(state, 0);
      // The finished task must then be destroyed, which returns 1.
      EXPECT_EQ(mgr_->DestroyTask(handle), 1);
      EXPECT_EQ(TakeFlashCalls().size(), 3u);
    } else {
      EXPECT_EQ(handle, -1);
      EXPECT_EQ(mgr_->SignatureRefusal(), reason_);
      // A refusal must show both as an error tagged with the operation name and as the full
      // refusal message.
      EXPECT_NE(output.find("[ERR." + std::string(op) + "."), std::string::npos) << output;
      EXPECT_NE(output.find("package signature refused: " + reason_), std::string::npos) << output;
      // A refusal must come before any write to flash.
      EXPECT_TRUE(TakeFlashCalls().empty());
    }
  }

  static TempDir *dir_;
  static Packages packages_;
  TempDir work_;
  UpdataSvrMgr *mgr_ = nullptr;
  std::string bytes_;
  std::string path_;
  std::string reason_;
};
TempDir *KeyedTest::dir_ = nullptr;
Packages KeyedTest::packages_;

TEST_P(KeyedTest, HostVerifier) {
  std::string reason;
  // Returns 0 for an accepted package and 1 for a refused one, and must give the same reason text
  // as the manager.
  const int result = Package_Verify(path_, kKeys + "/test-signing.pub.pem", &reason);
  EXPECT_EQ(result, reason_.empty() ? 0 : 1) << reason;
  EXPECT_EQ(reason, reason_);
}

TEST_P(KeyedTest, FileValidation) {
  int handle = 0;
  const std::string output = Output([&] { handle = mgr_->CreateTaskFile(path_.c_str()); });
  ExpectOutcome(handle, output, "CreateTaskFile");
}

TEST_P(KeyedTest, MemoryValidation) {
  int handle = 0;
  const std::string output = Output([&] { handle = mgr_->CreateTask(bytes_.data()); });
  ExpectOutcome(handle, output, "CreateTask");
}

// Names each instance after its case, for example Packages/KeyedTest.HostVerifier/Unsigned.
INSTANTIATE_TEST_SUITE_P(Packages, KeyedTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// A refusal is the last creation's only: the next package, signed, starts clean.
TEST(KeyedManagerTest, RefusalIsForgottenByTheNextCreation) {
  TempDir dir;
  UseStubbedEnvironment(dir.path());
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  ASSERT_NE(mgr, nullptr);
  mgr->SetBoardType(0);
  WriteFile(dir / "image.bin", "image");
  PackageSpec spec;
  spec.boards = {1};
  spec.items = {Item(kUpdataMtd0, dir / "image.bin")};
  std::string error;
  ASSERT_EQ(Package_Build(spec, dir / "unsigned.pkg", &error), 0) << error;
  ASSERT_EQ(
      Package_Sign(dir / "unsigned.pkg", dir / "signed.pkg", kKeys + "/test-signing.pem", &error),
      0)
      << error;
  // The unsigned package is refused first, so the signed one that follows must clear the recorded
  // reason.
  Output([&] { EXPECT_EQ(mgr->CreateTaskFile((dir / "unsigned.pkg").c_str()), -1); });
  EXPECT_STREQ(mgr->SignatureRefusal(), "not signed");
  int handle = -1;
  Output([&] { handle = mgr->CreateTaskFile((dir / "signed.pkg").c_str()); });
  ASSERT_GE(handle, 0);
  EXPECT_STREQ(mgr->SignatureRefusal(), "");
  int state = 0, percent = 0;
  WaitForTask(mgr, handle, &state, &percent);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mgr->DestroyTask(handle), 1);
  // This test has no fixture TearDown, so it clears the flash record itself.
  ResetFlash();
}

}  // namespace
