// The NAND page writer on the simulated NAND: pages with their OOB, bad blocks, the
// block recovery after a failed page, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "flash/flash.h"
#include "flash/test_util.h"
#include "testenv/mtdsim/mtdsim.h"

namespace flash_test {
namespace {

using mtdsim::Op;

// 2 KiB pages, 4 pages (8 KiB) to a block.
constexpr std::uint32_t kPage = 2048;
// Block 1 starts at 0x2000 and block 2 at 0x4000, the offsets the expected messages below carry.
constexpr std::uint32_t kBlock = 4 * kPage;

class NandPageWriter : public testing::TestWithParam<Form> {
 protected:
  // Tells the simulator whether this build sends the platform's MEMEWRITEPAGE or the mainline
  // MEMWRITE, so page writes reach the simulated device in either build.
  NandPageWriter() { sim.AcceptPlatformWritePage(Flash_PlatformWritePage() != 0); }

  // Sends one image through the current form's entry point; start 0 and erase 0 make the writer
  // erase every block from the first to the end of the device before writing.
  int Write(unsigned mtd, const std::vector<std::uint8_t> &image, unsigned start = 0,
            unsigned erase = 0) {
    if (!GetParam().stream) {
      // The memory form refuses a null pointer even at size 0, and an empty vector's data() may be
      // null; size 0 ends the writer after the erase step, so this byte is never read.
      static const std::uint8_t kNothing = 0;  // an empty image still has an address
      const std::uint8_t *data = image.empty() ? &kNothing : image.data();
      return Zelt_update_NandFlash_WriteMtd(mtd, data, static_cast<int>(image.size()), start,
                                            erase);
    }
    File file = StreamOf(image);
    return Zelt_update_NandFlash_WriteFileMtd(mtd, file.get(), static_cast<int>(image.size()),
                                              start, erase);
  }
  // Where the loop's messages go in this form.
  const std::string &LoopText(const Output &o) const { return GetParam().stream ? o.err : o.out; }

  mtdsim::Simulator sim;
};

INSTANTIATE_TEST_SUITE_P(Forms, NandPageWriter, testing::ValuesIn(kForms), FormName);

TEST_P(NandPageWriter, PagesGoOutWithAnErasedOobAreaAndThePaddedLastPage) {
  sim.AddDevice(1, Nand(4, 4));
  // Starting from 0x00 means every 0xFF read back below comes from the writer, not from the
  // device's initial contents.
  sim.Fill(1, 0x00);
  // 5000 bytes take two full pages and 904 bytes of a third: three page writes at 0, 2048 and
  // 4096, the third padded with 1144 bytes (6144 - 5000) of 0xFF.
  const auto image = Image(5000);
  Output out = Capture([&] { ASSERT_EQ(0, Write(1, image)); });
  // The banner is printed first and has no newline, so it opens the captured standard output at
  // position 0.
  EXPECT_EQ(0u, out.out.find("Nand Flash !!!"));

  const auto pages = OpsOf(sim, Op::kWritePage);
  ASSERT_EQ(3u, pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(i * kPage, pages[i].offset);
  const auto data = sim.Data(1);
  EXPECT_EQ(image, Slice(data, 0, 5000));
  EXPECT_EQ(std::vector<std::uint8_t>(1144, 0xFF), Slice(data, 5000, 1144));
  EXPECT_EQ(std::vector<std::uint8_t>(3 * 64, 0xFF), Slice(sim.Oob(1), 0, 3 * 64));
  // The counter adds the copied bytes, 5000, not the 6144 padded bytes sent to the device.
  EXPECT_EQ(5000, g_tFlashProgress.iWrittenBytes.load());
  EXPECT_EQ(1, g_tFlashProgress.bNand.load());
  EXPECT_EQ(0, g_tFlashProgress.iStep.load());
  EXPECT_EQ(0, sim.OpenDescriptors());
  // The message is streamed only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

TEST_P(NandPageWriter, BadFirstBlockIsSkipped) {
  sim.AddDevice(0, Nand(4, 4));
  sim.MarkBad(0, 0);
  // 8292 bytes take five pages: four in block 1 and the last 100 bytes in the first page of block
  // 2.
  const auto image = Image(kBlock + 100);
  Output out = Capture([&] { ASSERT_EQ(0, Write(0, image)); });
  // The write loop announces a block before asking whether it is bad, so block 0 is announced
  // though nothing is written there.
  EXPECT_NE(std::string::npos, out.out.find("Writing data to block 0 at offset 0x0\n"));
  EXPECT_NE(std::string::npos, out.out.find("Writing data to block 1 at offset 0x2000\n"));
  EXPECT_NE(std::string::npos,
            LoopText(out).find("Bad block at 0 block(s) from 0 will be skipped\n"));
  // The erase step's message for the same block always goes to standard error, with ~0u as its
  // second field.
  EXPECT_NE(std::string::npos,
            out.err.find("Bad block at 0 block(s) from ffffffff will be skipped\n"));
  EXPECT_EQ(kPage * 0 + kBlock, OpsOf(sim, Op::kWritePage).front().offset);
  EXPECT_EQ(image, sim.ReadSkippingBad(0, image.size()));
  // The erase step skips a bad block too, so no erase touches offset 0.
  for (const auto &op : OpsOf(sim, Op::kErase, false)) EXPECT_NE(0u, op.offset);
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

// The third page of block 1 fails: block 1 is erased and marked bad, and its first
// two pages and the failed one are written again from the start of block 2.
TEST_P(NandPageWriter, FailedPageMovesTheWholeBlockToTheNextGoodOne) {
  sim.AddDevice(0, Nand(6, 4));
  sim.Fill(0, 0x00);
  sim.MarkBad(0, 2);  // the next block is bad too: the data goes on to block 3
  const auto image = Image(3 * kBlock + 300);
  // k = (0x3000 - 0x2000) / 2048 = 2, so the writer rewinds 2048 + 2 * 2048 = 6144 input bytes,
  // back to the start of block 1.
  sim.FailPageWrite(0, kBlock + 2 * kPage);
  Output out = Capture([&] { ASSERT_EQ(0, Write(0, image)); });

  EXPECT_NE(std::string::npos, out.out.find(std::string(50, '!') + "\n"));
  EXPECT_NE(std::string::npos, LoopText(out).find("Erasing failed write from 00002000-00003fff\n"));
  EXPECT_NE(std::string::npos, LoopText(out).find("Marking block at 00002000 bad\n"));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), sim.BadBlocks(0));
  EXPECT_EQ(std::vector<std::uint8_t>(kBlock, 0xFF),
            Slice(sim.Data(0), kBlock, kBlock));  // erased before marking
  // After the skipped block 2, blocks 3 and 4 take 16384 bytes and the last 300 land in block 5,
  // the device's last block.
  EXPECT_EQ(image, sim.ReadSkippingBad(0, image.size()));
  // The counter gives back the 4096 bytes of the two rewound pages, so it ends at the image size
  // instead of counting them twice.
  EXPECT_EQ(static_cast<int>(image.size()), g_tFlashProgress.iWrittenBytes.load());
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
  EXPECT_EQ(0, sim.OpenDescriptors());
}

TEST_P(NandPageWriter, RecoveryThatCannotEraseOrMarkEndsTheWrite) {
  const auto image = Image(2 * kBlock);
  // In the stream form perror appends the error text; the memory form prints the bare call name.
  const std::string call = GetParam().stream ? "MEMERASE: Input/output error" : "MEMERASE";

  // Device 0: only block 0 is in the erase range; block 1 fails a page and then its
  // recovery erase.
  sim.AddDevice(0, Nand(6, 4));
  // Erase length kBlock erases only block 0 up front, so block 1's failing erase is reached only
  // by the recovery after the page at 0x2800 fails.
  sim.FailPageWrite(0, kBlock + kPage);
  sim.FailErase(0, 1);
  Output erase = Capture([&] { EXPECT_EQ(-1, Write(0, image, 0, kBlock)); });
  EXPECT_NE(std::string::npos, (GetParam().stream ? erase.err : erase.out).find(call));
  EXPECT_NE(std::string::npos, (GetParam().stream ? erase.err : erase.out)
                                   .find("Data was only partially written due to error\n"));

  // Device 1: the failed block is erased but cannot be marked; readers would take it
  // for a good block of 0xFF in the middle of the image.
  sim.AddDevice(1, Nand(6, 4));
  // The recovery after the second page of block 0 fails erases the block, then cannot mark it,
  // which ends the write.
  sim.FailPageWrite(1, kPage);
  sim.FailMarkBad(1);
  Output mark = Capture([&] { EXPECT_EQ(-1, Write(1, image)); });
  EXPECT_NE(std::string::npos, (GetParam().stream ? mark.err : mark.out).find("MEMSETBADBLOCK"));
  EXPECT_EQ(0, sim.OpenDescriptors());
  EXPECT_EQ(0, g_tFlashProgress.iStep.load());
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

TEST_P(NandPageWriter, BlockThatFailsToEraseIsRetiredAndSkipped) {
  sim.AddDevice(0, Nand(6, 4));
  sim.Fill(0, 0x00);
  // The erase step marks block 1 bad, so 16394 bytes go to blocks 0 and 2 and the first page of
  // block 3.
  sim.FailErase(0, 1);
  const auto image = Image(2 * kBlock + 10);
  Output out = Capture([&] { ASSERT_EQ(0, Write(0, image)); });
  // The search starts at ']' because the function name and source line printed before it differ
  // between the two forms.
  EXPECT_NE(std::string::npos,
            out.out.find(
                "]While erasing blocks 0x00002000-0x00004000 on /dev/mtd0: Input/output error\n"));
  EXPECT_EQ(std::vector<std::uint32_t>{1}, sim.BadBlocks(0));
  EXPECT_EQ(image, sim.ReadSkippingBad(0, image.size()));
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

TEST_P(NandPageWriter, SizeZeroErasesTheRange) {
  sim.AddDevice(0, Nand(4, 4));
  sim.Fill(0, 0x00);
  // Start 8192 with erase length 16384 erases blocks 1 and 2 only, and size 0 returns before the
  // write loop.
  ASSERT_EQ(0, Write(0, {}, kBlock, 2 * kBlock));
  const auto data = sim.Data(0);
  EXPECT_EQ(std::vector<std::uint8_t>(kBlock, 0x00), Slice(data, 0, kBlock));
  EXPECT_EQ(std::vector<std::uint8_t>(2 * kBlock, 0xFF), Slice(data, kBlock, 2 * kBlock));
  EXPECT_EQ(std::vector<std::uint8_t>(kBlock, 0x00), Slice(data, 3 * kBlock, kBlock));
  EXPECT_TRUE(OpsOf(sim, Op::kWritePage, false).empty());
}

// The fit test counts whole pages and comes before the erase, so the partition keeps
// its contents.
TEST_P(NandPageWriter, ImageThatDoesNotFitIsRefusedBeforeTheErase) {
  sim.AddDevice(0, {"nine", mtdsim::kNand, 9 * kPage, 3 * kPage, kPage, 64});
  sim.Fill(0, 0x5A);
  // 18433 bytes round up to ten pages, 20480, over the 18432-byte device, so even one byte too
  // many is refused.
  for (std::size_t size : {std::size_t{10} * kPage, std::size_t{9} * kPage + 1}) {
    Output out = Capture([&] { EXPECT_EQ(-1, Write(0, Image(size))); });
    char expected[128];
    std::snprintf(
        expected, sizeof expected,
        "Image %d bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 18432 bytes\n",
        static_cast<int>(size));
    EXPECT_NE(std::string::npos, out.err.find(expected)) << out.err;
    EXPECT_NE(std::string::npos, out.err.find("Input file does not fit into device"));
  }
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  EXPECT_EQ(std::vector<std::uint8_t>(9 * kPage, 0x5A), sim.Data(0));
  // Exactly nine pages round to 18432, which is not more than the device, so this write is
  // accepted.
  EXPECT_EQ(0, Write(0, Image(9 * kPage)));
}

TEST_P(NandPageWriter, RunningOutOfGoodBlocksIsAPartialWrite) {
  sim.AddDevice(0, Nand(4, 4));
  sim.MarkBad(0, 2);
  // The fit test ignores bad blocks: 24577 bytes round to 26624, under 32768, but with block 2 bad
  // the loop reaches the device's end one byte short.
  Output out = Capture([&] { EXPECT_EQ(-1, Write(0, Image(3 * kBlock + 1))); });
  EXPECT_NE(std::string::npos, (GetParam().stream ? out.err : out.out)
                                   .find("Data was only partially written due to error\n"));
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
  EXPECT_EQ(0, sim.OpenDescriptors());
}

TEST_P(NandPageWriter, BadParametersAndDevicesAreRefusedBeforeAnythingIsErased) {
  sim.AddDevice(0, Nand(4, 4));
  sim.AddDevice(1, {"bigpage", mtdsim::kNand, 4 * 4 * 16384, 4 * 16384, 16384, 64});
  sim.AddDevice(2, {"bigoob", mtdsim::kNand, 4 * kBlock, kBlock, kPage, 1024});
  sim.AddDevice(3, Nor(1 * kMiB));
  sim.Fill(0, 0x5A);
  const auto image = Image(100);
  // Refusals in order: mtd 6 past kMaxMtd; start 100 and erase 100 off block boundaries; start
  // 40960 past the 32768-byte device; start 8192 plus 32768 past its end; 16384-byte pages over
  // the page buffer; 1024 bytes of OOB over the OOB buffer; NOR, type 3 where NAND is 4.
  struct Case {
    unsigned mtd, start, erase;
    const char *message;
  } cases[] = {
      {6, 0, 0, "Param err : iMtdBlockNum = 6\n"},
      {0, 100, 0, "Start pos 100 won't fit into /dev/mtd0 : device size = 32768\n"},
      {0, 5 * kBlock, 0, "Start pos 40960 won't fit into /dev/mtd0 : device size = 32768\n"},
      {0, 0, 100, "Erase pos 100 won't fit into /dev/mtd0 : device size = 32768\n"},
      {0, kBlock, 4 * kBlock, "Erase pos 32768 won't fit into /dev/mtd0 : device size = 32768\n"},
      {1, 0, 0, "This doesn't seem to be a valid MTD flash device :/dev/mtd1 type = 4 ret = 0\n"},
      {2, 0, 0, "This doesn't seem to be a valid MTD flash device :/dev/mtd2 type = 4 ret = 0\n"},
      {3, 0, 0, "This doesn't seem to be a valid MTD flash device :/dev/mtd3 type = 3 ret = 0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Output out = Capture([&] { EXPECT_EQ(-1, Write(c.mtd, image, c.start, c.erase)); });
    EXPECT_NE(std::string::npos, out.out.find(c.message)) << out.out;
    EXPECT_EQ(0, g_tFlashProgress.iStep.load());
  }
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());
  EXPECT_EQ(0, sim.OpenDescriptors());
  EXPECT_EQ(std::vector<std::uint8_t>(4 * kBlock, 0x5A), sim.Data(0));

  // A driver reporting units the writer cannot divide by or tile blocks with.
  for (auto [erasesize, writesize] :
       {std::pair{0u, kPage}, std::pair{kBlock, 0u}, std::pair{kBlock, 3000u}}) {
    // Erase size 0, write size 0, and 8192-byte blocks that 3000-byte pages cannot tile each fail
    // the geometry check.
    sim.SetReportedUnits(0, erasesize, writesize);
    Capture([&] { EXPECT_EQ(-1, Write(0, image)); });
  }
  sim.SetReportedUnits(0, kBlock, kPage);
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());

  // A failing open is reported by perror with the device path; a failing MEMGETINFO still leaves
  // the device closed on return.
  sim.FailOpen(0);
  Output open = Capture([&] { EXPECT_EQ(-1, Write(0, image)); });
  EXPECT_NE(std::string::npos, open.err.find("/dev/mtd0: Device or resource busy"));
  sim.FailGetInfo(0);
  Output info = Capture([&] { EXPECT_EQ(-1, Write(0, image)); });
  EXPECT_NE(std::string::npos, info.err.find("MEMGETINFO: Input/output error"));
  EXPECT_EQ(0, sim.OpenDescriptors());
}

TEST(NandPageWriterInput, MissingOrShortInputFails) {
  mtdsim::Simulator sim;
  sim.AcceptPlatformWritePage(Flash_PlatformWritePage() != 0);
  sim.AddDevice(0, Nand(4, 4));
  Capture([&] {
    // A null source is refused before the device is opened, so the simulator logs no call at all.
    EXPECT_EQ(-1, Zelt_update_NandFlash_WriteMtd(0, nullptr, 100, 0, 0));
    EXPECT_EQ(-1, Zelt_update_NandFlash_WriteFileMtd(0, nullptr, 100, 0, 0));
  });
  EXPECT_TRUE(sim.Log().empty());
  const auto image = Image(3 * kPage);
  Capture([&] { EXPECT_EQ(-1, Zelt_update_NandFlash_WriteMtd(0, image.data(), -5, 0, 0)); });
  EXPECT_TRUE(sim.Log().empty());

  // The largest size a caller can pass is refused by the fit test, before the erase
  // and before a byte of the (much smaller) buffer is read.
  Capture([&] { EXPECT_EQ(-1, Zelt_update_NandFlash_WriteMtd(0, image.data(), INT_MAX, 0, 0)); });
  // RoundUp(2147483647, 2048) is 2147483648, far over the 32768-byte device.
  EXPECT_TRUE(OpsOf(sim, Op::kErase, false).empty());

  // The stream holds 2055 bytes but claims 6144: the second fread gets 7 of 2048 bytes and ends
  // the write.
  File shortFile = StreamOf(Slice(image, 0, kPage + 7));
  Output out = Capture([&] {
    EXPECT_EQ(-1, Zelt_update_NandFlash_WriteFileMtd(0, shortFile.get(),
                                                     static_cast<int>(image.size()), 0, 0));
  });
  EXPECT_NE(std::string::npos, out.err.find("File I/O error on input file"));
  EXPECT_NE(std::string::npos, out.err.find("Data was only partially written due to error\n"));
  EXPECT_EQ(0, sim.OpenDescriptors());
  EXPECT_EQ(0, g_tFlashProgress.iStep.load());

  // A stream that cannot go back cannot recover a failed block.
  int fds[2];
  // The whole image goes in and the write end is closed, so reads see all 6144 bytes and then end
  // of file.
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(static_cast<ssize_t>(image.size()), ::write(fds[1], image.data(), image.size()));
  close(fds[1]);
  File pipeStream(fdopen(fds[0], "r"));
  // After the second page of block 0 fails and the block is retired, the writer must seek back
  // 2048 + 2048 bytes, which the pipe refuses.
  sim.FailPageWrite(0, kPage);
  Output seek = Capture([&] {
    EXPECT_EQ(-1, Zelt_update_NandFlash_WriteFileMtd(0, pipeStream.get(),
                                                     static_cast<int>(image.size()), 0, 0));
  });
  EXPECT_NE(std::string::npos,
            seek.err.find("Failed to seek backwards to recover from write error\n"));
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

// The platform's page request reaches the device on either kind of kernel: as
// MEMEWRITEPAGE where the driver has it, mapped to MEMWRITE for a mainline kernel.
TEST(NandPageRequest, ReachesTheDeviceForTheKernelOfTheBuild) {
  mtdsim::Simulator sim;
  sim.AddDevice(0, Nand(4, 4));
  const bool platform = Flash_PlatformWritePage() != 0;
  sim.AcceptPlatformWritePage(platform);
  const auto image = Image(2 * kPage);
  ASSERT_EQ(0,
            Zelt_update_NandFlash_WriteMtd(0, image.data(), static_cast<int>(image.size()), 0, 0));
  EXPECT_EQ(image, Slice(sim.Data(0), 0, image.size()));
  EXPECT_EQ(2u, OpsOf(sim, Op::kWritePage).size());

  // The other kind of kernel: a platform build on a mainline kernel cannot write.
  if (platform) {
    // The simulator now refuses the platform request, as a mainline kernel would, so page writes
    // fail and the write returns -1.
    sim.AcceptPlatformWritePage(false);
    Capture([&] {
      EXPECT_EQ(-1, Zelt_update_NandFlash_WriteMtd(0, image.data(), static_cast<int>(image.size()),
                                                   0, 0));
    });
  }
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
}

}  // namespace
}  // namespace flash_test
