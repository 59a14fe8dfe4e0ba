// Validation of package files and packages in memory: every refusal gives its message
// and -1, and nothing of a refused package is installed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/md5.h"
#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;

// Each test gets the manager from GetUpdataItem, a scratch environment under its own directory
// with the flash stubs in place, and board type 0, plus the two source files that BuildBase packs.
class ValidateTest : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    // This also clears the flash calls and commands an earlier test left, so
    // ExpectNothingInstalled sees only what this test caused.
    UseStubbedEnvironment(dir_.path());
    // With board type 0, CreateTaskFile and CreateTask skip the board list entirely, because both
    // test m_uBoardType != 0 before scanning.
    mgr_->SetBoardType(0);
    WriteFile(dir_ / "image.bin", std::string(100, 'i'));
    WriteFile(dir_ / "logo.bin", "logo contents");
  }
  // Tests that set 0x1234, 0x9999 or 256 must not leave the manager refusing packages for the
  // tests that follow.
  void TearDown() override { mgr_->SetBoardType(0); }

  // Two items: an image of 100 bytes that is accepted and not written (type 3), and a
  // file item. Layout: header 0..35, boards 36..47, offsets 48..55, item 0 at 56,
  // item 1 at 212.
  std::string BuildBase(bool clear = false) {
    PackageSpec spec;
    spec.boards = {0x1111, 0x1234, 0x2222};
    spec.clearConfig = clear;
    // Item 1 installs to Target(), so ExpectNothingInstalled takes the presence of that file as a
    // sign that item 1 was installed.
    spec.items = {Item(3, dir_ / "image.bin"), Item(8, dir_ / "logo.bin", Target())};
    std::string error;
    EXPECT_EQ(Package_Build(spec, dir_ / "base.pkg", &error), 0) << error;
    return ReadFile(dir_ / "base.pkg");
  }
  std::string Target() const { return dir_ / "installed-logo.bin"; }

  // Creates a task from bytes written to a file; ends it again when it was created.
  int CreateFrom(const std::string &bytes, std::string *out) {
    WriteFile(dir_ / "test.pkg", bytes);
    return CreateFromPath(dir_ / "test.pkg", out);
  }
  int CreateFromPath(const std::string &path, std::string *out) {
    int handle = -1;
    *out = Output([&] { handle = mgr_->CreateTaskFile(path.c_str()); });
    // Only a created task is waited for and destroyed, so the next creation does not find a task
    // still holding the manager.
    if (handle >= 0) {
      int state = 0, percent = 0;
      WaitForTask(mgr_, handle, &state, &percent);
      EXPECT_EQ(mgr_->DestroyTask(handle), 1);
    }
    return handle;
  }
  // The line of out holding text must carry the error prefix of the operation.
  static void ExpectError(const std::string &out, const std::string &text,
                          const char *op = "CreateTaskFile") {
    // Only the first occurrence of text is checked; the error tag must sit directly before it on
    // its line, as in "[ERR.CreateTaskFile.…]message".
    std::size_t at = out.find(text);
    ASSERT_NE(at, std::string::npos) << "missing \"" << text << "\" in:\n" << out;
    std::size_t lineStart = out.rfind('\n', at);
    // When text is on the first line, rfind gives npos and the prefix starts at 0.
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string prefix = out.substr(lineStart, at - lineStart);
    EXPECT_EQ(prefix.rfind(std::string("[ERR.") + op + ".", 0), 0u) << prefix;
    EXPECT_EQ(prefix.back(), ']') << prefix;
  }
  // TakeCommands and TakeFlashCalls empty their records, so each call of this checks only what
  // happened since the previous one.
  void ExpectNothingInstalled() {
    EXPECT_FALSE(Exists(Target()));
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_TRUE(TakeFlashCalls().empty());
  }

  TempDir dir_;
  UpdataSvrMgr *mgr_ = nullptr;
};

// Builds the digest text the way PrintDigestMismatch does: four little-endian words, each printed
// with %x and no padding. Leading zeros of a word therefore vanish, and a plain hex digest would
// not match.
std::string DigestWords(const unsigned char *d) {
  char text[64];
  std::snprintf(text, sizeof text, "%x%x%x%x", Updata_GetLe32(d), Updata_GetLe32(d + 4),
                Updata_GetLe32(d + 8), Updata_GetLe32(d + 12));
  return text;
}

// One corruption applied to a fresh copy of the base package, with the message expected for it;
// the message may depend on the damaged bytes.
struct Damage {
  const char *what;
  std::function<void(PackageBytes &)> apply;
  std::function<std::string(const PackageBytes &)> message;
};

// Offsets used below are as follows. In the package header: 0 magic, 4 type mark, 20 board count,
// 24 board-list offset, 28 item count, 32 offsets-table offset. In an item: +0 magic, +16 length,
// +24 no-check, +28 digest, +44 path length, with data starting at +56. The base package fits in
// the first read, so "file too short" reports its size. The wrapping case puts 0xFFFFFFFC + 12; in
// 32 bits this would wrap to 8, but ListFits adds in 64 bits. Count 33 and length 0x20000001 are
// each one past the limits that LimitsThatAreAccepted accepts.
TEST_F(ValidateTest, EveryDamagedFieldIsRefusedWithItsMessage) {
  const std::string base = BuildBase();
  const std::string size = std::to_string(base.size());
  const std::vector<Damage> table = {
      {"package magic", [](PackageBytes &p) { p.Put(0, 0x12345678); },
       [](auto &) { return "Updata packed err : magic = 0x12345678\n"; }},
      {"item count 0", [](PackageBytes &p) { p.Put(28, 0); },
       [](auto &) { return "Updata package num err : num = 0\n"; }},
      {"item count 33", [](PackageBytes &p) { p.Put(28, 33); },
       [](auto &) { return "Updata package num err : num = 33\n"; }},
      {"type mark", [](PackageBytes &p) { p.Put(4, 0); },
       [](auto &) { return "Updata package type mark err : mark = 0x0\n"; }},
      {"board count 0", [](PackageBytes &p) { p.Put(20, 0); },
       [](auto &) { return "Updata package boardnum  err : num = 0\n"; }},
      {"board count 257", [](PackageBytes &p) { p.Put(20, 257); },
       [](auto &) { return "Updata package boardnum  err : num = 257\n"; }},
      {"board list past the bytes read", [](PackageBytes &p) { p.Put(24, p.bytes.size() - 8); },
       [&](auto &) { return "Updata packed err : file too short = " + size + "\n"; }},
      {"board list offset that wraps", [](PackageBytes &p) { p.Put(24, 0xFFFFFFFC); },
       [&](auto &) { return "Updata packed err : file too short = " + size + "\n"; }},
      {"offsets table past the bytes read", [](PackageBytes &p) { p.Put(32, p.bytes.size() - 4); },
       [&](auto &) { return "Updata packed err : file too short = " + size + "\n"; }},
      {"item header in the last 55 bytes", [](PackageBytes &p) { p.Put(52, p.bytes.size() - 10); },
       [](auto &) { return "read failed ret = 10 (0)\n"; }},
      {"item offset past the file", [](PackageBytes &p) { p.Put(48, 0xFFFFFF00); },
       [](auto &) { return "read failed ret = 0 (0)\n"; }},
      {"item magic", [](PackageBytes &p) { p.Put(p.Item(1), 0xDEADBEEF); },
       [](auto &) { return "Updata package 1  invalid\n"; }},
      {"item length over 512 MiB", [](PackageBytes &p) { p.Put(p.Item(0) + 16, 0x20000001); },
       [](auto &) { return "Updata package len too long 536870913\tinvalid\n"; }},
      {"item length past the file", [](PackageBytes &p) { p.Put(p.Item(1) + 16, 5000); },
       [](auto &) { return "read file failed ret = 0(0)\n"; }},
      {"path length over the item length",
       [](PackageBytes &p) { p.Put(p.Item(1) + 44, p.Get(p.Item(1) + 16) + 1); },
       [](const PackageBytes &p) {
         // The path case damages item 1 because CheckItemLengths tests the path length only for
         // the types Updata_FieldBounded accepts.
         return "Updata package file path len too long " +
                std::to_string(p.Get(p.Item(1) + 16) + 1) + "\tinvalid\n";
       }},
      {"data byte", [](PackageBytes &p) { p.bytes[p.Item(0) + 56 + 50] ^= 1; },
       [](const PackageBytes &p) {
         // A flipped data byte changes the computed side of the message, while the recorded side
         // stays as built.
         unsigned char computed[16];
         Common_Md5_Calc(p.bytes.data() + p.Item(0) + 56, 100, computed, nullptr);
         const auto *recorded =
             reinterpret_cast<const unsigned char *>(p.bytes.data()) + p.Item(0) + 28;
         return "Updata package [0]  check failed " + DigestWords(computed) + " ->" +
                DigestWords(recorded) + "\n";
       }},
      {"recorded digest", [](PackageBytes &p) { p.bytes[p.Item(1) + 28] ^= 0x80; },
       [](const PackageBytes &p) {
         // Flipping a recorded digest byte changes only the words after "->".
         unsigned char computed[16];
         Common_Md5_Calc(p.bytes.data() + p.Item(1) + 56, p.Get(p.Item(1) + 16), computed, nullptr);
         const auto *recorded =
             reinterpret_cast<const unsigned char *>(p.bytes.data()) + p.Item(1) + 28;
         return "Updata package [1]  check failed " + DigestWords(computed) + " ->" +
                DigestWords(recorded) + "\n";
       }},
  };
  for (const Damage &d : table) {
    SCOPED_TRACE(d.what);
    PackageBytes p{base};
    d.apply(p);
    std::string out;
    EXPECT_EQ(CreateFrom(p.bytes, &out), -1);
    ExpectError(out, d.message(p));
    // After every refusal there must be no commands, no flash writes and no target file.
    ExpectNothingInstalled();
  }
}

// ValidateFileItem returns -2 and reports the magic found. CreateTaskFile prints that value only
// after fail() has released the package, which puts it after the "invalid" line. The value is
// printed with %X, hence the upper case.
TEST_F(ValidateTest, WrongItemMagicIsReportedWithTheValueFound) {
  PackageBytes p{BuildBase()};
  p.Put(p.Item(0), 0xDEADBEEF);
  std::string out;
  EXPECT_EQ(CreateFrom(p.bytes, &out), -1);
  ExpectError(out, "Updata package 0  invalid\n");
  ExpectError(out, "package magic err 0xDEADBEEF\n");
  EXPECT_LT(out.find("invalid"), out.find("package magic err"));
}

// The empty file gives fread 0. Thirty-five bytes are one short of the header. At 36 bytes the
// header passes CheckHeader, but its lists lie beyond the bytes read. Cutting 3 bytes makes the
// data loop of item 1 reach an fread of 0.
TEST_F(ValidateTest, TruncatedAndUnreadableFiles) {
  const std::string base = BuildBase();
  std::string out;
  EXPECT_EQ(CreateFrom("", &out), -1);
  ExpectError(out, "read update file failed\n");
  EXPECT_EQ(CreateFrom(base.substr(0, 35), &out), -1);
  ExpectError(out, "Updata packed err : file too short = 35\n");
  // A valid header whose lists lie beyond the 36 bytes there are.
  EXPECT_EQ(CreateFrom(base.substr(0, 36), &out), -1);
  ExpectError(out, "Updata packed err : file too short = 36\n");
  // Cut inside the second item's data: its digest cannot be read in full.
  EXPECT_EQ(CreateFrom(base.substr(0, base.size() - 3), &out), -1);
  ExpectError(out, "read file failed ret = 0(0)\n");
  EXPECT_EQ(CreateFromPath(dir_ / "missing.pkg", &out), -1);
  ExpectError(out, "open failed FileName = " + dir_ / "missing.pkg" + "\n");
  // Opening the directory succeeds, but reading it gives no bytes, which produces the same message
  // as the empty file.
  EXPECT_EQ(CreateFromPath(dir_.path(), &out), -1);
  ExpectError(out, "read update file failed\n");
  out = Output([&] { EXPECT_EQ(mgr_->CreateTaskFile(nullptr), -1); });
  // A null path prints only this line, with no error tag.
  EXPECT_EQ(out, "FileName = NULL\n");
  ExpectNothingInstalled();
}

// Only the first read of kUpdataReadBufSize bytes, 10240 here, is searched for the lists. Padding
// the file to 20000 bytes therefore does not let a table past that point through.
TEST_F(ValidateTest, ListsBeyondTheFirstReadAreRefusedWhateverTheFileLength) {
  PackageBytes p{BuildBase()};
  p.bytes.resize(20000, '\0');
  // A copy of the offsets table at 10236 ends 4 bytes past the first 10240.
  p.Put(10236, p.Item(0));
  p.Put(10240, p.Item(1));
  p.Put(32, 10236);
  std::string out;
  EXPECT_EQ(CreateFrom(p.bytes, &out), -1);
  ExpectError(out, "Updata packed err : file too short = 10240\n");
  // At 10232 the table ends exactly at 10240 and is accepted.
  p.Put(10232, p.Item(0));
  // Item 1's offset moves from 10240 to 10236, so the entries sit at 10232 and 10236, and 10232 +
  // 8 = 10240 is still within the read.
  p.Put(10236, p.Get(10240));
  p.Put(32, 10232);
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;
}

// A file task prints each board code it compares. The list built by BuildBase is 0x1111, 0x1234,
// 0x2222.
TEST_F(ValidateTest, BoardTypeScan) {
  const std::string base = BuildBase();
  std::string out;
  // Any board: no scan.
  EXPECT_GE(CreateFrom(base, &out), 0);
  EXPECT_EQ(out.find("boardtype"), std::string::npos);
  // The scan stops at the first equal code.
  mgr_->SetBoardType(0x1234);
  EXPECT_GE(CreateFrom(base, &out), 0);
  ExpectError(out, "[0]boardtype = 0x1111\n");
  ExpectError(out, "[1]boardtype = 0x1234\n");
  EXPECT_EQ(out.find("[2]boardtype"), std::string::npos);
  // The accepted run installed item 1, so its commands and target file are cleared before the
  // refused run checks that nothing was installed.
  TakeCommands();
  std::remove(Target().c_str());
  mgr_->SetBoardType(0x9999);
  EXPECT_EQ(CreateFrom(base, &out), -1);
  ExpectError(out, "[2]boardtype = 0x2222\n");
  ExpectError(out, "Updata package boardtype mismatch device [0x9999]\n");
  ExpectNothingInstalled();
}

TEST_F(ValidateTest, LimitsThatAreAccepted) {
  std::string error;
  PackageSpec spec;
  // Codes 1 to 256 with board type 256 make the scan match only the last entry, at the board
  // limit. Thirty-two items are the item limit.
  for (std::uint32_t b = 0; b < 256; ++b) spec.boards.push_back(b + 1);
  for (int i = 0; i < 32; ++i) spec.items.push_back(Item(3, dir_ / "image.bin"));
  ASSERT_EQ(Package_Build(spec, dir_ / "wide.pkg", &error), 0) << error;
  mgr_->SetBoardType(256);
  std::string out;
  EXPECT_GE(CreateFromPath(dir_ / "wide.pkg", &out), 0) << out;
  mgr_->SetBoardType(0);

  // A 512 MiB item that is not checked: its data is never read during validation.
  PackageBytes p{BuildBase()};
  p.Put(p.Item(0) + 16, 0x20000000);
  // Setting no-check lets the file be far shorter than the length it declares.
  p.Put(p.Item(0) + 24, 1);
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;

  // Path length equal to the length: a file of zero bytes.
  p = PackageBytes{BuildBase()};
  const std::uint32_t item1 = p.Item(1);
  const std::uint32_t pathLen = p.Get(item1 + 44);
  // With the length equal to the path length, the item carries only its path and no content.
  // No-check is set because the recorded digest no longer fits.
  p.Put(item1 + 16, pathLen);
  p.Put(item1 + 24, 1);
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;
  EXPECT_EQ(ReadFile(Target()), "");
}

// An item is digested only when uNoCheck is 0 and uLength is not 0, so a wrong byte or a wrong
// digest passes in these two cases.
TEST_F(ValidateTest, UncheckedOrEmptyItemsAreNotDigested) {
  PackageBytes p{BuildBase()};
  p.bytes[p.Item(0) + 56] ^= 1;
  p.Put(p.Item(0) + 24, 1);  // uNoCheck
  std::string out;
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;
  p = PackageBytes{BuildBase()};
  p.bytes[p.Item(0) + 28] ^= 1;  // wrong digest, but no data
  p.Put(p.Item(0) + 16, 0);
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;
}

// Both table entries name item 1, which is then validated, logged and installed twice. The debug
// lines show the same offset as [0/2] and [1/2], and the commands hold two sync runs.
TEST_F(ValidateTest, DuplicateOffsetsAreValidatedAndInstalledTwice) {
  PackageBytes p{BuildBase()};
  p.Put(48, p.Item(1));
  std::string out;
  EXPECT_GE(CreateFrom(p.bytes, &out), 0) << out;
  const std::string line = "offset = 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", p.Item(1));
    return std::string(hex);
  }() + "\n";
  EXPECT_NE(out.find("[0/2] " + line), std::string::npos) << out;
  EXPECT_NE(out.find("[1/2] " + line), std::string::npos) << out;
  int syncs = 0;
  for (const std::string &c : TakeCommands()) syncs += c == "sync";
  EXPECT_EQ(syncs, 2);
}

// Memory messages have no line end, because the memory wording's nl is empty. The probe's
// CreateTask(nullptr) message starts with its tag, so each expected text ends in "[". The length
// message uses two spaces where the file message has a tab, while the path message keeps the tab.
TEST_F(ValidateTest, MemoryPackageMessages) {
  const std::string base = BuildBase();
  struct Case {
    const char *what;
    std::function<void(PackageBytes &)> apply;
    std::string message;
  };
  const std::vector<Case> table = {
      {"magic", [](PackageBytes &p) { p.Put(0, 7); }, "Updata packed err : magic = 0x7["},
      {"count", [](PackageBytes &p) { p.Put(28, 33); }, "Updata package num err : num = 33["},
      {"mark", [](PackageBytes &p) { p.Put(4, 0); }, "Updata package type mark err : mark = 0x0["},
      {"boards", [](PackageBytes &p) { p.Put(20, 0); }, "Updata package boardnum  err : num = 0["},
      {"item magic", [](PackageBytes &p) { p.Put(p.Item(0), 1); }, "Updata package 0  invalid["},
      {"length", [](PackageBytes &p) { p.Put(p.Item(0) + 16, 0x20000001); },
       "Updata package len too long 536870913  invalid["},
      {"path", [](PackageBytes &p) { p.Put(p.Item(1) + 44, 1000); },
       "Updata package file path len too long 1000\tinvalid["},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.what);
    PackageBytes p{base};
    c.apply(p);
    // Each refusal is followed by a probe message, so the text's end can be seen.
    std::string out = Output([&] {
      EXPECT_EQ(mgr_->CreateTask(p.bytes.data()), -1);
      mgr_->CreateTask(nullptr);
    });
    ExpectError(out, c.message, "CreateTask");
    // The line giving the value found belongs only to file tasks.
    EXPECT_EQ(out.find("package magic err"), std::string::npos);
    ExpectNothingInstalled();
  }
  PackageBytes p{base};
  // Offset +60 lies inside item 0's data, which starts at +56.
  p.bytes[p.Item(0) + 60] ^= 1;
  unsigned char computed[16];
  Common_Md5_Calc(p.bytes.data() + p.Item(0) + 56, 100, computed, nullptr);
  std::string out = Output([&] { EXPECT_EQ(mgr_->CreateTask(p.bytes.data()), -1); });
  // Skipping past the first ']' drops the tag. A memory task prints only the computed digest
  // words, with no line end.
  EXPECT_EQ(out.substr(out.find(']') + 1),
            "Updata package [0]  check failed " + DigestWords(computed));
  mgr_->SetBoardType(0x9999);
  out = Output([&] { EXPECT_EQ(mgr_->CreateTask(base.data()), -1); });
  // In a memory task the board mismatch message names no code, and no board codes are printed
  // during the scan.
  EXPECT_EQ(out.substr(out.find(']') + 1), "Updata package boardtype mismatch device\n");
  out = Output([&] { EXPECT_EQ(mgr_->CreateTask(nullptr), -1); });
  EXPECT_EQ(out.substr(out.find(']') + 1), "Updata packed pbuff = NULL\n");
  ExpectNothingInstalled();
}

}  // namespace
