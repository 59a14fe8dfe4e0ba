// The process-wide progress record and the figures the package manager reports.
#include <cstdint>
#include <cstdio>

#include "flash/flash.h"

FlashProgress g_tFlashProgress;

int Zelt_update_Flash_GetProgress(int *step, int *percent) {
  if (step == nullptr || percent == nullptr) return -1;
  const FlashProgress &progress = g_tFlashProgress;
  // The fields are counts kept in 32 bits; read them as the unsigned values they are.
  const int current = progress.iStep;
  const bool nand = progress.bNand != 0;
  const std::uint64_t written = static_cast<std::uint32_t>(progress.iWrittenBytes.load());
  const std::uint64_t total = static_cast<std::uint32_t>(progress.iBytesToWrite.load());
  *step = current;

  // A NAND write is reported from its written fraction alone, in three bands.
  if (nand && current != kFlashIdle) {
    const std::uint64_t b = total == 0 ? 0 : written * 100 / total;
    if (b < 30) {
      *step = kFlashErasing;
      *percent = static_cast<int>(b * 100 / 30);
    } else if (b >= 100) {
      *step = kFlashFinished;
      *percent = 0;
    } else {
      *step = kFlashWriting;
      *percent = static_cast<int>((b - 30) * 100 / 70);
    }
    return 0;
  }
  if (current == kFlashIdle) {
    *percent = 100;
    return 0;
  }
  if (current == kFlashErasing) {
    const std::uint64_t blocks = static_cast<std::uint32_t>(progress.iBlocksToErase.load());
    if (blocks == 0) {
      std::printf("Erase err : blocks is null");
      return -1;
    }
    const std::uint64_t erased = static_cast<std::uint32_t>(progress.iErasedBlocks.load());
    *percent = static_cast<int>(erased * 100 / blocks);
    return 0;
  }
  if (current == kFlashWriting) {
    if (total == 0) {
      std::printf("Write err : totalsize is null");
      return -1;
    }
    // The last chunk is padded to whole write units, so the byte count may pass the
    // image size; the figure stays a percentage.
    const std::uint64_t figure = written * 100 / total;
    *percent = static_cast<int>(figure > 100 ? 100 : figure);
    return 0;
  }
  *percent = 0;
  return 0;
}
