// The NAND page writer: every page goes out together with an all-0xFF OOB area; a
// page that fails to program sends the whole block's data on to the next good block.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash/flash.h"
#include "flash/internal.h"

namespace {

using flash_detail::DeviceName;
using flash_detail::kMaxMtd;
using flash_detail::MtdDevice;
using flash_detail::PauseCounter;
using flash_detail::RoundUp;

constexpr std::uint32_t kPageBufferSize = 8192;
constexpr std::uint32_t kOobBufferSize = 512;
constexpr unsigned kRecoveryPauseMicroseconds = 1000;

// Process-wide, as the writer is not re-entrant.
std::array<std::uint8_t, kPageBufferSize> g_aPageBuffer;
std::array<std::uint8_t, kOobBufferSize> g_aOobBuffer;

struct PageSource {
  const char *pszFunction;
  const std::uint8_t *pData;  // memory form
  FILE *pStream;              // stream form
  bool bStream;
};

// Messages of the write loop go to standard output in the memory form and to
// standard error in the stream form.
FILE *LoopOut(const PageSource &source) { return source.bStream ? stderr : stdout; }

// Failures of a device call: the memory form prints the call's name, the stream form
// reports it with the error text.
void ReportCall(const PageSource &source, const char *call) {
  if (source.bStream) {
    std::perror(call);
  } else {
    std::printf("%s", call);
  }
}

class IdleOnExit {
 public:
  explicit IdleOnExit(MtdDevice &device) : device_(device) {}
  IdleOnExit(const IdleOnExit &) = delete;
  IdleOnExit &operator=(const IdleOnExit &) = delete;
  ~IdleOnExit() {
    device_.Close();
    g_tFlashProgress.iStep = kFlashIdle;
  }

 private:
  MtdDevice &device_;
};

int WritePages(const PageSource &source, unsigned mtd, int size, unsigned start,
               unsigned eraseLength) {
  std::printf("Nand Flash !!!");
  if (mtd > kMaxMtd) {
    std::printf("Param err : iMtdBlockNum = %d\n", static_cast<int>(mtd));
    return -1;
  }
  if (source.bStream ? source.pStream == nullptr : source.pData == nullptr) return -1;
  // A negative size would index the page buffer backwards.
  if (size < 0) {
    std::printf("Param err : size = %d\n", size);
    return -1;
  }
  FlashProgress &progress = g_tFlashProgress;
  progress.bNand = 1;
  progress.iStep = kFlashOpening;
  progress.iBytesToWrite = size;
  progress.iWrittenBytes = 0;
  g_aOobBuffer.fill(0xFF);

  MtdDevice device;
  IdleOnExit idle(device);
  const DeviceName name(mtd);
  if (device.Open(name.c_str(), O_RDWR) < 0) {
    std::perror(name.c_str());
    return -1;
  }
  mtd_info_user info{};
  if (device.GetInfo(&info) < 0) {
    std::perror("MEMGETINFO");
    return -1;
  }
  const std::uint32_t es = info.erasesize;
  const std::uint32_t ws = info.writesize;
  // Pages larger than the buffers would be written past their ends, and a geometry
  // without whole pages per block breaks the block recovery below; neither is a
  // NAND device this writer can serve.
  if (info.type != MTD_NANDFLASH || es == 0 || ws == 0 || ws > kPageBufferSize ||
      info.oobsize > kOobBufferSize || es % ws != 0) {
    std::printf("This doesn't seem to be a valid MTD flash device :%s type = %d ret = %d\n",
                name.c_str(), static_cast<int>(info.type), 0);
    return -1;
  }
  const int deviceSize = static_cast<int>(info.size);
  // The range must lie inside the device and start on a block: anything else would
  // erase and write across blocks the caller did not name.
  if (start % es != 0 || start > info.size) {
    std::printf("Start pos %d won't fit into %s : device size = %d\n", static_cast<int>(start),
                name.c_str(), deviceSize);
    return -1;
  }
  if (eraseLength % es != 0 || std::uint64_t{start} + eraseLength > info.size) {
    std::printf("Erase pos %d won't fit into %s : device size = %d\n",
                static_cast<int>(eraseLength), name.c_str(), deviceSize);
    return -1;
  }
  // An image that cannot fit is refused before the erase, so the partition keeps
  // what it holds; a last partial page counts as a whole one.
  if (RoundUp(static_cast<std::uint32_t>(size), ws) > std::uint64_t{info.size} - start) {
    (void)std::fprintf(
        stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
        size, static_cast<int>(ws), info.oobsize, info.size);
    std::perror("Input file does not fit into device");
    return -1;
  }

  // Erase step.
  const std::uint32_t blocks = (eraseLength != 0 ? eraseLength : info.size - start) / es;
  progress.iBlocksToErase = static_cast<int>(blocks);
  PauseCounter erasePause;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const std::uint32_t offset = start + i * es;
    const int bad = device.IsBad(offset);
    if (bad < 0) {
      std::perror("ioctl(MEMGETBADBLOCK)");
      return -1;
    }
    if (bad > 0) {
      (void)std::fprintf(stderr, "Bad block at %x block(s) from %x will be skipped\n", offset, ~0u);
    } else if (device.Erase(offset, es) < 0) {
      std::printf("[%s.%d]While erasing blocks 0x%.8x-0x%.8x on %s: %m\n", source.pszFunction,
                  __LINE__, offset, offset + es, name.c_str());
      // A block that cannot be erased still holds old data; programming over it
      // would leave a corrupt image that reads as good. It is retired instead, and
      // the write skips it like any bad block.
      (void)std::fprintf(LoopOut(source), "Marking block at %08lx bad\n",
                         static_cast<unsigned long>(offset));
      if (device.MarkBad(offset) < 0) {
        ReportCall(source, "MEMSETBADBLOCK");
        return -1;
      }
    }
    erasePause.Add(es);
  }

  if (size == 0) return 0;
  std::int64_t remaining = size;

  // Write loop.
  PauseCounter freshPause;
  PauseCounter &pause = source.bStream ? erasePause : freshPause;
  std::uint64_t p = start;
  std::int64_t b = -1;  // start of the block being written
  std::uint64_t consumed = 0;
  std::uint8_t *const page = g_aPageBuffer.data();
  bool done = false;
  while (!done) {
    bool stop = false;
    while (b != static_cast<std::int64_t>(p / es * es)) {
      if (p >= info.size) {
        stop = true;
        break;
      }
      b = static_cast<std::int64_t>(p / es * es);
      std::printf("Writing data to block %d at offset 0x%x\n", static_cast<int>(b / es),
                  static_cast<unsigned>(b));
      const int bad = device.IsBad(static_cast<std::uint64_t>(b));
      if (bad < 0) {
        std::perror("ioctl(MEMGETBADBLOCK)");
        stop = true;
        break;
      }
      if (bad > 0) {
        (void)std::fprintf(LoopOut(source), "Bad block at %x block(s) from %x will be skipped\n",
                           static_cast<unsigned>(b), static_cast<unsigned>(b));
        p = static_cast<std::uint64_t>(b) + es;
      }
      pause.Add(es);
    }
    if (stop) break;

    std::uint32_t copy = ws;
    if (remaining < ws) {
      std::fill(page + remaining, page + kPageBufferSize, std::uint8_t{0xFF});
      copy = static_cast<std::uint32_t>(remaining);
    }
    if (source.bStream) {
      if (std::fread(page, 1, copy, source.pStream) != copy) {
        std::perror("File I/O error on input file");
        break;
      }
      consumed += copy;
    } else {
      const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size) - consumed, copy);
      std::memcpy(page, source.pData + consumed, n);
      consumed += n;
    }

    if (Flash_WritePage(device.fd(), p, page, ws, g_aOobBuffer.data(), info.oobsize) >= 0) {
      remaining -= copy;
      progress.iWrittenBytes += static_cast<int>(copy);
      p += ws;
      pause.Add(ws);
      if (remaining == 0) return 0;
    } else {
      std::printf("%s\n", std::string(50, '!').c_str());
      ReportCall(source, "ioctl(MEMEWRITEPAGE)");
      const std::uint64_t blockStart = static_cast<std::uint64_t>(b);
      const std::uint64_t k = (p - blockStart) / ws;
      consumed -= copy + k * ws;
      (void)std::fprintf(LoopOut(source), "Erasing failed write from %08lx-%08lx\n",
                         static_cast<unsigned long>(blockStart),
                         static_cast<unsigned long>(blockStart + es - 1));
      if (device.Erase(static_cast<std::uint32_t>(blockStart), es) < 0) {
        ReportCall(source, "MEMERASE");
        break;
      }
      (void)std::fprintf(LoopOut(source), "Marking block at %08lx bad\n",
                         static_cast<unsigned long>(blockStart));
      // An erased block that stays unmarked would read as a block of 0xFF in the
      // middle of the image: the write cannot succeed past it.
      if (device.MarkBad(blockStart) < 0) {
        ReportCall(source, "MEMSETBADBLOCK");
        break;
      }
      remaining += static_cast<std::int64_t>(k * ws);
      progress.iWrittenBytes -= static_cast<int>(k * ws);
      if (source.bStream &&
          fseeko(source.pStream, -static_cast<off_t>(copy + k * ws), SEEK_CUR) != 0) {
        std::perror("fseek");
        (void)std::fprintf(stderr, "Failed to seek backwards to recover from write error\n");
        break;
      }
      Flash_DeviceOps().pfnPause(kRecoveryPauseMicroseconds);
      p = blockStart + es;
    }
    done = p >= info.size;
  }

  // Out of device, or a failure that ends the write, with data left.
  if (remaining > 0) {
    if (source.bStream) {
      std::perror("Data was only partially written due to error\n");
    } else {
      std::printf("Data was only partially written due to error\n");
    }
    return -1;
  }
  return 0;
}

}  // namespace

int Zelt_update_NandFlash_WriteMtd(unsigned mtd, const void *data, int size, unsigned start,
                                   unsigned eraseLength) {
  const PageSource source{"Zelt_update_NandFlash_WriteMtd", static_cast<const std::uint8_t *>(data),
                          nullptr, false};
  return WritePages(source, mtd, size, start, eraseLength);
}

int Zelt_update_NandFlash_WriteFileMtd(unsigned mtd, FILE *stream, int size, unsigned start,
                                       unsigned eraseLength) {
  const PageSource source{"Zelt_update_NandFlash_WriteFileMtd", nullptr, stream, true};
  return WritePages(source, mtd, size, start, eraseLength);
}
