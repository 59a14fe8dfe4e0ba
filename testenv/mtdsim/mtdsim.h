// A simulated set of MTD devices for tests: NOR (type 3) and NAND (type 4) flash with
// erase blocks, pages, OOB, a bad-block table and injectable failures. A Simulator
// installs itself behind the flash writer's device seam while it lives, so the
// writers' open/ioctl/lseek/write/close of "/dev/mtd%d" and their reading of
// "/proc/mtd" reach it instead of the kernel. Paths it does not know fail with
// ENOENT; nothing reaches a real device.
//
// Flash rules it keeps: erase sets a whole block to 0xFF; programming can only clear
// bits (the result is the AND of old and new); NAND programs whole pages at page
// offsets and refuses to erase a bad block, as the kernel's NAND layer does.
// Anything a correct writer should never do (setting bits without an erase,
// programming a bad block, an unaligned NAND write) is recorded in Violations().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mtdsim {

inline constexpr int kNor = 3;   // MTD_NORFLASH
inline constexpr int kNand = 4;  // MTD_NANDFLASH

struct Geometry {
  std::string name;  // partition name in "/proc/mtd"
  int type = kNand;
  std::uint32_t size = 0;       // bytes; a multiple of erasesize
  std::uint32_t erasesize = 0;  // bytes per erase block
  std::uint32_t writesize = 0;  // bytes per page (1 for NOR)
  std::uint32_t oobsize = 0;    // OOB bytes per page (0 for NOR)
};

// One device call as the simulator saw it, in order.
struct Op {
  enum Kind { kOpen, kClose, kErase, kWrite, kWritePage, kMarkBad, kPause } kind;
  int mtd;               // -1 for kPause
  std::uint64_t offset;  // kErase/kWrite/kWritePage/kMarkBad; microseconds for kPause
  std::uint64_t length;  // bytes erased or written (0 when the call failed)
  bool ok;               // the call succeeded
};

class Simulator {
 public:
  Simulator();   // installs the simulator behind the flash seam
  ~Simulator();  // puts the previous device calls back
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Creates "/dev/mtd<mtd>" (mtd 0..15), erased to 0xFF, no bad blocks.
  void AddDevice(int mtd, const Geometry &geometry);
  // Fills a device with a byte pattern, standing for the firmware that was there.
  void Fill(int mtd, std::uint8_t byte);

  // Bad-block table (block numbers, not offsets).
  void MarkBad(int mtd, std::uint32_t block);
  bool IsBad(int mtd, std::uint32_t block) const;
  std::vector<std::uint32_t> BadBlocks(int mtd) const;

  // Failure injection; times counts the failing calls, then the spot works again.
  void FailErase(int mtd, std::uint32_t block, int times = 1);   // MEMERASE: EIO
  void FailWrite(int mtd, std::uint32_t offset, int times = 1);  // write() covering offset: EIO
  void ShortWrite(int mtd, std::uint32_t offset, std::uint32_t count,  // write() at offset stores
                  int times = 1);                                      //   and returns only count
  void FailPageWrite(int mtd, std::uint32_t offset, int times = 1);  // page write of that page: EIO
  void FailMarkBad(int mtd, int times = 1);                          // MEMSETBADBLOCK: EIO
  void FailOpen(int mtd, int times = 1);                             // open: EBUSY
  void FailGetInfo(int mtd, int times = 1);                          // MEMGETINFO: EIO
  void FailGetBad(int mtd, int times = 1);                           // MEMGETBADBLOCK: EIO
  // Reports a different type code in MEMGETINFO (e.g. 1, MTD_RAM).
  void SetReportedType(int mtd, int type);
  // Reports other units in MEMGETINFO than the device has (a broken driver).
  void SetReportedUnits(int mtd, std::uint32_t erasesize, std::uint32_t writesize);
  // A kernel with the platform's driver understands MEMEWRITEPAGE; a mainline kernel
  // answers it with ENOTTY (the default).
  void AcceptPlatformWritePage(bool accept);

  // Contents.
  std::vector<std::uint8_t> Data(int mtd) const;
  std::vector<std::uint8_t> Oob(int mtd) const;  // oobsize bytes per page, in page order
  // What a reader that skips bad blocks sees: the good blocks' data in order, cut to
  // length bytes (fewer when the good blocks run out).
  std::vector<std::uint8_t> ReadSkippingBad(int mtd, std::size_t length) const;

  // "/proc/mtd" built from the devices ("mtd%d: %08x %08x \"%s\"" under the usual
  // head line), unless SetProcMtd gave a text of its own.
  std::string ProcMtd() const;
  void SetProcMtd(const std::string &text);

  // Runs on the writer's thread at every pause of the writer (after the pause is
  // logged, without the simulator's lock held): a test's window into a write in
  // progress, for progress readings or a second writer.
  void OnPause(std::function<void()> hook);

  // Observation.
  std::vector<Op> Log() const;
  std::vector<std::string> Violations() const;
  int OpenDescriptors() const;  // descriptors opened and not yet closed
  void ClearLog();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mtdsim
