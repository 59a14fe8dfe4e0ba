// The generic writers: erase the range block by block, then write the image in
// large chunks (1 MiB on NOR, one page on NAND), skipping and marking bad NAND
// blocks on the way.
#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "flash/flash.h"
#include "flash/internal.h"

namespace {

using flash_detail::DeviceName;
using flash_detail::kMaxMtd;
using flash_detail::MtdDevice;
using flash_detail::PauseCounter;
using flash_detail::RoundUp;

constexpr std::uint32_t kNorChunk = 1048576;
// Claims the writer between the "Writing now!" test and the open, so that two
// callers cannot both pass the test.
constexpr int kClaimed = INT_MAX;

// The two generic writers differ in their messages and in where the image comes
// from; everything else is one algorithm.
struct Source {
  const char *pszFunction;
  const std::uint8_t *pData;  // memory form
  FILE *pStream;              // stream form
  bool bStream;
  bool IsStream() const { return bStream; }
};

// Every way out leaves the device closed and the record idle, so the next write can
// start.
class WriterClaim {
 public:
  explicit WriterClaim(MtdDevice &device) : device_(device) {}
  WriterClaim(const WriterClaim &) = delete;
  WriterClaim &operator=(const WriterClaim &) = delete;
  ~WriterClaim() {
    device_.Close();
    g_tFlashProgress.iOpenDevice = -1;
    g_tFlashProgress.iStep = kFlashIdle;
  }

 private:
  MtdDevice &device_;
};

int WriteGeneric(const Source &source, unsigned mtd, std::uint32_t size, unsigned start,
                 unsigned eraseLength) {
  FlashProgress &progress = g_tFlashProgress;
  const bool fromStream = source.IsStream();
  if (mtd > kMaxMtd) {
    std::printf("Param err : iMtdBlockNum = %d\n", static_cast<int>(mtd));
    return -1;
  }
  // Without an image there is nothing to copy from; refusing before the device is
  // opened keeps its contents.
  if (fromStream && source.pStream == nullptr) {
    std::printf("ReadFile err");
    return -1;
  }
  if (!fromStream && source.pData == nullptr && size != 0) {
    std::printf("No data to Write");
    return -1;
  }
  int idle = -1;
  if (!progress.iOpenDevice.compare_exchange_strong(idle, kClaimed)) {
    std::printf("Writing now!");
    return -1;
  }
  MtdDevice device;
  WriterClaim claim(device);
  const DeviceName name(mtd);

  progress.bNand = 0;
  // A NAND write reports its progress from these two counts from the start; left
  // from the previous write they would show this one finished while it erases.
  progress.iWrittenBytes = 0;
  progress.iBytesToWrite = static_cast<int>(size);
  progress.iStep = kFlashOpening;
  int fd = device.Open(name.c_str(), O_RDWR | O_SYNC);
  if (fd < 0) {
    std::printf("Device open err : device = %s, ret = %d", name.c_str(), fd);
    return -1;
  }
  progress.iOpenDevice = fd;

  mtd_info_user info{};
  int ret = device.GetInfo(&info);
  if (ret < 0) {
    std::printf("This doesn't seem to be a valid MTD flash device :%s ret = %d\n", name.c_str(),
                ret);
    return -1;
  }
  if (info.type == MTD_NANDFLASH) {
    progress.bNand = 1;
  } else if (info.type != MTD_NORFLASH) {
    std::printf("This doesn't seem to be a valid MTD flash device :%s type = %d ret = %d\n",
                name.c_str(), static_cast<int>(info.type), 0);
    return -1;
  }
  // A driver reporting no erase or write unit would make every block and chunk
  // computation below meaningless (and divide by zero); NAND pages must tile the
  // blocks for a failed block's pages to be found again.
  if (info.erasesize == 0 || info.writesize == 0 || info.writesize > kNorChunk ||
      (progress.bNand != 0 && info.erasesize % info.writesize != 0)) {
    std::printf(
        "This doesn't seem to be a valid MTD flash device :%s erasesize = %u writesize = %u\n",
        name.c_str(), info.erasesize, info.writesize);
    return -1;
  }
  const bool nand = progress.bNand != 0;
  const int deviceSize = static_cast<int>(info.size);
  if (size > info.size) {
    std::printf("Size %d won't fit into %s : device size = %d\n", static_cast<int>(size),
                name.c_str(), deviceSize);
    return -1;
  }
  if (start % info.erasesize != 0) {
    std::printf("Start pos %d won't fit into %s : device size = %d\n", static_cast<int>(start),
                name.c_str(), deviceSize);
    return -1;
  }
  if (eraseLength % info.erasesize != 0) {
    std::printf("Erase pos %d won't fit into %s : device size = %d\n",
                static_cast<int>(eraseLength), name.c_str(), deviceSize);
    return -1;
  }
  // Ranges that leave the device are refused here, before anything is erased: a
  // start past the end would make the block count wrap, and an image or erase range
  // running past the end could only fail half-way, with the old contents gone.
  if (start > info.size) {
    std::printf("Start pos %d won't fit into %s : device size = %d\n", static_cast<int>(start),
                name.c_str(), deviceSize);
    return -1;
  }
  if (std::uint64_t{start} + eraseLength > info.size) {
    std::printf("Erase pos %d won't fit into %s : device size = %d\n",
                static_cast<int>(eraseLength), name.c_str(), deviceSize);
    return -1;
  }
  if (std::uint64_t{start} + size > info.size) {
    std::printf("Size %d won't fit into %s : device size = %d\n", static_cast<int>(size),
                name.c_str(), deviceSize);
    return -1;
  }

  // Erase step.
  progress.iStep = kFlashErasing;
  progress.iErasedBlocks = 0;
  const std::uint32_t blocks =
      (eraseLength != 0 ? eraseLength : info.size - start) / info.erasesize;
  progress.iBlocksToErase = static_cast<int>(blocks);
  PauseCounter pause;
  for (std::uint64_t i = 1; i <= blocks; ++i) {
    const auto offset = static_cast<std::uint32_t>(start + (i - 1) * info.erasesize);
    bool bad = false;
    if (nand) {
      int result = device.IsBad(offset);
      if (result < 0) {
        std::perror("ioctl(MEMGETBADBLOCK)\n");
        return -1;
      }
      if (result > 0) {
        (void)std::fprintf(stderr, "Bad block at %x block(s) from %x will be skipped\n",
                           static_cast<unsigned>(i), offset);
        bad = true;
      }
    }
    if (!bad && device.Erase(offset, info.erasesize) < 0) {
      if (!fromStream) {
        std::printf("[%s.%d]While erasing blocks 0x%.8x-0x%.8x on %s: %m\n", source.pszFunction,
                    __LINE__, offset, offset + info.erasesize, name.c_str());
      }
      return -1;
    }
    progress.iErasedBlocks = static_cast<int>(i);
    pause.Add(info.erasesize);
  }

  // Write step.
  progress.iWrittenBytes = 0;
  progress.iStep = kFlashWriting;
  progress.iBytesToWrite = static_cast<int>(size);
  if (size == 0) {
    if (fromStream || source.pData == nullptr) std::printf("No data to Write");
    return 0;
  }
  const std::uint32_t chunk = nand ? info.writesize : info.writesize * (kNorChunk / info.writesize);
  CommonPtr<std::uint8_t> buffer(
      static_cast<std::uint8_t *>(COMMON_MALLOC(static_cast<int>(chunk))));
  if (buffer == nullptr) return -1;
  if (start != 0) {
    off_t where = device.Seek(start);
    if (where < 0) {
      if (fromStream) {
        std::printf("While seeking to start of %s: %d\n", name.c_str(), static_cast<int>(where));
      } else {
        std::printf("[%s.%d]While seeking to start of %s: %d\n", source.pszFunction, __LINE__,
                    name.c_str(), static_cast<int>(where));
      }
      return -1;
    }
  }
  if (start >= info.size) return -1;

  std::uint64_t p = start;
  std::int64_t remaining = size;
  std::uint64_t consumed = 0;
  bool pending = false;           // the buffer holds a chunk read but not yet written
  std::uint32_t pendingRead = 0;  // stream bytes behind that chunk
  std::uint8_t *const buf = buffer.get();
  for (;;) {
    std::uint32_t length = chunk;
    if (remaining < chunk) {
      length = RoundUp(static_cast<std::uint64_t>(remaining), info.writesize);
      if (!fromStream) {
        std::memcpy(buf, source.pData + consumed, static_cast<std::size_t>(remaining));
        std::memset(buf + remaining, 0xFF, chunk - static_cast<std::uint32_t>(remaining));
      }
    }
    bool skipped = false;
    if (nand) {
      int bad = device.IsBad(p);
      if (bad < 0) {
        std::perror("ioctl(MEMGETBADBLOCK)\n");
        return -1;
      }
      if (bad > 0) {
        (void)std::fprintf(stderr,
                           fromStream ? "Bad block from %x will be skipped\n"
                                      : "Bad block  from %x will be skipped\n",
                           static_cast<unsigned>(p));
        p += length;
        skipped = true;
      }
    }
    if (!skipped) {
      if (device.Seek(static_cast<off_t>(p)) != static_cast<off_t>(p)) return -1;
      if (fromStream && !pending) {
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, chunk));
        if (want < chunk) std::memset(buf, 0xFF, chunk);
        if (std::fread(buf, 1, want, source.pStream) != want) {
          std::printf("ReadFile err");
          return -1;
        }
        pending = true;
        pendingRead = want;
      }
      const std::uint8_t *from =
          (!fromStream && remaining >= chunk) ? source.pData + consumed : buf;
      const ssize_t count = device.Write(from, length);
      const auto written = static_cast<unsigned>(progress.iWrittenBytes.load());
      if (count == static_cast<ssize_t>(length)) {
        p += length;
        remaining -= length;
        consumed += length;
        progress.iWrittenBytes += static_cast<int>(length);
        pending = false;
        pause.Add(length, !fromStream);
      } else {
        if (count < 0 && fromStream) {
          std::printf("While writing data to 0x%08x-0x%08x on %s\n", written, written + length,
                      name.c_str());
        } else if (count < 0) {
          std::printf("[%s.%d]While writing data to 0x%08x-0x%08x on %s\n", source.pszFunction,
                      __LINE__, written, written + length, name.c_str());
        } else if (fromStream) {
          std::printf(
              "Short write count returned while writing to x%08x-0x%08x on %s: %d/%d bytes "
              "written to flash ret = %d\n",
              written, written + length, name.c_str(), static_cast<int>(written + count),
              static_cast<int>(size), static_cast<int>(count));
        } else {
          std::printf(
              "[%s.%d]Short write count returned while writing to x%08x-0x%08x on %s: %d/%d "
              "bytes written to flash\n",
              source.pszFunction, __LINE__, written, written + length, name.c_str(),
              static_cast<int>(written + count), static_cast<int>(size));
        }
        if (!nand) return -1;
        std::printf("Marking block at %08lx bad\n", static_cast<unsigned long>(p));
        // The marker goes to the block's start: the kernel writes it into the OOB of
        // the page it is given, and only the first page's marker is read at boot.
        const std::uint64_t blockStart = p / info.erasesize * info.erasesize;
        // A block that failed to program and cannot be marked would be read back as
        // part of the image; the write cannot be called a success then.
        if (device.MarkBad(blockStart) < 0) {
          std::printf("MEMSETBADBLOCK");
          return -1;
        }
        // The pages of this block written before the failure now sit in a bad
        // block that readers skip: they go again, from the next good block on.
        const std::uint64_t back = p - blockStart;
        if (back > 0) {
          consumed -= back;
          remaining += static_cast<std::int64_t>(back);
          progress.iWrittenBytes -= static_cast<int>(back);
          if (fromStream) {
            if (fseeko(source.pStream, -static_cast<off_t>(back + pendingRead), SEEK_CUR) != 0) {
              std::perror("fseek");
              return -1;
            }
            pending = false;
          }
        }
        p += length;
      }
    }
    if (remaining <= 0) break;
    if (p >= info.size) return -1;
  }
  progress.iStep = kFlashFinished;
  return 0;
}

}  // namespace

int Zelt_update_Flash_WriteMtd(unsigned mtd, const void *data, int size, unsigned start,
                               unsigned eraseLength) {
  const Source source{"Zelt_update_Flash_WriteMtd", static_cast<const std::uint8_t *>(data),
                      nullptr, false};
  return WriteGeneric(source, mtd, static_cast<std::uint32_t>(size), start, eraseLength);
}

int Zelt_update_Flash_WriteFileMtd(unsigned mtd, FILE *stream, unsigned size, unsigned start,
                                   unsigned eraseLength) {
  std::printf("[%s.%d] \n", "Zelt_update_Flash_WriteFileMtd", __LINE__);
  const Source source{"Zelt_update_Flash_WriteFileMtd", nullptr, stream, true};
  return WriteGeneric(source, mtd, size, start, eraseLength);
}
