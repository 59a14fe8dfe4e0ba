// The simulator must keep the flash rules the writers' tests rely on.
#include "testenv/mtdsim/mtdsim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <string>

#include "flash/flash.h"

namespace mtdsim_test {
namespace {

// Eight 4096-byte erase blocks of four 1024-byte pages, each page with 32 OOB bytes, so block 2
// starts at offset 8192.
mtdsim::Geometry SmallNand() { return {"nand", mtdsim::kNand, 8 * 4096, 4096, 1024, 32}; }
// A NOR page is one byte, so writes of any length at any offset are legal programs here.
mtdsim::Geometry SmallNor() { return {"nor", mtdsim::kNor, 4 * 4096, 4096, 1, 0}; }

TEST(MtdSim, ProgrammingOnlyClearsBitsAndEraseSetsThemAgain) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, SmallNor());
  const FlashDeviceOps &ops = Flash_DeviceOps();
  int fd = ops.pfnOpen("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  const unsigned char first[2] = {0xF0, 0x0F};
  const unsigned char second[2] = {0x0F, 0x0F};
  EXPECT_EQ(2, ops.pfnWrite(fd, first, 2));
  EXPECT_TRUE(sim.Violations().empty());
  EXPECT_EQ(0, ops.pfnLseek(fd, 0, SEEK_SET));
  EXPECT_EQ(2, ops.pfnWrite(fd, second, 2));
  // The first byte becomes 0xF0 AND 0x0F = 0x00; the second stays 0x0F, since programming 0x0F
  // over 0x0F sets no bits.
  EXPECT_EQ(1u, sim.Violations().size());  // 0xF0 -> 0x0F needs bits set
  EXPECT_EQ(0x00, sim.Data(0)[0]);
  EXPECT_EQ(0x0F, sim.Data(0)[1]);
  erase_info_user range{0, 4096};
  EXPECT_EQ(0, ops.pfnIoctl(fd, MEMERASE, &range));
  EXPECT_EQ(0xFF, sim.Data(0)[0]);
  EXPECT_EQ(0, ops.pfnClose(fd));
  EXPECT_EQ(0, sim.OpenDescriptors());
}

TEST(MtdSim, NandRefusesToEraseBadBlocksAndUnalignedWrites) {
  mtdsim::Simulator sim;
  sim.AddDevice(1, SmallNand());
  sim.MarkBad(1, 2);
  const FlashDeviceOps &ops = Flash_DeviceOps();
  int fd = ops.pfnOpen("/dev/mtd1", O_RDWR);
  ASSERT_GE(fd, 0);
  // 8292 lies inside block 2 (8192 to 12287), so the bad-block query goes by the block that holds
  // the offset, not by its start.
  loff_t where = 2 * 4096 + 100;
  EXPECT_EQ(1, ops.pfnIoctl(fd, MEMGETBADBLOCK, &where));
  erase_info_user range{2 * 4096, 4096};
  EXPECT_EQ(-1, ops.pfnIoctl(fd, MEMERASE, &range));
  unsigned char page[1024] = {};
  EXPECT_EQ(0, ops.pfnLseek(fd, 0, SEEK_SET));
  EXPECT_EQ(-1, ops.pfnWrite(fd, page, 100));
  // The two violations are the refused erase of bad block 2 and the 100-byte write, which is not a
  // whole 1024-byte page.
  EXPECT_EQ(2u, sim.Violations().size());
  ops.pfnClose(fd);
}

TEST(MtdSim, UnknownPathsNeverReachARealDevice) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, SmallNor());
  for (const char *path :
       {"/dev/mtd1", "/dev/mtd0ro", "/dev/mtdblock0", "/etc/passwd", "/dev/mtd00x"}) {
    EXPECT_EQ(-1, Flash_DeviceOps().pfnOpen(path, O_RDWR)) << path;
  }
  EXPECT_EQ(0, sim.OpenDescriptors());
}

TEST(MtdSim, PlatformPageRequestOnlyOnAPlatformKernel) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, SmallNand());
  int fd = Flash_DeviceOps().pfnOpen("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  MtdEWritePage record{0, 1024, 32, 0, 0};
  // AcceptPlatformWritePage was never called, so the simulator answers like a mainline kernel.
  EXPECT_EQ(-1, Flash_DeviceOps().pfnIoctl(fd, MEMEWRITEPAGE, &record));
  EXPECT_EQ(ENOTTY, errno);
  Flash_DeviceOps().pfnClose(fd);
}

TEST(MtdSim, ProcMtdListsTheDevices) {
  mtdsim::Simulator sim;
  sim.AddDevice(3, {"kernel", mtdsim::kNand, 0x100000, 0x20000, 2048, 64});
  // Size and erase size print as eight hex digits, so 0x100000 shows as 00100000.
  EXPECT_EQ("dev:    size   erasesize  name\nmtd3: 00100000 00020000 \"kernel\"\n", sim.ProcMtd());
  FILE *table = Flash_DeviceOps().pfnOpenMtdTable();
  ASSERT_NE(nullptr, table);
  char line[128];
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, table));
  EXPECT_STREQ("dev:    size   erasesize  name\n", line);
  std::fclose(table);
}

TEST(MtdSim, SeamIsRestoredWhenTheSimulatorEnds) {
  {
    mtdsim::Simulator sim;
    // While the simulator lives, the seam's open differs from the real one.
    EXPECT_NE(Flash_RealDeviceOps().pfnOpen, Flash_DeviceOps().pfnOpen);
  }
  EXPECT_EQ(Flash_RealDeviceOps().pfnOpen, Flash_DeviceOps().pfnOpen);
}

}  // namespace
}  // namespace mtdsim_test
