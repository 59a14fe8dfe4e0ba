// The partition name comes from an update package and meets the MTD table: any name
// against any table must give a device number or -1, never a fault.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "flash/flash.h"

namespace {

std::string g_table;

FILE *FuzzTable() {
  // An empty buffer is refused by fmemopen; an empty table is a file with no lines.
  if (g_table.empty()) return std::fopen("/dev/null", "r");
  return fmemopen(g_table.data(), g_table.size(), "r");
}
int NoOpen(const char *, int) {
  errno = ENOENT;
  return -1;
}
int NoIoctl(int, unsigned long, void *) {
  errno = EBADF;
  return -1;
}
off_t NoLseek(int, off_t, int) {
  errno = EBADF;
  return -1;
}
ssize_t NoWrite(int, const void *, size_t) {
  errno = EBADF;
  return -1;
}
int NoClose(int) {
  errno = EBADF;
  return -1;
}
void NoPause(unsigned) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const FlashDeviceOps ops = {NoOpen,  NoIoctl,   NoLseek, NoWrite,
                                     NoClose, FuzzTable, NoPause};
  Flash_SetDeviceOps(&ops);
  if (size == 0) return 0;
  const std::size_t nameLength = data[0] % 32;
  if (size < 1 + nameLength) return 0;
  const std::string name(reinterpret_cast<const char *>(data + 1), nameLength);
  g_table.assign(reinterpret_cast<const char *>(data + 1 + nameLength), size - 1 - nameLength);
  const int mtd = Flash_FindMtdByName(name.c_str());
  if (mtd < -1 || mtd > 0xFFFF) __builtin_trap();
  return 0;
}
