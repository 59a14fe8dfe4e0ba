// The package tool as its users run it: what it builds, what it refuses, and what
// inspection says about good and damaged packages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/md5.h"
#include "package/package.h"

namespace {

// The exit status and the combined output of one run of the tool.
struct Result {
  int status;
  std::string out;
};

// Runs updatepkg with args (already shell words) and collects its output and status.
Result Tool(const std::string &args) {
  // 2>&1 joins the tool's error messages to the pipe, so out holds both streams.
  std::string command = std::string(UPDATEPKG) + " " + args + " 2>&1";
  FILE *p = popen(command.c_str(), "r");
  Result r{-1, ""};
  // If popen fails, status stays -1 and out empty, so every status check on the result fails.
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // A run ended by a signal reports -1, which no exit code of the tool equals.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class PkgToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which needs a writable array rather than a string
    // literal.
    char pattern[] = "/tmp/pkgtool.XXXXXX";
    dir_ = mkdtemp(pattern);
    Write("img", std::string(20000, 'x'));
    Write("logo", "logo");
  }
  // Removes the whole scratch directory, with whatever packages the test wrote there.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string &name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string P(const std::string &name) { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(PkgToolTest, BuildsTheLayoutTheDeviceReads) {
  // Two board codes, --clear-config and three items in order: type 21 for mtd 2, type 8 with a
  // path, and type 20 named kernel without checking.
  Result r =
      Tool("build -o " + P("p.pkg") + " -b 0x3516 -b 7 --clear-config -i type=21,src=" + P("img") +
           ",mtd=2 -i type=8,src=" + P("logo") + ",path=/usr/logo -i type=20,src=" + P("logo") +
           ",name=kernel,nocheck");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string bytes = Read("p.pkg");
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  UpdataPackageHeader h{};
  UpdataPackageHeader_Decode(b, &h);
  EXPECT_EQ(std::string(bytes, 0, 4), "FPUA");
  EXPECT_EQ(h.uClearCfg, 1u);
  EXPECT_EQ(h.uBoardNum, 2u);
  // Board codes are 4-byte little-endian values, so the second one, 7, sits 4 bytes past
  // uBoardTypeOffset.
  EXPECT_EQ(Updata_GetLe32(b + h.uBoardTypeOffset + 4), 7u);
  EXPECT_EQ(h.uPackageNum, 3u);
  struct Expect {
    std::uint32_t type, length, pathLen, mtdIndex, noCheck;
    std::string data;
  };
  // mtd=2 is stored as 3; the type 8 data is "/usr/logo" with its terminating zero (10 bytes) then
  // "logo", 14 in all; the type 20 data is "kernel" with no zero (6) then "logo", 10 in all.
  const Expect items[] = {{21, 20000, 0, 3, 0, std::string(20000, 'x')},
                          {8, 14, 10, 0, 0, std::string("/usr/logo\0logo", 14)},
                          {20, 10, 6, 0, 1, "kernellogo"}};
  // The items must lie back to back, the first straight after the table of three 4-byte offsets.
  std::uint32_t expectedOffset = h.uPackageOffsetsOffset + 4 * 3;
  for (std::uint32_t j = 0; j < 3; ++j) {
    const std::uint32_t at = Updata_GetLe32(b + h.uPackageOffsetsOffset + 4 * j);
    EXPECT_EQ(at, expectedOffset);
    UpdataItemHeader item{};
    UpdataItemHeader_Decode(b + at, &item);
    EXPECT_EQ(item.uMagicNumber, kUpdataItemMagic);
    EXPECT_EQ(item.UpdataType, items[j].type);
    EXPECT_EQ(item.uLength, items[j].length);
    EXPECT_EQ(item.uPathLen, items[j].pathLen);
    EXPECT_EQ(item.uMtdIndex, items[j].mtdIndex);
    EXPECT_EQ(item.uNoCheck, items[j].noCheck);
    // Each item header takes 56 bytes, and the item's data follows it directly.
    EXPECT_EQ(bytes.substr(at + 56, item.uLength), items[j].data);
    unsigned char digest[16];
    // The digest covers the item's whole data, the path or name prefix included.
    Common_Md5_Calc(items[j].data.data(), static_cast<int>(items[j].data.size()), digest, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(item.aMd5), 16),
              std::string(reinterpret_cast<char *>(digest), 16));
    expectedOffset = at + 56 + item.uLength;
  }
  // The file must end exactly where the last item's data ends, with no bytes after it.
  EXPECT_EQ(bytes.size(), expectedOffset);
  r = Tool("inspect " + P("p.pkg"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("board types (2): 0x3516 0x7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("path \"/usr/logo\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name \"kernel\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("package is valid"), std::string::npos) << r.out;
}

TEST_F(PkgToolTest, RefusesWhatTheDeviceCouldNotInstall) {
  const std::string out = " -o " + P("bad.pkg");
  const std::string img = P("img");
  const struct {
    std::string args, message;
  } table[] = {
      {"build" + out + " -i type=1,src=" + img, "1 to 256 board types"},
      {"build" + out + " -b 1", "1 to 32 items"},
      {"build" + out + " -b 1 --type-mark 0 -i type=1,src=" + img, "type mark must not be 0"},
      {"build" + out + " -b 1 -i type=8,src=" + img + ",path=relative", "absolute path"},
      {"build" + out + " -b 1 -i type=8,src=" + img + ",path=/" + std::string(300, 'a'),
       "absolute path"},
      {"build" + out + " -b 1 -i type=20,src=" + img, "needs a name"},
      {"build" + out + " -b 1 -i type=21,src=" + img + ",mtd=6", "devices 0 to 5"},
      {"build" + out + " -b 1 -i type=1,src=" + P("missing"), "missing: No such file"},
      {"build" + out + " -b 1 -i src=" + img, "has no type="},
      {"build" + out + " -b 1 -i type=1,colour=red", "bad item field \"colour=red\""},
      {"build" + out + " -b x1 -i type=1", "bad board type"},
  };
  for (const auto &c : table) {
    Result r = Tool(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(access(P("bad.pkg").c_str(), F_OK), 0) << "left a package behind: " << c.args;
  }
}

TEST_F(PkgToolTest, InspectionNamesWhatIsWrong) {
  // The reference package: one type 1 image and one type 8 file whose data begins with the path
  // "/usr/logo".
  ASSERT_EQ(Tool("build -o " + P("p.pkg") + " -b 1 -i type=1,src=" + P("img") +
                 " -i type=8,src=" + P("logo") + ",path=/usr/logo")
                .status,
            0);
  const std::string good = Read("p.pkg");
  // Reads item j's offset from the offset table that this package has at byte 40 of its header.
  auto item = [&](int j) {
    return Updata_GetLe32(reinterpret_cast<const unsigned char *>(good.data()) + 40 + 4 * j);
  };
  auto put = [](std::string &s, std::size_t at, std::uint32_t v) {
    Updata_PutLe32(reinterpret_cast<unsigned char *>(s.data()) + at, v);
  };
  // Each case breaks one field: 0 is the package magic, 20 the board count, 28 the item count,
  // item+16 the item length (0x20000001 is one byte over 512 MiB), item+44 the path length (15
  // against 14), and data byte 9 the path's terminating zero.
  const struct {
    std::function<void(std::string &)> damage;
    std::string message;
  } table[] = {
      {[&](std::string &s) { s[item(0) + 56 + 7] ^= 1; }, "error: item 0: digest mismatch"},
      {[&](std::string &s) { put(s, 0, 1); }, "error: bad package magic 0x00000001"},
      {[&](std::string &s) { put(s, 28, 40); }, "error: item count 40 not in 1..32"},
      {[&](std::string &s) { put(s, 20, 0); }, "error: board count 0 not in 1..256"},
      {[&](std::string &s) { put(s, 40, 0xFFFFFF00); },
       "error: item 0: header at 0xffffff00 runs past"},
      {[&](std::string &s) { put(s, item(1), 5); }, "error: item 1: bad item magic"},
      {[&](std::string &s) { put(s, item(1) + 16, 0x20000001); }, "exceeds 512 MiB"},
      {[&](std::string &s) { put(s, item(1) + 16, 1000); },
       "error: item 1: data runs past the end"},
      {[&](std::string &s) { put(s, item(1) + 44, 15); },
       "path length 15 exceeds the item length 14"},
      {[&](std::string &s) { s[item(1) + 56 + 9] = 'x'; }, "path is not terminated"},
      {[&](std::string &s) { s.resize(20); }, "file too short for a package header"},
  };
  for (const auto &c : table) {
    // Each damage goes onto a fresh copy of the good bytes, so every case carries exactly one
    // fault.
    std::string bytes = good;
    c.damage(bytes);
    Write("d.pkg", bytes);
    Result r = Tool("inspect " + P("d.pkg"));
    // Status 1 is inspection's verdict that the device would refuse the package.
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
  }
  // A package file that cannot be read also ends with status 1 and its own message.
  Result r = Tool("inspect " + P("missing.pkg"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot read a package file"), std::string::npos) << r.out;
}

}  // namespace
