// The flash writer: erases and writes images into the MTD devices of the camera
// ("/dev/mtd0" to "/dev/mtd5") with bad-block handling, and publishes its progress
// for the package manager.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Progress of the write in progress, one record per process. Written by the writer
// and read by the progress query on other threads without a lock, so every field is
// a single 32-bit atomic value.
struct FlashProgress {
  std::atomic<int> bNand{0};           // 1 while the device being written is NAND
  std::atomic<int> iStep{0};           // 0 idle, 1 opening, 2 erasing, 3 writing, 4 finished
  std::atomic<int> iErasedBlocks{0};   // blocks handled so far in the erase step
  std::atomic<int> iWrittenBytes{0};   // bytes written so far
  std::atomic<int> iOpenDevice{-1};    // descriptor held by a generic writer; > 0 while writing
  std::atomic<int> iBlocksToErase{1};  // blocks of the erase step
  std::atomic<int> iBytesToWrite{1};   // byte count of the image
};

extern FlashProgress g_tFlashProgress;

enum FlashStep : int {
  kFlashIdle = 0,
  kFlashOpening = 1,
  kFlashErasing = 2,
  kFlashWriting = 3,
  kFlashFinished = 4,
};

// Generic writers for NOR and NAND devices. size bytes go to device mtd at byte
// offset start after erase length bytes from start were erased (0: up to the end).
// 0 on success, -1 on failure; one generic write at a time per process.
int Zelt_update_Flash_WriteMtd(unsigned mtd, const void *data, int size, unsigned start,
                               unsigned eraseLength);
// The same, reading the image from the stream's current position.
int Zelt_update_Flash_WriteFileMtd(unsigned mtd, FILE *stream, unsigned size, unsigned start,
                                   unsigned eraseLength);
// The same for the partition called name in "/proc/mtd".
int Zelt_update_Flash_WriteMtdByName(const char *name, const void *data, int size, unsigned start,
                                     unsigned eraseLength);
int Zelt_update_Flash_WriteFileMtdByName(const char *name, FILE *stream, unsigned size,
                                         unsigned start, unsigned eraseLength);
// Step (FlashStep) and percent (0..100) of the write in progress; -1 when the
// figures cannot be formed.
int Zelt_update_Flash_GetProgress(int *step, int *percent);

// NAND page writer: every page goes out with an all-0xFF OOB area through the
// page-with-OOB write request; a page that fails to program moves its whole block's
// data to the next good block.
int Zelt_update_NandFlash_WriteMtd(unsigned mtd, const void *data, int size, unsigned start,
                                   unsigned eraseLength);
int Zelt_update_NandFlash_WriteFileMtd(unsigned mtd, FILE *stream, int size, unsigned start,
                                       unsigned eraseLength);

// Device number of the partition called name in the MTD table, or -1.
int Flash_FindMtdByName(const char *name);

// The platform driver's page-with-OOB write request: _IOWR('M', 23, MtdEWritePage).
// Addresses are 32-bit because the platform is a 32-bit system.
struct MtdEWritePage {
  std::uint64_t ullOffset;  // byte offset of the page in the device
  std::uint32_t uDataLen;   // writesize
  std::uint32_t uOobLen;    // oobsize
  std::uint32_t uData;      // address of the page data
  std::uint32_t uOob;       // address of the OOB data
};
// The driver reads the record at these offsets, on the 32-bit camera as on a 64-bit host.
static_assert(sizeof(MtdEWritePage) == 24, "the driver takes a 24-byte record");
static_assert(offsetof(MtdEWritePage, ullOffset) == 0 && offsetof(MtdEWritePage, uDataLen) == 8 &&
                  offsetof(MtdEWritePage, uOobLen) == 12 && offsetof(MtdEWritePage, uData) == 16 &&
                  offsetof(MtdEWritePage, uOob) == 20,
              "the driver's field offsets");
inline constexpr unsigned long MEMEWRITEPAGE = 0xC0184D17UL;

// The seam between the writers and the device: every device call goes through these
// functions, which are the real system calls on the real paths unless a test (the
// MTD simulator) installs its own.
struct FlashDeviceOps {
  int (*pfnOpen)(const char *path, int flags);
  int (*pfnIoctl)(int fd, unsigned long request, void *arg);
  off_t (*pfnLseek)(int fd, off_t offset, int whence);
  ssize_t (*pfnWrite)(int fd, const void *buffer, size_t count);
  int (*pfnClose)(int fd);
  FILE *(*pfnOpenMtdTable)();               // "/proc/mtd", open for reading
  void (*pfnPause)(unsigned microseconds);  // the writers' yield to the rest of the system
};

// The real calls.
const FlashDeviceOps &Flash_RealDeviceOps();
// Installs ops (null: the real calls) and returns the ones installed before. Not
// locked: install before a write starts.
FlashDeviceOps Flash_SetDeviceOps(const FlashDeviceOps *ops);
const FlashDeviceOps &Flash_DeviceOps();

// Writes one NAND page with its OOB area through the build's page-write request:
// the platform record MEMEWRITEPAGE when built with FLASH_PLATFORM_WRITEPAGE, the
// mainline MEMWRITE request (struct mtd_write_req) otherwise. The result is the
// ioctl's: negative on failure.
int Flash_WritePage(int fd, std::uint64_t offset, const void *page, std::uint32_t pageLength,
                    const void *oob, std::uint32_t oobLength);
// 1 when built for the platform's page-write request, 0 for the mainline mapping.
int Flash_PlatformWritePage();
