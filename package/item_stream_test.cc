// The checking stream the worker installs file-task items from, and what a package
// changed between validation and installation leaves behind: the worker reads each
// item again for the install, and only the bytes it digests on the way may be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/md5.h"
#include "package/internal.h"
#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;
using updata_detail::ItemStream;

std::string Md5Of(const std::string &data) {
  unsigned char digest[16];
  Common_Md5_Calc(data.data(), static_cast<int>(data.size()), digest, nullptr);
  return std::string(reinterpret_cast<const char *>(digest), 16);
}
const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

class ItemStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    data_.resize(3000);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7);
    WriteFile(dir_ / "pkg", "HEAD" + data_ + "TAIL");
    package_ = std::fopen((dir_ / "pkg").c_str(), "rb");
    ASSERT_NE(package_, nullptr);
    ASSERT_EQ(std::fseek(package_, 4, SEEK_SET), 0);
  }
  void TearDown() override { std::fclose(package_); }
  // Overwrites the package at offset behind the stream's back.
  void Change(long offset, const std::string &bytes) {
    FILE *f = std::fopen((dir_ / "pkg").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  TempDir dir_;
  std::string data_;
  FILE *package_ = nullptr;
};

TEST_F(ItemStreamTest, HandsOutTheItemOnlyAndVerifiesItsDigest) {
  ItemStream stream;
  FILE *s = stream.Open(package_, data_.size(), 0, 0);
  ASSERT_NE(s, nullptr);
  std::string got(data_.size() + 10, '\0');
  EXPECT_EQ(std::fread(got.data(), 1, got.size(), s), data_.size());  // not the "TAIL"
  got.resize(data_.size());
  EXPECT_EQ(got, data_);
  EXPECT_TRUE(stream.Verified(Bytes(Md5Of(data_))));
}

TEST_F(ItemStreamTest, AnItemNotReadToItsEndOrWithAnotherDigestIsNotVerified) {
  const std::string wrong = Md5Of("other");
  for (bool readAll : {false, true}) {
    ASSERT_EQ(std::fseek(package_, 4, SEEK_SET), 0);
    ItemStream stream;
    FILE *s = stream.Open(package_, data_.size(), 0, 0);
    ASSERT_NE(s, nullptr);
    std::string got(readAll ? data_.size() : 100, '\0');
    ASSERT_EQ(std::fread(got.data(), 1, got.size(), s), got.size());
    EXPECT_FALSE(stream.Verified(Bytes(readAll ? wrong : Md5Of(data_)))) << readAll;
  }
}

TEST_F(ItemStreamTest, GoingBackGivesTheBytesFirstHandedOutNotTheFileAsItIsNow) {
  ItemStream stream;
  FILE *s = stream.Open(package_, data_.size(), 1024, 0);
  ASSERT_NE(s, nullptr);
  std::string first(2000, '\0');
  ASSERT_EQ(std::fread(first.data(), 1, first.size(), s), first.size());
  Change(4 + 1500, std::string(100, 'X'));  // inside what was already read
  ASSERT_EQ(fseeko(s, -600, SEEK_CUR), 0);
  std::string again(600, '\0');
  ASSERT_EQ(std::fread(again.data(), 1, again.size(), s), again.size());
  EXPECT_EQ(again, data_.substr(1400, 600));
  std::string rest(1000, '\0');
  ASSERT_EQ(std::fread(rest.data(), 1, rest.size(), s), rest.size());
  EXPECT_TRUE(stream.Verified(Bytes(Md5Of(data_))));
}

TEST_F(ItemStreamTest, SeeksOutsideWhatIsHeldFail) {
  ItemStream stream;
  FILE *s = stream.Open(package_, data_.size(), 1024, 0);
  ASSERT_NE(s, nullptr);
  std::string first(2000, '\0');
  ASSERT_EQ(std::fread(first.data(), 1, first.size(), s), first.size());
  EXPECT_NE(fseeko(s, -1025, SEEK_CUR), 0);  // beyond the window
  EXPECT_NE(fseeko(s, 10, SEEK_CUR), 0);     // ahead of what was digested
  EXPECT_EQ(fseeko(s, -1024, SEEK_CUR), 0);
}

// As the worker opens it: the package is taken a buffer at a time, ahead of the writer,
// and a writer going back still gets the bytes first handed out.
TEST_F(ItemStreamTest, ABufferedStreamReadsAheadAndStillGoesBackToTheFirstBytes) {
  ItemStream stream;
  FILE *s = stream.Open(package_, data_.size(), 1024 + 512, 512);
  ASSERT_NE(s, nullptr);
  std::string page(256, '\0');
  std::string first;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(std::fread(page.data(), 1, page.size(), s), page.size());
    first += page;
  }
  EXPECT_EQ(first, data_.substr(0, first.size()));
  EXPECT_EQ(std::ftell(package_), 4 + 2048);  // four buffers taken, not 1792 single bytes
  Change(4 + 1500, std::string(100, 'X'));    // inside what was already read
  ASSERT_EQ(fseeko(s, -600, SEEK_CUR), 0);
  std::string again(600, '\0');
  ASSERT_EQ(std::fread(again.data(), 1, again.size(), s), again.size());
  EXPECT_EQ(again, data_.substr(first.size() - 600, 600));
  EXPECT_NE(fseeko(s, -1400, SEEK_CUR), 0);  // beyond the window behind the buffer
  std::string rest(data_.size() - first.size() + 10, '\0');
  ASSERT_EQ(std::fread(rest.data(), 1, rest.size(), s), data_.size() - first.size());
  rest.resize(data_.size() - first.size());
  EXPECT_EQ(rest, data_.substr(first.size()));
  EXPECT_TRUE(stream.Verified(Bytes(Md5Of(data_))));
}

// Installation of a package whose second item changes while the first is written: the
// stand-in flash writer of the first item rewrites the file, so the second item is
// read for installation after the change, whatever the timing.
class ChangedPackageTest : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    env_ = UseStubbedEnvironment(dir_.path());
    mgr_->SetBoardType(0);
    path_ = PutFlashToolOnPath(dir_);
    // The first image is larger than a stream buffer, so nothing of the second item
    // is held in memory from before the change.
    WriteFile(dir_ / "first.bin", std::string(100000, 'f'));
    WriteFile(dir_ / "second.bin", std::string(20000, 's'));
    ASSERT_EQ(
        std::system(("mkdir -p '" + dir_ / "tree/app" + "' && head -c 20000 /dev/urandom > '" +
                     dir_ / "tree/app/blob" + "' && tar -czf '" + dir_ / "app.tar.gz" + "' -C '" +
                     dir_ / "tree" + "' app")
                        .c_str()),
        0);
  }
  void TearDown() override {
    ResetFlash();
    ::setenv("PATH", path_.c_str(), 1);
  }

  // Builds the package of first.bin to mtd0 and second, then runs it while change
  // rewrites the package file once the first image's write has begun.
  int Run(const PackageItemSpec &second, const std::function<void(PackageBytes &)> &change,
          std::string *out) {
    PackageSpec spec;
    spec.boards = {1};
    spec.items = {Item(1, dir_ / "first.bin"), second};
    const std::string pkg = dir_ / "changed.pkg";
    std::string error;
    EXPECT_EQ(Package_Build(spec, pkg, &error), 0) << error;
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(Flash().lock);
      Flash().onWrite = [&] {
        if (changed) return;
        changed = true;
        PackageBytes p{ReadFile(pkg)};
        change(p);
        WriteFile(pkg, p.bytes);
      };
    }
    int state = 99, percent = 0;
    *out = Output([&] {
      int h = mgr_->CreateTaskFile(pkg.c_str());
      EXPECT_GE(h, 0);
      if (h < 0) return;
      WaitForTask(mgr_, h, &state, &percent);
      EXPECT_EQ(mgr_->DestroyTask(h), 1);
    });
    return state;
  }
  // Flips the last data byte of item j.
  static std::function<void(PackageBytes &)> FlipLastByte(std::uint32_t j) {
    return [j](PackageBytes &p) {
      const std::size_t at = p.Item(j) + kUpdataItemHeaderSize + p.Get(p.Item(j) + 16) - 1;
      p.bytes[at] = static_cast<char>(p.bytes[at] ^ 0x20);
    };
  }

  TempDir dir_;
  std::string path_;
  UpdataEnvironment env_;
  UpdataSvrMgr *mgr_ = nullptr;
};

TEST_F(ChangedPackageTest, AChangedImageFailsTheTaskOnceItIsWritten) {
  for (std::uint32_t type : {1u, 20u}) {
    SCOPED_TRACE(type);
    std::string out;
    EXPECT_EQ(Run(Item(type, dir_ / "second.bin", "", "kernel"), FlipLastByte(1), &out), -1);
    EXPECT_NE(out.find("]package [1] check failed while installing"), std::string::npos) << out;
    // Flash cannot be taken back: the image was written, and the failed task says so.
    EXPECT_EQ(TakeFlashCalls().size(), 2u);
  }
}

TEST_F(ChangedPackageTest, AChangedFileLeavesTheOldFileInPlace) {
  WriteFile(dir_ / "logo.bmp", "old logo");
  std::string out;
  EXPECT_EQ(Run(Item(8, dir_ / "second.bin", dir_ / "logo.bmp"), FlipLastByte(1), &out), -1);
  EXPECT_NE(out.find("]package [1] check failed while installing"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dir_ / "logo.bmp"), "old logo");
  EXPECT_FALSE(Exists(dir_ / "logo.bmp.part"));
}

TEST_F(ChangedPackageTest, AChangedArchiveIsNotUnpacked) {
  std::string out;
  EXPECT_EQ(Run(Item(9, dir_ / "app.tar.gz"), FlipLastByte(1), &out), -1);
  EXPECT_NE(out.find("]package [1] check failed while installing"), std::string::npos) << out;
  EXPECT_FALSE(Exists(dir_ / "unpack/app"));
  EXPECT_FALSE(Exists(dir_ / "tarfileupdate.tar.gz"));
  for (const std::string &command : TakeCommands())
    EXPECT_EQ(command.find("tar -x"), std::string::npos) << command;
}

TEST_F(ChangedPackageTest, AChangedFlashToolImageIsNotHandedToTheTool) {
  std::string out;
  EXPECT_EQ(Run(Item(22, dir_ / "second.bin"), FlipLastByte(1), &out), -1);
  EXPECT_NE(out.find("]package [1] check failed while installing"), std::string::npos) << out;
  EXPECT_FALSE(Exists(dir_ / "flashed.bin"));
  EXPECT_FALSE(Exists(env_.szFlashToolFile));
}

TEST_F(ChangedPackageTest, AChangedItemHeaderFailsTheTaskBeforeTheItem) {
  // Declared unchecked after validation, with other data: nothing of it is installed.
  std::string out;
  auto change = [](PackageBytes &p) {
    p.Put(p.Item(1) + 24, 1);
    FlipLastByte(1)(p);
  };
  EXPECT_EQ(Run(Item(8, dir_ / "second.bin", dir_ / "new.bin"), change, &out), -1);
  EXPECT_NE(out.find("]package [1] changed since validation"), std::string::npos) << out;
  EXPECT_FALSE(Exists(dir_ / "new.bin"));
}

TEST_F(ChangedPackageTest, AnUnchangedPackageInstallsAsBefore) {
  WriteFile(dir_ / "logo.bmp", "old logo");
  ::chmod((dir_ / "logo.bmp").c_str(), 0640);
  std::string out;
  EXPECT_EQ(Run(
                Item(8, dir_ / "second.bin", dir_ / "logo.bmp"), [](PackageBytes &) {}, &out),
            0);
  EXPECT_EQ(ReadFile(dir_ / "logo.bmp"), std::string(20000, 's'));
  EXPECT_FALSE(Exists(dir_ / "logo.bmp.part"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logo.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode is kept
}

TEST_F(ChangedPackageTest, AFileReachedThroughALinkIsReplacedAndTheLinkKept) {
  WriteFile(dir_ / "real.bmp", "old logo");
  ASSERT_EQ(::symlink((dir_ / "real.bmp").c_str(), (dir_ / "link.bmp").c_str()), 0);
  std::string out;
  EXPECT_EQ(Run(
                Item(8, dir_ / "second.bin", dir_ / "link.bmp"), [](PackageBytes &) {}, &out),
            0);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "link.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "real.bmp"), std::string(20000, 's'));
}

}  // namespace
