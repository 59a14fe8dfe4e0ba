// Runs inside the virtual machine, on Debian's kernel with nandsim loaded by
// vmflash.sh: the flash writers write images through the real device seam (the real
// "/dev/mtdN", "/proc/mtd" and MTD ioctls) and every byte is read back through the
// kernel, skipping bad blocks the way the writers do.
//
// The chip (see vmflash.sh): 2 KiB pages, 64 pages (128 KiB) per block, partitions
// mtd0 = blocks 0-15, mtd1 = 16-31, mtd2 = 32-63, mtd3 = 64-1023, and
//   bad blocks   20 (mtd1 block 4), 40 (mtd2 block 8), 71 (mtd3 block 7)
//   weak page    2186 = block 34 page 10 (mtd2 block 2), 4372 = block 68 page 20 (mtd3 block 4)
//   weak blocks  66 (mtd3 block 2)
// With ":0" nandsim allows a weak page no successful program and a weak block no
// successful erase: they fail every time, the kernel's own attempts included.
//
// Prints "vmflash: PASS ..." when every case held, "vmflash: FAIL ..." otherwise.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/os.h"
#include "flash/flash.h"

namespace {

constexpr std::uint32_t kBlock = 131072;
constexpr std::uint32_t kPage = 2048;

using Bytes = std::vector<std::uint8_t>;
using BlockSet = std::set<unsigned>;

// A failed check names itself; a case stops at its first failure.
struct Failure {
  std::string text;
};
#define CHECK(cond, ...)                                     \
  do {                                                       \
    if (!(cond)) {                                           \
      char what_[256];                                       \
      (void)std::snprintf(what_, sizeof what_, __VA_ARGS__); \
      throw Failure{std::string(#cond) + ": " + what_};      \
    }                                                        \
  } while (0)

// Distinct pseudo-random contents per seed, so an image written in the wrong place
// or left over from an earlier case cannot pass for the expected one.
Bytes Image(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 7);
  }
  return out;
}

// The old contents that blocks outside a write's range must keep.
std::uint8_t Pattern(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset >> 11) * 31 + (offset & 0x7ff) * 7 + 0x5a);
}

class Mtd {
 public:
  explicit Mtd(unsigned index) : index_(index) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/dev/mtd%u", index);
    file_.reset(open(path, O_RDWR | O_SYNC));
    CHECK(fd() >= 0, "open %s: %s", path, std::strerror(errno));
    CHECK(ioctl(fd(), MEMGETINFO, &info_) == 0, "MEMGETINFO: %s", std::strerror(errno));
    CHECK(info_.type == MTD_NANDFLASH && info_.erasesize == kBlock && info_.writesize == kPage,
          "mtd%u: type %u erasesize %u writesize %u", index, info_.type, info_.erasesize,
          info_.writesize);
  }
  Mtd(const Mtd &) = delete;
  Mtd &operator=(const Mtd &) = delete;

  unsigned Blocks() const { return info_.size / kBlock; }
  bool IsBad(unsigned block) const {
    loff_t at = static_cast<loff_t>(block) * kBlock;
    int r = ioctl(fd(), MEMGETBADBLOCK, &at);
    CHECK(r >= 0, "MEMGETBADBLOCK mtd%u block %u: %s", index_, block, std::strerror(errno));
    return r > 0;
  }
  BlockSet BadBlocks() const {
    BlockSet bad;
    for (unsigned b = 0; b < Blocks(); ++b)
      if (IsBad(b)) bad.insert(b);
    return bad;
  }
  Bytes Read(std::uint64_t offset, std::size_t length) const {
    Bytes out(length);
    ssize_t n = pread(fd(), out.data(), length, static_cast<off_t>(offset));
    CHECK(n == static_cast<ssize_t>(length), "read mtd%u at 0x%llx: %s", index_,
          static_cast<unsigned long long>(offset), n < 0 ? std::strerror(errno) : "short");
    return out;
  }
  std::uint32_t EccFailures() const {
    mtd_ecc_stats stats{};
    CHECK(ioctl(fd(), ECCGETSTATS, &stats) == 0, "ECCGETSTATS: %s", std::strerror(errno));
    return stats.failed;
  }
  Bytes Oob(std::uint32_t offset) const {
    Bytes out(info_.oobsize);
    mtd_oob_buf request{offset, info_.oobsize, out.data()};
    CHECK(ioctl(fd(), MEMREADOOB, &request) == 0, "MEMREADOOB: %s", std::strerror(errno));
    return out;
  }
  // Our own plain erase and write, independent of the writers under test: puts the
  // pattern into good blocks [first, first + count) except those in spare (blocks
  // holding a weak page or block, whose one failure belongs to a writer).
  void Fill(unsigned first, unsigned count, const BlockSet &spare = {}) const {
    for (unsigned b = first; b < first + count; ++b) {
      if (spare.count(b) != 0 || IsBad(b)) continue;
      erase_info_user range{b * kBlock, kBlock};
      CHECK(ioctl(fd(), MEMERASE, &range) == 0, "MEMERASE block %u: %s", b, std::strerror(errno));
      Bytes data(kBlock);
      for (std::uint32_t i = 0; i < kBlock; ++i) data[i] = Pattern(std::uint64_t{b} * kBlock + i);
      CHECK(pwrite(fd(), data.data(), kBlock, static_cast<off_t>(b) * kBlock) == kBlock,
            "fill block %u: %s", b, std::strerror(errno));
    }
  }

 private:
  unsigned index_;
  int fd() const { return file_.get(); }

  CommonFd file_;  // closed even when the constructor fails part-way
  mtd_info_user info_{};
};

// The blocks nandsim starts with as bad, per device (vmflash.sh: badblocks=20,40,71).
BlockSet FactoryBad(unsigned mtd) {
  switch (mtd) {
    case 1:
      return {4};
    case 2:
      return {8};
    case 3:
      return {7};
    default:
      return {};
  }
}

struct Expect {
  unsigned uMtd;
  std::uint32_t uStart;        // bytes
  std::uint32_t uEraseLength;  // bytes, 0: to the end of the device
  const Bytes *pImage;
  BlockSet tFilled;  // blocks that held the pattern before the write
  BlockSet tBad;     // every bad block of the device after the write
};

// Reads the device back. Starting at the write's first block, good blocks hold
// the image in order (bad ones are skipped, as the writers skip them); every good
// byte after the image up to the end of the erased range is 0xFF, and filled blocks
// outside that range still hold the pattern. No read may need more than the ECC
// can correct.
void Verify(const Expect &e, std::uint32_t eccBefore) {
  Mtd mtd(e.uMtd);
  const BlockSet bad = mtd.BadBlocks();
  std::string have, want;
  for (unsigned b : bad) have += " " + std::to_string(b);
  for (unsigned b : e.tBad) want += " " + std::to_string(b);
  CHECK(bad == e.tBad, "mtd%u bad blocks {%s } expected {%s }", e.uMtd, have.c_str(), want.c_str());

  const unsigned first = e.uStart / kBlock;
  const unsigned eraseEnd = e.uEraseLength != 0 ? first + e.uEraseLength / kBlock : mtd.Blocks();
  const Bytes &image = *e.pImage;
  std::size_t taken = 0;
  // Blocks past the erased range that held no pattern are not looked at.
  const unsigned checkEnd = std::max(eraseEnd, e.tFilled.empty() ? 0 : *e.tFilled.rbegin() + 1);
  for (unsigned b = 0; b < mtd.Blocks() && (b < checkEnd || taken < image.size()); ++b) {
    if (bad.count(b) != 0) continue;
    const Bytes data = mtd.Read(std::uint64_t{b} * kBlock, kBlock);
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      const std::uint64_t at = std::uint64_t{b} * kBlock + i;
      const std::size_t index = taken;
      int expected = -1;  // -1: not checked
      if (b >= first && taken < image.size()) {
        expected = image[taken++];
      } else if (b >= first && b < eraseEnd) {
        expected = 0xFF;
      } else if (e.tFilled.count(b) != 0) {
        expected = Pattern(at);
      }
      CHECK(expected < 0 || data[i] == expected,
            "mtd%u offset 0x%llx (block %u, %zu image bytes before it): 0x%02x, expected 0x%02x",
            e.uMtd, static_cast<unsigned long long>(at), b, index, data[i], expected);
    }
  }
  CHECK(taken == image.size(), "only %zu of %zu image bytes fit in the good blocks", taken,
        image.size());
  // Bad from the start, never erased or written by anyone: a writer that programmed
  // or erased one would leave other bytes there than the simulator's initial 0xFF.
  for (unsigned b : FactoryBad(e.uMtd)) {
    const Bytes data = mtd.Read(std::uint64_t{b} * kBlock, kBlock);
    const auto it =
        std::find_if(data.begin(), data.end(), [](std::uint8_t v) { return v != 0xFF; });
    CHECK(it == data.end(), "mtd%u bad block %u was written (byte %td is 0x%02x)", e.uMtd, b,
          it - data.begin(), *it);
  }
  CHECK(mtd.EccFailures() == eccBefore, "uncorrectable ECC errors grew from %u to %u", eccBefore,
        mtd.EccFailures());
}

BlockSet Range(unsigned first, unsigned count) {
  BlockSet out;
  for (unsigned b = first; b < first + count; ++b) out.insert(b);
  return out;
}

// Writes the image to a temporary file for the stream forms of the writers.
FILE *StreamOf(const Bytes &image) {
  FILE *f = std::tmpfile();
  CHECK(f != nullptr, "tmpfile: %s", std::strerror(errno));
  CHECK(std::fwrite(image.data(), 1, image.size(), f) == image.size(), "fwrite");
  CHECK(std::fseek(f, 0, SEEK_SET) == 0, "fseek");
  return f;
}

// A retired block keeps its bad-block marker in the OOB area of its first page, where
// the kernel's bad-block scan looks after a restart; the in-memory table alone would
// forget it and let readers take the block's stale pages for image data.
void CheckMarked(unsigned mtd, unsigned block) {
  const Bytes oob = Mtd(mtd).Oob(block * kBlock);
  CHECK(oob[0] != 0xFF || oob[1] != 0xFF, "mtd%u block %u: no marker on its first page", mtd,
        block);
}

struct Case {
  const char *pszName;
  std::function<void()> fnRun;
  // Set for a case that shows a fault of the writers not mended yet: its failure is
  // reported but does not fail the run.
  const char *pszKnownFault = nullptr;
};

const Case kCases[] = {
    {"the page request is the mainline MEMWRITE",
     [] { CHECK(Flash_PlatformWritePage() == 0, "platform build in a mainline test"); }},

    {"partition lookup in the kernel's /proc/mtd",
     [] {
       CHECK(Flash_FindMtdByName("NAND simulator partition 2") == 2, "partition 2");
       CHECK(Flash_FindMtdByName("NAND simulator partition 3") == 3, "partition 3");
       CHECK(Flash_FindMtdByName("no such partition") == -1, "unknown name");
     }},

    {"writers refuse devices and partitions the kernel does not have",
     [] {
       const Bytes image = Image(kPage, 9);
       const int size = static_cast<int>(image.size());
       CHECK(Zelt_update_Flash_WriteMtd(4, image.data(), size, 0, 0) == -1, "generic, mtd4");
       CHECK(Zelt_update_NandFlash_WriteMtd(5, image.data(), size, 0, 0) == -1, "page, mtd5");
       CHECK(Zelt_update_Flash_WriteMtdByName("no such partition", image.data(), size, 0, 0) == -1,
             "by name");
     }},

    {"generic writer, whole partition erased, odd-sized image",
     [] {
       Mtd(0).Fill(0, 16);
       const std::uint32_t ecc = Mtd(0).EccFailures();
       const Bytes image = Image(1048576 + 777, 1);
       CHECK(Zelt_update_Flash_WriteMtd(0, image.data(), static_cast<int>(image.size()), 0, 0) == 0,
             "write failed");
       Verify({0, 0, 0, &image, Range(0, 16), {}}, ecc);
     }},

    {"generic writer, range from block 2, bad block 4 skipped, blocks outside kept",
     [] {
       Mtd(1).Fill(0, 16);
       const std::uint32_t ecc = Mtd(1).EccFailures();
       const Bytes image = Image(5 * kBlock + 1000, 2);
       CHECK(Zelt_update_Flash_WriteMtd(1, image.data(), static_cast<int>(image.size()), 2 * kBlock,
                                        10 * kBlock) == 0,
             "write failed");
       Verify({1, 2 * kBlock, 10 * kBlock, &image, Range(0, 16), {4}}, ecc);
     }},

    {"generic writer by name, weak page retires block 2, bad block 8 skipped",
     [] {
       Mtd(2).Fill(0, 32, {2});
       const std::uint32_t ecc = Mtd(2).EccFailures();
       const Bytes image = Image(12 * kBlock - 3000, 3);
       CHECK(Zelt_update_Flash_WriteMtdByName("NAND simulator partition 2", image.data(),
                                              static_cast<int>(image.size()), 0, 16 * kBlock) == 0,
             "write failed");
       Verify({2, 0, 16 * kBlock, &image, Range(0, 32), {2, 8}}, ecc);
       CheckMarked(2, 2);
     }},

    {"generic writer fails on a block that cannot be erased",
     [] {
       const Bytes image = Image(std::size_t{3} * kBlock, 4);
       CHECK(Zelt_update_Flash_WriteMtd(3, image.data(), static_cast<int>(image.size()), 0,
                                        8 * kBlock) == -1,
             "write over an unerasable block reported success");
       int step = -1, percent = -1;
       CHECK(Zelt_update_Flash_GetProgress(&step, &percent) == 0 && step == kFlashIdle,
             "writer not idle after the failure (step %d)", step);
     }},

    {"page writer: weak block retired, weak page moves block 4, bad block 7 skipped, OOB clean",
     [] {
       Mtd(3).Fill(16, 8);
       const std::uint32_t ecc = Mtd(3).EccFailures();
       const Bytes image = Image(10 * kBlock + 1234, 5);
       CHECK(Zelt_update_NandFlash_WriteMtd(3, image.data(), static_cast<int>(image.size()), 0,
                                            16 * kBlock) == 0,
             "write failed");
       Verify({3, 0, 16 * kBlock, &image, Range(16, 8), {2, 4, 7}}, ecc);
       // The OOB area went out as 0xFF: no good block carries a bad-block marker.
       const Bytes oob = Mtd(3).Oob(0);
       CHECK(oob[0] == 0xFF && oob[1] == 0xFF, "marker bytes 0x%02x 0x%02x", oob[0], oob[1]);
       CheckMarked(3, 2);
       CheckMarked(3, 4);
     }},

    {"generic writer over the retired blocks",
     [] {
       const std::uint32_t ecc = Mtd(3).EccFailures();
       const Bytes image = Image(9 * kBlock + 5, 6);
       CHECK(Zelt_update_Flash_WriteMtd(3, image.data(), static_cast<int>(image.size()), 0,
                                        16 * kBlock) == 0,
             "write failed");
       Verify({3, 0, 16 * kBlock, &image, Range(16, 8), {2, 4, 7}}, ecc);
     }},

    {"generic writer, stream form",
     [] {
       Mtd(0).Fill(0, 16);
       const std::uint32_t ecc = Mtd(0).EccFailures();
       const Bytes image = Image(3 * kBlock + 4097, 7);
       FILE *f = StreamOf(image);
       const int r = Zelt_update_Flash_WriteFileMtd(0, f, static_cast<unsigned>(image.size()),
                                                    kBlock, 6 * kBlock);
       (void)std::fclose(f);
       CHECK(r == 0, "write failed");
       Verify({0, kBlock, 6 * kBlock, &image, Range(0, 16), {}}, ecc);
     }},

    {"page writer, stream form, whole partition, bad block 4 skipped",
     [] {
       Mtd(1).Fill(0, 16);
       const std::uint32_t ecc = Mtd(1).EccFailures();
       const Bytes image = Image(7 * kBlock + 100, 8);
       FILE *f = StreamOf(image);
       const int r = Zelt_update_NandFlash_WriteFileMtd(1, f, static_cast<int>(image.size()), 0, 0);
       (void)std::fclose(f);
       CHECK(r == 0, "write failed");
       Verify({1, 0, 0, &image, Range(0, 16), {4}}, ecc);
     }},
};

}  // namespace

int main() {
  // The writers print as they go; without line buffering their output and ours
  // would arrive out of order on the console.
  (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Result lines start with "\n" because some writer messages end without one, and
  // the harness looks for the summary at the start of a line.
  int failed = 0, count = 0, known = 0;
  for (const Case &c : kCases) {
    ++count;
    (void)std::printf("vmflash: case: %s\n", c.pszName);
    try {
      c.fnRun();
      if (c.pszKnownFault != nullptr) {
        (void)std::printf(
            "\nvmflash: ok, although listed as a known fault (take it off the list): %s\n",
            c.pszName);
      } else {
        (void)std::printf("\nvmflash: ok: %s\n", c.pszName);
      }
    } catch (const Failure &f) {
      if (c.pszKnownFault != nullptr) {
        ++known;
        (void)std::printf("\nvmflash: KNOWN FAULT: %s: %s\nvmflash:   because %s\n", c.pszName,
                          f.text.c_str(), c.pszKnownFault);
      } else {
        ++failed;
        (void)std::printf("\nvmflash: FAILED: %s: %s\n", c.pszName, f.text.c_str());
      }
    }
  }
  if (failed != 0) {
    (void)std::printf("\nvmflash: FAIL (%d of %d cases failed, %d known faults)\n", failed, count,
                      known);
    return 1;
  }
  (void)std::printf("\nvmflash: PASS (%d cases, %d of them known faults)\n", count, known);
  return 0;
}
