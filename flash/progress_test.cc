// The progress figures the package manager turns into its percentages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash.h"
#include "flash/test_util.h"
#include "testenv/mtdsim/mtdsim.h"

namespace flash_test {
namespace {

// One snapshot of the progress record, its fields in the order Load assigns them.
struct Record {
  int nand, step, erased, written, blocks, bytes;
};
// What GetProgress returns and what it leaves in step and percent.
struct Expect {
  int result, step, percent;
};
struct Case {
  const char *what;
  Record record;
  Expect expect;
};

void Load(const Record &r) {
  g_tFlashProgress.bNand = r.nand;
  g_tFlashProgress.iStep = r.step;
  g_tFlashProgress.iErasedBlocks = r.erased;
  g_tFlashProgress.iWrittenBytes = r.written;
  g_tFlashProgress.iBlocksToErase = r.blocks;
  g_tFlashProgress.iBytesToWrite = r.bytes;
}

TEST(FlashProgress, FiguresFromTheRecord) {
  // NAND rows map the written fraction b to bands: under 30 gives step 2 and b * 100 / 30 (15
  // gives 50), 30 to 99 gives step 3 and (b - 30) * 100 / 70 (45 gives 21), 100 gives step 4; an
  // empty NAND total counts as b = 0. The rows past 2 GiB hold only as unsigned counts: 0xC0000000
  // of 0xF0000000 is b = 80, so (80 - 30) * 100 / 70 = 71.
  const Case cases[] = {
      {"idle", {0, 0, 0, 0, 1, 1}, {0, 0, 100}},
      {"idle after a NAND write", {1, 0, 0, 6144, 1, 5000}, {0, 0, 100}},
      {"NOR opening", {0, 1, 0, 0, 1, 1}, {0, 1, 0}},
      {"NOR erasing block 10 of 40", {0, 2, 10, 0, 40, 1}, {0, 2, 25}},
      {"NOR erase of no blocks", {0, 2, 0, 0, 0, 1}, {-1, 2, -7}},
      {"NOR writing half", {0, 3, 40, 1500000, 40, 3000000}, {0, 3, 50}},
      {"NOR writing, nothing to write", {0, 3, 40, 0, 40, 0}, {-1, 3, -7}},
      {"NOR last chunk padded past the size", {0, 3, 40, 3000100, 40, 3000000}, {0, 3, 100}},
      {"NOR finished", {0, 4, 40, 3000000, 40, 3000000}, {0, 4, 0}},
      {"NAND with 45 percent written", {1, 3, 0, 45, 0, 100}, {0, 3, 21}},
      {"NAND with 15 percent written", {1, 2, 0, 15, 0, 100}, {0, 2, 50}},
      {"NAND with 29 percent written", {1, 3, 0, 29, 0, 100}, {0, 2, 96}},
      {"NAND with 30 percent written", {1, 3, 0, 30, 0, 100}, {0, 3, 0}},
      {"NAND with all written", {1, 3, 0, 100, 0, 100}, {0, 4, 0}},
      {"NAND page writer, nothing to write", {1, 1, 0, 0, 0, 0}, {0, 2, 0}},
      {"NAND, counts past 2 GiB",
       {1, 3, 0, static_cast<int>(0xC0000000u), 0, static_cast<int>(0xF0000000u)},
       {0, 3, 71}},
      {"NOR, counts past 2 GiB",
       {0, 2, static_cast<int>(0x90000000u), 0, static_cast<int>(0xA0000000u), 1},
       {0, 2, 90}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.record);
    // The -7 sentinel shows what a failing call leaves unwritten: it stores the step but returns
    // before the percent.
    int step = -7;
    int percent = -7;
    Output out = Capture(
        [&] { EXPECT_EQ(c.expect.result, Zelt_update_Flash_GetProgress(&step, &percent)); });
    EXPECT_EQ(c.expect.step, step);
    EXPECT_EQ(c.expect.percent, percent);
    // Every refusal prints its reason to standard output.
    if (c.expect.result < 0) {
      EXPECT_FALSE(out.out.empty());
    }
  }
  // The record is set to idle first, so only the null pointer decides the result.
  Load({0, 0, 0, 0, 1, 1});
  int step = 0;
  EXPECT_EQ(-1, Zelt_update_Flash_GetProgress(&step, nullptr));
  EXPECT_EQ(-1, Zelt_update_Flash_GetProgress(nullptr, &step));
}

TEST(FlashProgress, ErrorMessagesNameTheMissingCount) {
  Load({0, 2, 0, 0, 0, 1});
  int step, percent;
  EXPECT_EQ("Erase err : blocks is null",
            Capture([&] { Zelt_update_Flash_GetProgress(&step, &percent); }).out);
  Load({0, 3, 0, 0, 1, 0});
  EXPECT_EQ("Write err : totalsize is null",
            Capture([&] { Zelt_update_Flash_GetProgress(&step, &percent); }).out);
  // The record is process-wide, so the test leaves it idle for whatever runs next.
  Load({0, 0, 0, 0, 1, 1});
}

// Readings taken while real writes run, as the package manager takes them.
TEST(FlashProgress, ReadingsDuringAWriteMoveForward) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, Nor(4 * kMiB));
  sim.AddDevice(1, Nand(64, 64));  // 8 MiB
  struct Reading {
    int step, percent;
  };
  std::vector<Reading> readings;
  // Each pause the simulator sees during a write takes a reading through GetProgress, so the
  // readings follow the write as it runs.
  sim.OnPause([&] {
    Reading r{};
    ASSERT_EQ(0, Zelt_update_Flash_GetProgress(&r.step, &r.percent));
    readings.push_back(r);
  });

  ASSERT_EQ(0, Zelt_update_Flash_WriteMtd(0, Image(3000000).data(), 3000000, 0, 0));
  ASSERT_FALSE(readings.empty());
  // The NOR write is read first while erasing and last while writing, and its readings never go
  // backwards in step or percent.
  EXPECT_EQ(2, readings.front().step);
  EXPECT_EQ(3, readings.back().step);
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const Reading &a = readings[i - 1], &b = readings[i];
    EXPECT_TRUE(a.step < b.step || (a.step == b.step && a.percent <= b.percent))
        << a.step << "/" << a.percent << " then " << b.step << "/" << b.percent;
  }

  readings.clear();
  const auto image = Image(6 * kMiB);
  // Readings of the NAND write must stay within the written-fraction bands, steps 2 to 4, move
  // forward, and pass through band 3.
  ASSERT_EQ(0, Zelt_update_Flash_WriteMtd(1, image.data(), static_cast<int>(image.size()), 0, 0));
  bool sawBand3 = false;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    EXPECT_GE(readings[i].step, 2);
    EXPECT_LE(readings[i].step, 4);
    sawBand3 = sawBand3 || readings[i].step == 3;
    if (i > 0) {
      EXPECT_TRUE(readings[i - 1].step < readings[i].step ||
                  (readings[i - 1].step == readings[i].step &&
                   readings[i - 1].percent <= readings[i].percent));
    }
  }
  EXPECT_TRUE(sawBand3);
  int step, percent;
  // Once the write has returned, the record reads idle at 100 percent.
  ASSERT_EQ(0, Zelt_update_Flash_GetProgress(&step, &percent));
  EXPECT_EQ(0, step);
  EXPECT_EQ(100, percent);
}

}  // namespace
}  // namespace flash_test
