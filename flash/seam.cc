// The device seam: the real system calls unless a test installs its own.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "flash/flash.h"

namespace {

// Every descriptor opened through the seam gets O_CLOEXEC, so it is not inherited by programs
// started with exec.
int RealOpen(const char *path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int RealIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
off_t RealLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t RealWrite(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
int RealClose(int fd) { return ::close(fd); }
// The "e" mode flag is the glibc form of close-on-exec for the stream's descriptor.
FILE *RealOpenMtdTable() { return std::fopen("/proc/mtd", "re"); }
void RealPause(unsigned microseconds) { ::usleep(microseconds); }

constexpr FlashDeviceOps kRealOps = {RealOpen,  RealIoctl,        RealLseek, RealWrite,
                                     RealClose, RealOpenMtdTable, RealPause};

FlashDeviceOps g_tOps = kRealOps;

}  // namespace

const FlashDeviceOps &Flash_RealDeviceOps() { return kRealOps; }

// A null table restores the real calls. The table in force before the call is returned, so a test
// can reinstate it when it finishes.
FlashDeviceOps Flash_SetDeviceOps(const FlashDeviceOps *ops) {
  FlashDeviceOps previous = g_tOps;
  g_tOps = ops != nullptr ? *ops : kRealOps;
  return previous;
}

// This returns a reference to the live table, so a later Flash_SetDeviceOps changes what the
// caller sees.
const FlashDeviceOps &Flash_DeviceOps() { return g_tOps; }
