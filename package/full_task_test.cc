// A whole update through the real flash writers onto simulated MTD devices: images
// by number, by index and by partition name, a file, a real tar.gz archive and a
// flash-tool image, with the configuration removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/test_util.h"
#include "testenv/mtdsim/mtdsim.h"

namespace {

using namespace pkgtest;

// Each seed gives the same bytes on every run, so a failure repeats exactly. Each byte is the low
// 8 bits of one 32-bit draw, and the four images use different seeds, so an image landing on the
// wrong device shows up.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char &c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// The count is clamped to the device size. A request longer than the device yields the whole
// device instead of reading past its end.
std::string Prefix(const std::vector<std::uint8_t> &data, std::size_t n) {
  return std::string(data.begin(),
                     data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
}

class FullTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    env_ = ScratchEnvironment(dir_.path());  // the real flash writers
    Updata_SetEnvironment(env_);
    TakeCommands();
    // This code is listed in the boards of both tests' packages, so each package is accepted for
    // this device.
    mgr_->SetBoardType(0x3516);
    // The device numbers match the items: the kernel item names mtd index 3 and the rootfs item
    // names the partition "rootfs". Marking block 1 of device 5 bad forces the NAND writer to skip
    // it. The 0x5A fill on device 0 lets a test see whether anything was erased or written there.
    sim_.AddDevice(0, {"boot", mtdsim::kNor, 256 * 1024, 64 * 1024, 1, 0});
    sim_.AddDevice(3, {"kernel", mtdsim::kNand, 512 * 1024, 16 * 1024, 2048, 64});
    sim_.AddDevice(5, {"rootfs", mtdsim::kNand, 512 * 1024, 16 * 1024, 2048, 64});
    sim_.Fill(0, 0x5A);  // the firmware that was there
    sim_.MarkBad(5, 1);
    // TearDown writes path_ back into PATH.
    path_ = PutFlashToolOnPath(dir_);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    // Clearing the environment keeps later tests in the process off this test's scratch directory.
    Updata_SetEnvironment(UpdataEnvironment{});
  }

  TempDir dir_;
  mtdsim::Simulator sim_;
  std::string path_;
  UpdataEnvironment env_;
  UpdataSvrMgr *mgr_ = nullptr;
};

TEST_F(FullTaskTest, EveryItemTypeIsInstalledAndProgressIsReportedUntilDone) {
  // The 70001-byte kernel ends in a partial 2048-byte page. The 50000-byte rootfs needs four 16
  // KiB blocks (3 × 16384 = 49152 is short), so with block 1 bad it must land in blocks 0, 2, 3
  // and 4.
  const std::string boot = RandomBytes(100000, 1), kernel = RandomBytes(70001, 2),
                    rootfs = RandomBytes(50000, 3), tool = RandomBytes(9000, 4);
  WriteFile(dir_ / "boot.img", boot);
  WriteFile(dir_ / "kernel.img", kernel);
  WriteFile(dir_ / "rootfs.img", rootfs);
  WriteFile(dir_ / "tool.img", tool);
  WriteFile(dir_ / "logo.bmp", "BM logo");
  WriteFile(dir_ / "cfgfiles/network.cfg", "ip=1");
  ASSERT_EQ(
      std::system(("mkdir -p '" + dir_ / "tree/opt" + "' && echo app > '" + dir_ / "tree/opt/app" +
                   "' && tar -czf '" + dir_ / "app.tar.gz" + "' -C '" + dir_ / "tree" + "' opt")
                      .c_str()),
      0);
  PackageSpec spec;
  spec.boards = {0x1000, 0x3516};
  spec.clearConfig = true;
  // The kernel item carries mtd index 3, the rootfs item the partition name "rootfs", and the logo
  // item the path it is installed to.
  spec.items = {Item(1, dir_ / "boot.img"),
                Item(21, dir_ / "kernel.img", "", "", 3),
                Item(20, dir_ / "rootfs.img", "", "rootfs"),
                Item(8, dir_ / "logo.bmp", dir_ / "logo-installed.bmp"),
                Item(9, dir_ / "app.tar.gz"),
                Item(22, dir_ / "tool.img")};
  std::string error;
  ASSERT_EQ(Package_Build(spec, dir_ / "update.pkg", &error), 0) << error;

  int handle = mgr_->CreateTaskFile((dir_ / "update.pkg").c_str());
  ASSERT_GE(handle, 0);
  // The loop runs while the state is 2 or 1. While it is 2, the percentage must stay within 0..99,
  // and only the final state 0 may report 100.
  int state = 2, percent = 0, polls = 0;
  while (state == 2 || state == 1) {
    ASSERT_EQ(mgr_->GetTaskStatus(handle, &state, &percent), 1);
    if (state == 2) {
      EXPECT_GE(percent, 0);
      EXPECT_LE(percent, 99);
      // The configuration goes only after the last item.
      EXPECT_TRUE(Exists(dir_ / "cfgfiles/network.cfg"));
    }
    // At 500 µs per poll, 120000 polls allow about a minute before the test gives up.
    ASSERT_LT(++polls, 120000) << "task did not end";
    usleep(500);
  }
  EXPECT_EQ(state, 0);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(mgr_->DestroyTask(handle), 1);

  EXPECT_EQ(Prefix(sim_.Data(0), boot.size()), boot);
  // Byte 100000 reads 0xFF rather than the 0x5A fill, so the writer erased past the end of the
  // image.
  EXPECT_EQ(sim_.Data(0)[boot.size()], 0xFF);  // the whole device was erased first
  EXPECT_EQ(Prefix(sim_.Data(3), kernel.size()), kernel);
  const auto written = sim_.ReadSkippingBad(5, rootfs.size());
  EXPECT_EQ(std::string(written.begin(), written.end()), rootfs);
  EXPECT_EQ(sim_.BadBlocks(5), std::vector<std::uint32_t>{1});
  // No simulated flash rule was broken, and every device the writers opened was closed again.
  EXPECT_TRUE(sim_.Violations().empty());
  EXPECT_EQ(sim_.OpenDescriptors(), 0);
  EXPECT_EQ(ReadFile(dir_ / "logo-installed.bmp"), "BM logo");
  EXPECT_EQ(ReadFile(dir_ / "unpack/opt/app"), "app\n");
  EXPECT_EQ(ReadFile(dir_ / "flashed.bin"), tool);
  EXPECT_FALSE(Exists(dir_ / "tarfileupdate.tar.gz"));
  EXPECT_FALSE(Exists(env_.szFlashToolFile));
  EXPECT_FALSE(Exists(dir_ / "cfgfiles/network.cfg"));
  const auto commands = TakeCommands();
  ASSERT_GE(commands.size(), 2u);
  // The configuration removal comes just before the final sync, after every item.
  EXPECT_EQ(commands[commands.size() - 2], "rm -rf " + env_.szCfgDir + "/*");
  EXPECT_EQ(commands.back(), "sync");
}

TEST_F(FullTaskTest, AFlashFailureFailsTheTaskAndKeepsTheConfiguration) {
  WriteFile(dir_ / "boot.img", RandomBytes(4096, 5));
  WriteFile(dir_ / "cfgfiles/network.cfg", "ip=1");
  // Device 0 refuses to open. The task must end at state -1 with 0 percent, keep the
  // configuration, and leave the first byte at its 0x5A fill, so nothing was erased.
  sim_.FailOpen(0);
  PackageSpec spec;
  spec.boards = {0x3516};
  spec.clearConfig = true;
  spec.items = {Item(1, dir_ / "boot.img")};
  ASSERT_EQ(Package_Build(spec, dir_ / "update.pkg", nullptr), 0);
  int handle = mgr_->CreateTaskFile((dir_ / "update.pkg").c_str());
  ASSERT_GE(handle, 0);
  int state = 0, percent = 0;
  WaitForTask(mgr_, handle, &state, &percent);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(mgr_->DestroyTask(handle), 1);
  EXPECT_TRUE(Exists(dir_ / "cfgfiles/network.cfg"));
  EXPECT_EQ(sim_.Data(0)[0], 0x5A);
}

}  // namespace
