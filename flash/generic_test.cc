// The generic writers on simulated NOR and NAND devices: what reaches the flash,
// what is refused, and that every way out leaves the writer idle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "flash/test_util.h"
#include "testenv/mtdsim/mtdsim.h"

namespace flash_test {
namespace {

using mtdsim::Op;

// Runs one write in the form under test: the in-memory form gets the buffer and its size as int,
// and the stream form gets a stream built from the same bytes with the size as unsigned. Start and
// erase default to 0, so one helper drives both writers with the same arguments.
int Write(const Form &form, unsigned mtd, const std::vector<std::uint8_t> &image,
          unsigned start = 0, unsigned erase = 0) {
  if (!form.stream) {
    return Zelt_update_Flash_WriteMtd(mtd, image.data(), static_cast<int>(image.size()), start,
                                      erase);
  }
  // The File must outlive the call because the writer reads from it while writing, so it is held
  // until the call returns.
  File file = StreamOf(image);
  return Zelt_update_Flash_WriteFileMtd(mtd, file.get(), static_cast<unsigned>(image.size()), start,
                                        erase);
}

// Each test gets a fresh Simulator as a fixture member, so devices, faults and the log never leak
// from one test to the next.
class GenericWriter : public testing::TestWithParam<Form> {
 protected:
  mtdsim::Simulator sim;
};

// Every TEST_P below runs once for each entry of kForms, named by FormName, so in-memory and
// stream writers face the same checks.
INSTANTIATE_TEST_SUITE_P(Forms, GenericWriter, testing::ValuesIn(kForms), FormName);

TEST_P(GenericWriter, NorImageGoesOutInWholeMegabyteChunks) {
  sim.AddDevice(2, Nor());
  sim.Fill(2, 0x5A);  // the old firmware
  const auto image = Image(3000000);
  ASSERT_EQ(0, Write(GetParam(), 2, image));

  std::vector<std::uint64_t> chunks;
  for (const auto &op : OpsOf(sim, Op::kWrite)) chunks.push_back(op.length);
  // The 3000000-byte image splits as 1048576 + 1048576 + 902848, so the last write carries only
  // the remainder.
  EXPECT_EQ((std::vector<std::uint64_t>{1048576, 1048576, 902848}), chunks);
  const auto data = sim.Data(2);
  EXPECT_EQ(image, Slice(data, 0, image.size()));
  // With erase 0 the whole device is erased, so every byte past the image must read 0xFF and none
  // of the old 0x5A may remain.
  EXPECT_EQ(std::vector<std::uint8_t>(data.size() - image.size(), 0xFF),
            Slice(data, image.size(), data.size() - image.size()));
  EXPECT_EQ(64u, OpsOf(sim, Op::kErase).size());
  // The streamed front() is evaluated only when the expectation fails, so it is never called on an
  // empty list.
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
  ExpectIdle(sim);
}

TEST_P(GenericWriter, NandLastPageIsPaddedWithErasedBytes) {
  sim.AddDevice(1, Nand(4, 4));
  sim.Fill(1, 0x00);
  const auto image = Image(5000);
  ASSERT_EQ(0, Write(GetParam(), 1, image));

  const auto writes = OpsOf(sim, Op::kWrite);
  ASSERT_EQ(3u, writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // 5000 bytes round up to three 2048-byte pages, each written whole at 0, 2048 and 4096.
    EXPECT_EQ(i * 2048, writes[i].offset);
    EXPECT_EQ(2048u, writes[i].length);
  }
  const auto data = sim.Data(1);
  EXPECT_EQ(image, Slice(data, 0, 5000));
  // Three pages hold 6144 bytes; 6144 - 5000 = 1144 padding bytes, which must be 0xFF.
  EXPECT_EQ(std::vector<std::uint8_t>(1144, 0xFF), Slice(data, 5000, 1144));
  EXPECT_TRUE(sim.Violations().empty());
  ExpectIdle(sim);
}

TEST_P(GenericWriter, BadNandBlocksAreSkippedInEraseAndWrite) {
  sim.AddDevice(0, Nand(6, 4));  // 8 KiB blocks
  sim.Fill(0, 0x00);
  // Block 1 starts at 8192 (0x2000), the offset both log messages below name in hex.
  sim.MarkBad(0, 1);
  const auto image = Image(3 * 8192 + 100);
  Output out = Capture([&] { ASSERT_EQ(0, Write(GetParam(), 0, image)); });

  for (const auto &op : OpsOf(sim, Op::kErase)) EXPECT_NE(8192u, op.offset);
  EXPECT_NE(std::string::npos, out.err.find("Bad block at 2 block(s) from 2000 will be skipped\n"));
  // The two forms print this notice with different spacing, so each form is checked against its
  // own text.
  EXPECT_NE(std::string::npos,
            out.err.find(GetParam().stream ? "Bad block from 2000 will be skipped\n"
                                           : "Bad block  from 2000 will be skipped\n"));
  // The image is read back across the good blocks only, so it must appear whole with block 1
  // stepped over.
  EXPECT_EQ(image, sim.ReadSkippingBad(0, image.size()));
  // The bad block keeps its 0x00 fill, which shows it was neither erased nor written.
  EXPECT_EQ(std::vector<std::uint8_t>(8192, 0x00),
            Slice(sim.Data(0), 8192, 8192));  // never touched
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
  ExpectIdle(sim);
}

// A page that fails to program retires its block; the pages already written into
// that block go again from the next good block, so the image reads back whole.
TEST_P(GenericWriter, FailingNandWriteMarksTheBlockBadAndTheDataMovesOn) {
  const auto image = Image(4 * 8192);
  // Both rounds use the same simulator, each on its own device number, so the second round cannot
  // disturb the first device.
  for (unsigned mtd : {0u, 1u}) {
    const std::uint32_t failingPage = mtd == 0 ? 0 : 2;  // first and third page of block 1
    SCOPED_TRACE(failingPage);
    sim.AddDevice(static_cast<int>(mtd), Nand(8, 4));
    sim.Fill(static_cast<int>(mtd), 0x00);
    // Block 1 begins at 8192, so the failing page sits at 8192 for device 0 and at 8192 + 2 * 2048
    // = 12288 (0x3000) for device 1.
    const std::uint32_t failAt = 8192 + failingPage * 2048;
    sim.FailWrite(static_cast<int>(mtd), failAt);
    Output out = Capture([&] { ASSERT_EQ(0, Write(GetParam(), mtd, image)); });

    EXPECT_EQ(std::vector<std::uint32_t>{1}, sim.BadBlocks(static_cast<int>(mtd)));
    char marking[64];
    // The marking message prints the failing offset as eight hex digits, for example 00003000 in
    // the second round.
    std::snprintf(marking, sizeof marking, "Marking block at %08x bad\n", failAt);
    EXPECT_NE(std::string::npos, out.out.find(marking)) << out.out;
    EXPECT_NE(std::string::npos, out.out.find("While writing data to 0x")) << out.out;
    EXPECT_EQ(image, sim.ReadSkippingBad(static_cast<int>(mtd), image.size()));
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
    ExpectIdle(sim);
  }
}

TEST_P(GenericWriter, ShortNandWriteIsTreatedLikeAFailedOne) {
  sim.AddDevice(0, Nand(8, 4));
  const auto image = Image(3 * 8192);
  // The second page of block 1, at 8192 + 2048, returns a short count; the writer must retire
  // block 1 just as it does for an outright error.
  sim.ShortWrite(0, 8192 + 2048, 100);
  Output out = Capture([&] { ASSERT_EQ(0, Write(GetParam(), 0, image)); });
  EXPECT_NE(std::string::npos, out.out.find("Short write count returned while writing to x"))
      << out.out;
  EXPECT_EQ(std::vector<std::uint32_t>{1}, sim.BadBlocks(0));
  EXPECT_EQ(image, sim.ReadSkippingBad(0, image.size()));
  ExpectIdle(sim);
}

// A block that failed to program and cannot be marked would be read back as part
// of the image, so the write fails instead of reporting success.
TEST_P(GenericWriter, UnmarkableFailedBlockFailsTheWrite) {
  sim.AddDevice(0, Nand(8, 4));
  // The first page of block 1 fails, and marking it bad fails too.
  sim.FailWrite(0, 8192);
  sim.FailMarkBad(0);
  Output out = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(3 * 8192))); });
  // The output names the bad-block ioctl whose failure aborted the write.
  EXPECT_NE(std::string::npos, out.out.find("MEMSETBADBLOCK")) << out.out;
  ExpectIdle(sim);
}

TEST_P(GenericWriter, FailingNorWriteFailsTheWrite) {
  sim.AddDevice(0, Nor(2 * kMiB));
  // The failure lands 10 bytes into the second 1 MiB chunk, so the first chunk has already gone
  // out when the write fails.
  sim.FailWrite(0, 1048576 + 10);
  Output out = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(1500000))); });
  // The second chunk runs from 0x100000 to 1500000 = 0x16e360; only the in-memory form's message
  // starts with a ']'.
  const std::string expected = GetParam().stream
                                   ? "While writing data to 0x00100000-0x0016e360 on /dev/mtd0\n"
                                   : "]While writing data to 0x00100000-0x0016e360 on /dev/mtd0\n";
  EXPECT_NE(std::string::npos, out.out.find(expected)) << out.out;
  ExpectIdle(sim);
}

TEST_P(GenericWriter, ImageTooLargeIsRefusedBeforeAnythingIsErased) {
  struct Case {
    std::uint32_t size;
    unsigned start;
  };
  sim.AddDevice(0, Nor(1 * kMiB));
  sim.Fill(0, 0x5A);
  // Each image ends past 1 MiB: one byte too many at 0, a full MiB starting at 64 KiB, and 512 KiB
  // + 1 from 512 KiB. The message reports the size, not where the image would end.
  for (const Case c :
       {Case{kMiB + 1, 0}, Case{kMiB, 64 * kKiB}, Case{512 * kKiB + 1, 512 * kKiB}}) {
    SCOPED_TRACE(c.size);
    Output out = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(c.size), c.start)); });
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "Size %d won't fit into /dev/mtd0 : device size = %d\n", static_cast<int>(c.size),
                  static_cast<int>(kMiB));
    EXPECT_NE(std::string::npos, out.out.find(expected)) << out.out;
    ExpectIdle(sim);
  }
  // Across all three refusals no erase was issued and the 0x5A fill is untouched, so the size
  // check runs before the device is changed.
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0x5A), sim.Data(0));
}

TEST_P(GenericWriter, RangesOutsideTheDeviceOrOffBlockAreRefused) {
  struct Case {
    unsigned start;
    unsigned erase;
    const char *message;
  };
  sim.AddDevice(0, Nor(1 * kMiB));
  sim.Fill(0, 0x5A);
  // Refusals cover offsets off a 64 KiB boundary (100), offsets past the 1 MiB device, an erase
  // range ending at 1.5 MiB, and 0xFFFF0000, which the %d message prints as -65536.
  const Case cases[] = {
      {100, 0, "Start pos 100 won't fit into /dev/mtd0 : device size = 1048576\n"},
      {0, 100, "Erase pos 100 won't fit into /dev/mtd0 : device size = 1048576\n"},
      {2 * kMiB, 0, "Start pos 2097152 won't fit into /dev/mtd0 : device size = 1048576\n"},
      {0xFFFF0000u, 0, "Start pos -65536 won't fit into /dev/mtd0 : device size = 1048576\n"},
      {512 * kKiB, 1 * kMiB,
       "Erase pos 1048576 won't fit into /dev/mtd0 : device size = 1048576\n"},
      {0, 0xFFFF0000u, "Erase pos -65536 won't fit into /dev/mtd0 : device size = 1048576\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Output out =
        Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(100), c.start, c.erase)); });
    EXPECT_NE(std::string::npos, out.out.find(c.message)) << out.out;
    ExpectIdle(sim);
  }
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0x5A), sim.Data(0));
}

TEST_P(GenericWriter, StartAndEraseLengthPlaceTheImage) {
  sim.AddDevice(0, Nor(1 * kMiB));
  sim.Fill(0, 0x5A);
  const auto image = Image(100000);
  // The image lands at 128 KiB, and erasing 256 KiB from there clears 128 KiB to 384 KiB; the
  // 100000-byte image fits inside that range.
  ASSERT_EQ(0, Write(GetParam(), 0, image, 128 * kKiB, 256 * kKiB));
  const auto data = sim.Data(0);
  EXPECT_EQ(std::vector<std::uint8_t>(128 * kKiB, 0x5A), Slice(data, 0, 128 * kKiB));
  EXPECT_EQ(image, Slice(data, 128 * kKiB, image.size()));
  // The first byte after the image lies inside the erase range, so it reads erased 0xFF rather
  // than the old fill.
  EXPECT_EQ(0xFF, data[128 * kKiB + image.size()]);
  EXPECT_EQ(0x5A, data[384 * kKiB]);  // past the erase range
  ExpectIdle(sim);
}

TEST_P(GenericWriter, DeviceNumbersAboveFiveAreRefused) {
  sim.AddDevice(5, Nor(1 * kMiB));
  sim.AddDevice(6, Nor(1 * kMiB));
  // Device 6 exists in the simulator but is still refused, and 0xFFFFFFFF appears as -1 in the %d
  // message.
  for (unsigned mtd : {6u, 7u, 0xFFFFFFFFu}) {
    Output out = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), mtd, Image(10))); });
    char expected[64];
    std::snprintf(expected, sizeof expected, "Param err : iMtdBlockNum = %d\n",
                  static_cast<int>(mtd));
    EXPECT_NE(std::string::npos, out.out.find(expected)) << out.out;
  }
  // None of the refusals opened a device, so the number is checked before the open.
  EXPECT_TRUE(OpsOf(sim, Op::kOpen, false).empty());
  // Device 5 is the highest number the writers accept.
  EXPECT_EQ(0, Write(GetParam(), 5, Image(10)));
  ExpectIdle(sim);
}

TEST_P(GenericWriter, SecondWriteWhileOneRunsIsRefused) {
  sim.AddDevice(0, Nor(2 * kMiB));
  sim.AddDevice(1, Nor(1 * kMiB));
  sim.Fill(1, 0x5A);
  int inner = 0;
  std::string innerOut;
  // The hook runs at each pause of the outer write and tries a second write to device 1 while the
  // first is still running. Because the first attempt sets inner to -1, later pauses skip it.
  sim.OnPause([&] {
    if (inner != 0) return;
    Output out = Capture([&] { inner = Write(GetParam(), 1, Image(10)); });
    innerOut = out.out;
  });
  // A 1500000-byte image on a 2 MiB device goes through enough data to pause, so the hook is sure
  // to run mid-write.
  const auto image = Image(1500000);
  ASSERT_EQ(0, Write(GetParam(), 0, image));
  EXPECT_EQ(-1, inner);
  EXPECT_NE(std::string::npos, innerOut.find("Writing now!"));
  EXPECT_EQ(image, Slice(sim.Data(0), 0, image.size()));
  // Device 1 keeps its whole 0x5A fill, so the refused inner write changed nothing on it.
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0x5A), sim.Data(1));
  ExpectIdle(sim);
}

TEST_P(GenericWriter, DeviceThatCannotBeOpenedOrIsNoFlashIsRefused) {
  sim.AddDevice(0, Nor(1 * kMiB));
  sim.FailOpen(0);
  Output open = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(10))); });
  EXPECT_NE(std::string::npos, open.out.find("Device open err : device = /dev/mtd0, ret = -1"));
  ExpectIdle(sim);

  sim.FailGetInfo(0);
  Output info = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(10))); });
  EXPECT_NE(
      std::string::npos,
      info.out.find("This doesn't seem to be a valid MTD flash device :/dev/mtd0 ret = -1\n"));
  ExpectIdle(sim);

  // A device reporting type 1 opens and answers MEMGETINFO (ret = 0), but its type is refused.
  sim.SetReportedType(0, 1);  // MTD_RAM
  Output type = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(10))); });
  EXPECT_NE(std::string::npos,
            type.out.find(
                "This doesn't seem to be a valid MTD flash device :/dev/mtd0 type = 1 ret = 0\n"));
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  ExpectIdle(sim);
}

TEST_P(GenericWriter, DriverUnitsThatCannotBeWorkedWithAreRefused) {
  struct Case {
    int type;
    std::uint32_t erasesize, writesize;
  } cases[] = {
      {mtdsim::kNor, 0, 1},     {mtdsim::kNor, 64 * kKiB, 0}, {mtdsim::kNor, 64 * kKiB, 2 * kMiB},
      {mtdsim::kNand, 0, 2048}, {mtdsim::kNand, 8192, 3000},
  };
  for (const Case &c : cases) {
    const int mtd = c.type == mtdsim::kNor ? 0 : 1;
    sim.AddDevice(0, Nor(1 * kMiB));
    sim.AddDevice(1, Nand(4, 4));
    sim.SetReportedUnits(mtd, c.erasesize, c.writesize);
    Output out =
        Capture([&] { EXPECT_EQ(-1, Write(GetParam(), static_cast<unsigned>(mtd), Image(10))); });
    EXPECT_NE(std::string::npos, out.out.find("This doesn't seem to be a valid MTD flash device"));
    ExpectIdle(sim);
  }
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
}

TEST_P(GenericWriter, EraseFailureFailsTheWrite) {
  sim.AddDevice(0, Nor(1 * kMiB));
  // The failing erase covers block 3, 0x30000 to 0x40000 with 64 KiB blocks; only the in-memory
  // form prints that text.
  sim.FailErase(0, 3);
  Output out = Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(10))); });
  const bool reported =
      out.out.find(
          "While erasing blocks 0x00030000-0x00040000 on /dev/mtd0: Input/output error\n") !=
      std::string::npos;
  EXPECT_EQ(!GetParam().stream, reported) << out.out;
  // No write was issued, so erasing finishes before any data is written.
  EXPECT_TRUE(OpsOf(sim, Op::kWrite, false).empty());
  ExpectIdle(sim);
}

TEST_P(GenericWriter, NandWriteRunningOutOfGoodBlocksFails) {
  sim.AddDevice(0, Nand(4, 4));
  // With block 3 bad, an image four blocks long has nowhere left to go, so the write must fail
  // instead of wrapping or overrunning.
  sim.MarkBad(0, 3);
  Capture([&] { EXPECT_EQ(-1, Write(GetParam(), 0, Image(4 * 8192))); });
  ExpectIdle(sim);
  EXPECT_TRUE(sim.Violations().empty());
}

// Every 512 KiB erased or written the writer yields, the count running on from the
// erase step into the write step.
TEST_P(GenericWriter, WriterYieldsEveryHalfMegabyte) {
  sim.AddDevice(0, Nor(2 * kMiB));
  // The image fills the 2 MiB device exactly: 32 erased blocks, then two 1 MiB writes.
  ASSERT_EQ(0, Write(GetParam(), 0, Image(2 * kMiB)));
  std::string trace;
  // Only erase, write and pause entries are kept in the trace; other logged operations are
  // skipped.
  for (const auto &op : sim.Log()) {
    if (op.kind == Op::kErase) trace += 'E';
    if (op.kind == Op::kWrite) trace += 'W';
    if (op.kind == Op::kPause) {
      // A pause entry carries its length in its offset field, the 10000 microseconds each yield
      // asks for.
      EXPECT_EQ(10000u, op.offset);
      trace += 'P';
    }
  }
  // 64 KiB blocks: the ninth block passes 512 KiB; 32 blocks give three pauses and
  // 320 KiB carried into the write step, whose 1 MiB chunks each pass it again.
  EXPECT_EQ("EEEEEEEEEPEEEEEEEEEPEEEEEEEEEPEEEEEWPWP", trace);
}

TEST_P(GenericWriter, SizeZeroErasesTheWholeDeviceAndSucceeds) {
  sim.AddDevice(0, Nor(1 * kMiB));
  sim.Fill(0, 0x5A);
  Output out;
  // Only the stream form gets an empty stream; the in-memory form gets a null buffer with size 0,
  // which is accepted here although null with size 100 is refused later.
  if (GetParam().stream) {
    File file = StreamOf({});
    out = Capture([&] { EXPECT_EQ(0, Zelt_update_Flash_WriteFileMtd(0, file.get(), 0, 0, 0)); });
  } else {
    out = Capture([&] { EXPECT_EQ(0, Zelt_update_Flash_WriteMtd(0, nullptr, 0, 0, 0)); });
  }
  EXPECT_NE(std::string::npos, out.out.find("No data to Write"));
  // With nothing to write, the whole device is still erased to 0xFF and the call reports success.
  EXPECT_EQ(std::vector<std::uint8_t>(kMiB, 0xFF), sim.Data(0));
  EXPECT_TRUE(OpsOf(sim, Op::kWrite, false).empty());
  ExpectIdle(sim);
}

// Bad input of the stream form: whatever the file does, the call fails cleanly.
TEST(GenericWriterStream, FilesThatEndEarlyOrCannotBeReadFail) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, Nor(4 * kMiB));
  const auto image = Image(2500000);

  // Truncated, or shrunk after its size was taken: the image ends early.
  File shortFile = StreamOf(Slice(image, 0, 1500000));
  Output shortOut = Capture([&] {
    EXPECT_EQ(-1, Zelt_update_Flash_WriteFileMtd(0, shortFile.get(),
                                                 static_cast<unsigned>(image.size()), 0, 0));
  });
  EXPECT_NE(std::string::npos, shortOut.out.find("ReadFile err"));
  ExpectIdle(sim);

  // A stream open for writing only cannot be read at all.
  File unreadable(std::fopen("/dev/null", "w"));
  ASSERT_NE(nullptr, unreadable);
  Capture([&] { EXPECT_EQ(-1, Zelt_update_Flash_WriteFileMtd(0, unreadable.get(), 100, 0, 0)); });
  ExpectIdle(sim);

  // No stream: refused before the device is touched.
  sim.ClearLog();
  Capture([&] { EXPECT_EQ(-1, Zelt_update_Flash_WriteFileMtd(0, nullptr, 100, 0, 0)); });
  EXPECT_TRUE(sim.Log().empty());

  // A stream longer than the size: only size bytes are taken, and it stops there.
  File longer = StreamOf(image, 1000);
  ASSERT_EQ(0, Zelt_update_Flash_WriteFileMtd(0, longer.get(), 2000, 0, 0));
  EXPECT_EQ(3000, std::ftell(longer.get()));
  EXPECT_EQ(Slice(image, 1000, 2000), Slice(sim.Data(0), 0, 2000));
  EXPECT_TRUE(sim.Violations().empty());
}

// The package file shrinks while its image is being written: the read comes up
// short, the write fails and the writer is idle again.
TEST(GenericWriterStream, FileThatShrinksDuringTheWriteFails) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, Nor(4 * kMiB));
  const auto image = Image(3000000);
  File file = StreamOf(image);
  bool cut = false;
  sim.OnPause([&] {
    // The file is cut only at a pause in the writing step, the pause after the first 1 MiB chunk,
    // so the second chunk's read, which needs bytes up to 2 MiB, finds only 1500000.
    if (!cut && g_tFlashProgress.iStep.load() == kFlashWriting) {
      cut = ftruncate(fileno(file.get()), 1500000) == 0;
    }
  });
  Output out = Capture([&] {
    EXPECT_EQ(-1, Zelt_update_Flash_WriteFileMtd(0, file.get(), static_cast<unsigned>(image.size()),
                                                 0, 0));
  });
  EXPECT_TRUE(cut);
  EXPECT_NE(std::string::npos, out.out.find("ReadFile err"));
  // The first chunk was read before the cut and has already reached the flash.
  EXPECT_EQ(Slice(image, 0, kMiB), Slice(sim.Data(0), 0, kMiB));
  ExpectIdle(sim);
  EXPECT_TRUE(sim.Violations().empty());
}

TEST(GenericWriterMemory, MissingDataOrNegativeSizeIsRefusedBeforeTheDeviceIsOpened) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, Nor(1 * kMiB));
  // A null buffer with size 100 is refused before any device operation, so the log stays empty.
  Capture([&] { EXPECT_EQ(-1, Zelt_update_Flash_WriteMtd(0, nullptr, 100, 0, 0)); });
  EXPECT_TRUE(sim.Log().empty());
  const auto image = Image(10);
  // A size of -1 fails the size check and is printed as -1.
  Output out =
      Capture([&] { EXPECT_EQ(-1, Zelt_update_Flash_WriteMtd(0, image.data(), -1, 0, 0)); });
  EXPECT_NE(std::string::npos, out.out.find("Size -1 won't fit into /dev/mtd0"));
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  ExpectIdle(sim);
}

}  // namespace
}  // namespace flash_test
