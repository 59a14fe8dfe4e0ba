// Finding devices by partition name in the MTD table.
#include <gtest/gtest.h>

#include <string>

#include "flash/flash.h"
#include "flash/test_util.h"
#include "testenv/mtdsim/mtdsim.h"

namespace flash_test {
namespace {

// The head line and the mtdx, indented and mtd12 entries test which lines count as devices. The
// kernel_bak entry comes before kernel so that an exact match must beat an earlier partial one.
constexpr char kTable[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00010000 \"boot\"\n"
    "mtd1: 00100000 00010000 \"kernel_bak\"\n"
    "mtd2: 00100000 00010000 \"kernel\"\n"
    "mtd3: 00200000 00010000 \"rootfs\"\n"
    "mtdx: 00100000 00010000 \"strange\"\n"
    "mtd12: 00100000 00010000 \"far\"\n"
    "  mtd4: 00100000 00010000 \"indented\"\n";

TEST(FlashLookup, PartitionNamesToDeviceNumbers) {
  mtdsim::Simulator sim;
  sim.SetProcMtd(kTable);
  struct Case {
    const char *name;
    int mtd;
  } cases[] = {
      {"boot", 0},       {"kernel", 2},     // the exact name wins over the earlier "kernel_bak"
      {"kernel_bak", 1}, {"fs", 3},         // no exact name: the first line containing it
      {"rootfs", 3},     {"strange", -1},   // not "mtd" and a number
      {"far", 12},       {"indented", -1},  // the line must begin with "mtd"
      {"size", -1},                         // the head line
      {"missing", -1},   {"", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.mtd, Flash_FindMtdByName(c.name)) << c.name;
  EXPECT_EQ(-1, Flash_FindMtdByName(nullptr));
}

TEST(FlashLookup, OddTables) {
  mtdsim::Simulator sim;
  struct Case {
    std::string table;
    const char *name;
    int mtd;
  } cases[] = {
      {"", "boot", -1},
      {"mtd99999999999999: 0 0 \"big\"\n", "big", -1},
      {"mtd1: 0 0 \"a\"", "a", 1},  // no line end
      {std::string(5000, 'x') + " long\nmtd2: 0 0 \"long\"\n", "long", 2},
      {"mtd1: 0 0 \"a\"\r\nmtd2: 0 0 \"b\"\r\n", "b", 2},
  };
  for (const Case &c : cases) {
    sim.SetProcMtd(c.table);
    EXPECT_EQ(c.mtd, Flash_FindMtdByName(c.name)) << c.name;
  }
}

TEST(FlashLookup, ByNameWritersWriteOnlyTheNamedDevice) {
  mtdsim::Simulator sim;
  sim.AddDevice(1, {"kernel_bak", mtdsim::kNor, kMiB, 64 * kKiB, 1, 0});
  sim.AddDevice(2, {"kernel", mtdsim::kNor, kMiB, 64 * kKiB, 1, 0});
  sim.Fill(1, 0x5A);
  const auto image = Image(70000);
  // "kernel" must resolve to device 2 and leave device 1, named kernel_bak, untouched.
  ASSERT_EQ(0, Zelt_update_Flash_WriteMtdByName("kernel", image.data(),
                                                static_cast<int>(image.size()), 0, 0));
  EXPECT_EQ(image, Slice(sim.Data(2), 0, image.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0x5A), sim.Data(1));

  File file = StreamOf(image);
  sim.Fill(2, 0x5A);
  ASSERT_EQ(0, Zelt_update_Flash_WriteFileMtdByName("kernel_bak", file.get(),
                                                    static_cast<unsigned>(image.size()), 0, 0));
  EXPECT_EQ(image, Slice(sim.Data(1), 0, image.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0x5A), sim.Data(2));

  Output out = Capture(
      [&] { EXPECT_EQ(-1, Zelt_update_Flash_WriteMtdByName("nothere", image.data(), 10, 0, 0)); });
  // An unknown name gives -1, which the device-number check refuses and prints as -1.
  EXPECT_NE(std::string::npos, out.out.find("Param err : iMtdBlockNum = -1\n"));
  EXPECT_EQ(-1, Zelt_update_Flash_WriteMtdByName(nullptr, image.data(), 10, 0, 0));
  EXPECT_EQ(-1, Zelt_update_Flash_WriteFileMtdByName(nullptr, file.get(), 10, 0, 0));
  EXPECT_TRUE(sim.Violations().empty());
}

}  // namespace
}  // namespace flash_test
