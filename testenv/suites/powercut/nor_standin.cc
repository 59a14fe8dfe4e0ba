// The power-cut camera's flash: block2mtd over a virtio disk, which the kernel reports
// as MTD_RAM. It stands in for the camera's NOR flash (erase to 0xFF, byte-wise
// writes, no bad blocks), so this build of the service, and only it, sees the type
// the chip would report; every other call goes to the device unchanged.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "flash/flash.h"

namespace {

int NorIoctl(int fd, unsigned long request, void *arg) {
  const int result = Flash_RealDeviceOps().pfnIoctl(fd, request, arg);
  if (result == 0 && request == MEMGETINFO) {
    auto *info = static_cast<mtd_info_user *>(arg);
    if (info->type == MTD_RAM) info->type = MTD_NORFLASH;
  }
  return result;
}

const bool installed = [] {
  FlashDeviceOps ops = Flash_RealDeviceOps();
  ops.pfnIoctl = NorIoctl;
  Flash_SetDeviceOps(&ops);
  return true;
}();

}  // namespace
