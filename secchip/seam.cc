// The device seam: the real system calls unless a test installs its own drivers.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "secchip/internal.h"

namespace {

int RealOpen(const char *path, int flags) { return ::open(path, flags); }
int RealIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int RealClose(int fd) { return ::close(fd); }

constexpr SecChipOps kRealOps = {RealOpen, RealIoctl, RealClose};

SecChipOps g_tOps = kRealOps;

}  // namespace

void SecChip_SetOps(const SecChipOps *ops) { g_tOps = ops != nullptr ? *ops : kRealOps; }

const SecChipOps &secchip::Ops() { return g_tOps; }
