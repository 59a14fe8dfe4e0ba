// Throw-away stand-in: only the plain "/dev/alpu_encry" and "/dev/hi_encry_ex" paths.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "secchip/secchip.h"

namespace {
int RealOpen(const char *path, int flags) { return open(path, flags); }
int RealIoctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
SecChipOps g_ops{RealOpen, RealIoctl, close};
}  // namespace

// A null argument restores the real calls. Otherwise the table is copied, so the caller's struct
// need not outlive this call.
void SecChip_SetOps(const SecChipOps *ops) {
  g_ops = ops ? *ops : SecChipOps{RealOpen, RealIoctl, close};
}

int Encry_GetUserInfo(int area, unsigned char *out, unsigned length) {
  if ((area != 2 && area != 3) || length > 32 || out == nullptr) return -1;
  // The alpu node is tried first, and hi_encry_ex is tried only when that open fails. The first
  // node that opens decides the result, and its descriptor is closed before the ioctl's result is
  // returned.
  int fd = g_ops.pfnOpen("/dev/alpu_encry", O_RDWR);
  if (fd >= 0) {
    int rc = g_ops.pfnIoctl(fd, 0x0F03, out);
    g_ops.pfnClose(fd);
    return rc;
  }
  fd = g_ops.pfnOpen("/dev/hi_encry_ex", O_RDWR);
  if (fd >= 0) {
    int rc = g_ops.pfnIoctl(fd, 0x0E03, out);
    g_ops.pfnClose(fd);
    return rc;
  }
  return -1;
}

int Encry_GetLotNumber(unsigned char out[8]) {
  unsigned char a[8] = {};
  int fd = g_ops.pfnOpen("/dev/alpu_encry", O_RDWR);
  if (fd >= 0) {
    int rc = g_ops.pfnIoctl(fd, 0x0F05, a);
    g_ops.pfnClose(fd);
    if (rc != 0) return rc;
    // Only bytes 0, 1 and 5 to 7 come from the driver, and bytes 2 to 4 are fixed. out is written
    // only after a zero ioctl result.
    const unsigned char b[8] = {a[0], a[1], 0x00, 0x0C, 0x69, a[5], a[6], a[7]};
    for (int i = 0; i < 8; ++i) out[i] = b[i];
    return 0;
  }
  return -1;
}
