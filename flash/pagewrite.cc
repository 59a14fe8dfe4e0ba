// One NAND page with its OOB area, through the request the kernel we are built for
// understands. The platform's MTD driver has its own request, MEMEWRITEPAGE, with a
// 24-byte record of 32-bit addresses; a mainline kernel does not know it and answers
// ENOTTY, so for a mainline kernel the same page goes out as MEMWRITE (data + OOB).
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "flash/flash.h"

static_assert(_IOWR('M', 23, MtdEWritePage) == MEMEWRITEPAGE,
              "the record must match the driver's request number");

#ifndef FLASH_PLATFORM_WRITEPAGE
#define FLASH_PLATFORM_WRITEPAGE 0
#endif

namespace {

#if FLASH_PLATFORM_WRITEPAGE
// The record carries 32-bit addresses. On the 32-bit platform every pointer fits;
// on a 64-bit host (where this build only runs against the simulator) the page and
// its OOB are copied into a buffer mapped below 4 GiB first.
constexpr std::uint32_t kBounceData = 8192;
constexpr std::uint32_t kBounceOob = 512;

std::uint8_t *LowBuffer() {
  static std::uint8_t *const buffer = []() -> std::uint8_t * {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *hint = reinterpret_cast<void *>(std::uintptr_t{0x10000000});
    void *p = mmap(hint, kBounceData + kBounceOob, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<std::uintptr_t>(p) + kBounceData + kBounceOob > 0xFFFFFFFFu) {
      munmap(p, kBounceData + kBounceOob);
      return nullptr;
    }
    return static_cast<std::uint8_t *>(p);
  }();
  return buffer;
}

bool Fits32(const void *p, std::uint32_t length) {
  return reinterpret_cast<std::uintptr_t>(p) + length <= 0xFFFFFFFFu;
}
#endif

}  // namespace

int Flash_PlatformWritePage() { return FLASH_PLATFORM_WRITEPAGE; }

int Flash_WritePage(int fd, std::uint64_t offset, const void *page, std::uint32_t pageLength,
                    const void *oob, std::uint32_t oobLength) {
#if FLASH_PLATFORM_WRITEPAGE
  if (!Fits32(page, pageLength) || !Fits32(oob, oobLength)) {
    std::uint8_t *low = LowBuffer();
    if (low == nullptr || pageLength > kBounceData || oobLength > kBounceOob) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(low, page, pageLength);
    std::memcpy(low + kBounceData, oob, oobLength);
    page = low;
    oob = low + kBounceData;
  }
  MtdEWritePage record{};
  record.ullOffset = offset;
  record.uDataLen = pageLength;
  record.uOobLen = oobLength;
  record.uData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page));
  record.uOob = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(oob));
  return Flash_DeviceOps().pfnIoctl(fd, MEMEWRITEPAGE, &record);
#else
  // MTD_OPS_PLACE_OOB: the OOB bytes land where they stand; with an all-0xFF area
  // the controller's ECC and the bad-block marker stay exactly as a plain page
  // write leaves them.
  mtd_write_req request{};
  request.start = offset;
  request.len = pageLength;
  request.ooblen = oobLength;
  request.usr_data = reinterpret_cast<std::uintptr_t>(page);
  request.usr_oob = oobLength != 0 ? reinterpret_cast<std::uintptr_t>(oob) : 0;
  request.mode = MTD_OPS_PLACE_OOB;
  return Flash_DeviceOps().pfnIoctl(fd, MEMWRITE, &request);
#endif
}
