// Internal to the flash writer: one open MTD device behind the seam, and the pause
// rule shared by the writers.
#pragma once

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>

#include "flash/flash.h"

namespace flash_detail {

inline constexpr unsigned kMaxMtd = 5;
inline constexpr std::uint32_t kPauseBytes = 524288;  // yield after every 512 KiB
inline constexpr unsigned kPauseMicroseconds = 10000;

// "/dev/mtd%d" for a device number already checked against kMaxMtd.
struct DeviceName {
  char szText[16];
  explicit DeviceName(unsigned mtd) { std::snprintf(szText, sizeof szText, "/dev/mtd%u", mtd); }
  const char *c_str() const { return szText; }
};

// Owns the descriptor of an open device; closes it through the seam.
class MtdDevice {
 public:
  MtdDevice() = default;
  MtdDevice(const MtdDevice &) = delete;
  MtdDevice &operator=(const MtdDevice &) = delete;
  ~MtdDevice() { Close(); }

  int Open(const char *path, int flags) {
    fd_ = Flash_DeviceOps().pfnOpen(path, flags);
    return fd_;
  }
  void Close() {
    if (fd_ >= 0) Flash_DeviceOps().pfnClose(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  int GetInfo(mtd_info_user *info) const {
    return Flash_DeviceOps().pfnIoctl(fd_, MEMGETINFO, info);
  }
  // 1 bad, 0 good, negative on failure.
  int IsBad(std::uint64_t offset) const {
    loff_t where = static_cast<loff_t>(offset);
    return Flash_DeviceOps().pfnIoctl(fd_, MEMGETBADBLOCK, &where);
  }
  int MarkBad(std::uint64_t offset) const {
    loff_t where = static_cast<loff_t>(offset);
    return Flash_DeviceOps().pfnIoctl(fd_, MEMSETBADBLOCK, &where);
  }
  int Erase(std::uint32_t offset, std::uint32_t length) const {
    erase_info_user range{offset, length};
    return Flash_DeviceOps().pfnIoctl(fd_, MEMERASE, &range);
  }
  off_t Seek(off_t offset) const { return Flash_DeviceOps().pfnLseek(fd_, offset, SEEK_SET); }
  ssize_t Write(const void *buffer, std::size_t count) const {
    return Flash_DeviceOps().pfnWrite(fd_, buffer, count);
  }

 private:
  int fd_ = -1;
};

// The writers give the processor away every 512 KiB erased or written so that the
// rest of the camera (video, network) stays responsive during a long write.
class PauseCounter {
 public:
  // Pause once more than 512 KiB were counted (atLeast: once 512 KiB were reached).
  void Add(std::uint32_t bytes, bool atLeast = false) {
    count_ += bytes;
    if (count_ > kPauseBytes || (atLeast && count_ == kPauseBytes)) {
      count_ = 0;
      Flash_DeviceOps().pfnPause(kPauseMicroseconds);
    }
  }

 private:
  std::uint64_t count_ = 0;
};

// The smallest multiple of unit that holds length.
inline std::uint32_t RoundUp(std::uint64_t length, std::uint32_t unit) {
  return static_cast<std::uint32_t>((length + unit - 1) / unit * unit);
}

}  // namespace flash_detail
