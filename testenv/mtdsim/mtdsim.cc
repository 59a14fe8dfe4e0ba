// The simulated MTD devices behind the flash writer's seam.
#include "testenv/mtdsim/mtdsim.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "flash/flash.h"

namespace mtdsim {
namespace {

// Device numbers run 0 to 15, which is why ParseDevicePath accepts at most two digits.
constexpr int kMaxDevices = 16;

// One simulated MTD device. The reported* fields start equal to the geometry, but a test can
// change them so that MEMGETINFO reports other values while every check here still uses the true
// geometry.
struct Device {
  Geometry geometry;
  int reportedType = 0;
  std::uint32_t reportedErasesize = 0;
  std::uint32_t reportedWritesize = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> oob;
  std::vector<bool> bad;                   // per block
  std::map<std::uint32_t, int> failErase;  // block -> failing calls left
  std::map<std::uint32_t, int> failWrite;  // offset -> failing calls left
  std::map<std::uint32_t, int> failPage;   // page offset -> failing calls left
  std::map<std::uint32_t, std::pair<std::uint32_t, int>> shortWrite;  // offset -> count, calls left
  // Countdowns of calls that are to fail for the whole device, consumed by TakeFailure.
  int failMarkBad = 0;
  int failOpen = 0;
  int failGetInfo = 0;
  int failGetBad = 0;

  bool IsNand() const { return geometry.type == kNand; }
  // Exact, since AddDevice requires size to be a multiple of erasesize.
  std::uint32_t Blocks() const { return geometry.size / geometry.erasesize; }
};

// The cursor that SimLseek sets and SimWrite advances; it starts at 0 on open.
struct Descriptor {
  int mtd;
  std::int64_t position;
};

// Takes one failing call from a countdown; true when this call is to fail.
bool TakeFailure(int &left) {
  // Zero or negative counts never fail. For example, a count of 2 fails the next two calls, after
  // which it stays at 0.
  if (left <= 0) return false;
  --left;
  return true;
}
// A key that is not in the table never fails. An exhausted entry stays in the map with count 0.
template <typename Key>
bool TakeFailure(std::map<Key, int> &table, Key key) {
  auto it = table.find(key);
  return it != table.end() && TakeFailure(it->second);
}

// Mimics a system call's failure: -1 with errno set.
int Fail(int error) {
  errno = error;
  return -1;
}

// All simulator state, behind one mutex taken by every Sim* entry point and every Simulator
// method. The log records each operation with a success flag. Violations collect rule breaks,
// mostly without failing the call itself.
struct SimState {
  mutable std::mutex mutex;
  std::map<int, Device> devices;
  std::map<int, Descriptor> descriptors;  // real descriptors of /dev/null, standing for devices
  std::vector<Op> log;
  std::vector<std::string> violations;
  // When set, this text replaces the generated /proc/mtd table.
  std::optional<std::string> procText;
  bool acceptPlatform = false;
  std::function<void()> pauseHook;
  // The ops that were installed before the simulator; the destructor puts them back.
  FlashDeviceOps previous{};

  Device &At(int mtd) {
    auto it = devices.find(mtd);
    if (it == devices.end()) std::abort();  // a test asked for a device it never made
    return it->second;
  }
  // The const overload reuses the non-const lookup, including its abort on an unknown device.
  const Device &At(int mtd) const { return const_cast<SimState *>(this)->At(mtd); }

  // Messages longer than 255 characters are cut by vsnprintf.
  void Violation(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char text[256];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    violations.emplace_back(text);
  }

  // Programming clears bits only: the device keeps old AND new. A writer that needs
  // a bit set again without an erase in between has lost track of the flash.
  void Program(int mtd, std::uint32_t offset, const std::uint8_t *bytes, std::uint32_t length,
               std::vector<std::uint8_t> &target) {
    // For example, a cell holding 0xF0 programmed with 0x0F gives 0xF0 & 0x0F = 0x00 ≠ 0x0F, which
    // records a violation. The cell still becomes 0x00, as real flash would.
    bool setsBits = false;
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint8_t &cell = target[offset + i];
      if ((cell & bytes[i]) != bytes[i]) setsBits = true;
      cell &= bytes[i];
    }
    if (setsBits) Violation("mtd%d: program at 0x%x needs an erase first", mtd, offset);
  }

  // A header line, then one line per device in ascending number order, with size and erasesize as
  // eight hex digits. For example, mtd2 of size 0x100000, erasesize 0x20000, named boot gives
  // mtd2: 00100000 00020000 "boot".
  std::string ProcMtd() const {
    if (procText) return *procText;
    std::string text = "dev:    size   erasesize  name\n";
    for (const auto &[mtd, device] : devices) {
      char line[160];
      (void)std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", mtd, device.geometry.size,
                          device.geometry.erasesize, device.geometry.name.c_str());
      text += line;
    }
    return text;
  }

  int WritePage(int mtd, std::uint64_t offset, const std::uint8_t *data, std::uint64_t length,
                const std::uint8_t *oob, std::uint64_t oobLength) {
    Device &device = At(mtd);
    const Geometry &g = device.geometry;
    if (!device.IsNand()) return Fail(EOPNOTSUPP);
    // Offset and length must be whole pages inside the device. The OOB may be at most oobsize per
    // page written, and at least one buffer must be given. For example, with writesize 2048 and
    // oobsize 64, a 4096-byte write allows up to 128 OOB bytes.
    if (offset % g.writesize != 0 || length % g.writesize != 0 || offset + length > g.size ||
        oobLength > std::uint64_t{g.oobsize} * (length / g.writesize) ||
        (data == nullptr && oob == nullptr)) {
      Violation("mtd%d: page write 0x%llx+%llu oob %llu refused", mtd,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(oobLength));
      return Fail(EINVAL);
    }
    const auto at = static_cast<std::uint32_t>(offset);
    // Armed by FailPageWrite for the exact start offset of the request.
    if (TakeFailure(device.failPage, at)) {
      // A failed program leaves the page in no defined state.
      for (std::uint32_t i = 0; i < g.writesize; ++i) device.data[at + i] = 0;
      log.push_back({Op::kWritePage, mtd, offset, 0, false});
      return Fail(EIO);
    }
    // Writing into a bad block is recorded as a violation, but the bytes are still programmed.
    if (device.bad[at / g.erasesize])
      Violation("mtd%d: page write into bad block at 0x%x", mtd, at);
    if (data != nullptr) Program(mtd, at, data, static_cast<std::uint32_t>(length), device.data);
    if (oob != nullptr && oobLength != 0) {
      // The OOB area is laid out page by page. For example, at 0x1000 with writesize 2048, page 2
      // begins at OOB byte 128 when oobsize is 64.
      const std::uint32_t oobAt = at / g.writesize * g.oobsize;
      Program(mtd, oobAt, oob, static_cast<std::uint32_t>(oobLength), device.oob);
    }
    log.push_back({Op::kWritePage, mtd, offset, length, true});
    return 0;
  }
};

// Set by the Simulator constructor. The ops table holds plain function pointers, so this is how
// the Sim* functions reach the state.
SimState *g_state = nullptr;

// "/dev/mtd<n>" exactly; -1 for anything else.
int ParseDevicePath(const char *path) {
  constexpr char kPrefix[] = "/dev/mtd";
  if (path == nullptr || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char *digits = path + sizeof kPrefix - 1;
  if (*digits == '\0' || std::strlen(digits) > 2) return -1;
  int number = 0;
  for (const char *c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    number = number * 10 + (*c - '0');
  }
  return number;
}

// An unknown path is logged with device -1 and recorded as a violation. An armed failOpen gives
// EBUSY. An open without O_RDWR is recorded as a violation but still succeeds.
int SimOpen(const char *path, int flags) {
  std::lock_guard lock(g_state->mutex);
  const int mtd = ParseDevicePath(path);
  if (mtd < 0 || g_state->devices.count(mtd) == 0) {
    g_state->Violation("open of %s, which is not a simulated device", path ? path : "(null)");
    g_state->log.push_back({Op::kOpen, -1, 0, 0, false});
    return Fail(ENOENT);
  }
  Device &device = g_state->At(mtd);
  if (TakeFailure(device.failOpen)) {
    g_state->log.push_back({Op::kOpen, mtd, 0, 0, false});
    return Fail(EBUSY);
  }
  if ((flags & O_ACCMODE) != O_RDWR) g_state->Violation("mtd%d opened without O_RDWR", mtd);
  // A real descriptor number, so that nothing else in the process can hold it.
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  g_state->descriptors[fd] = {mtd, 0};
  g_state->log.push_back({Op::kOpen, mtd, 0, 0, true});
  return fd;
}

// Callers hold the mutex.
Descriptor *Find(int fd) {
  auto it = g_state->descriptors.find(fd);
  return it == g_state->descriptors.end() ? nullptr : &it->second;
}

// The real /dev/null descriptor is closed only after its entry is dropped, so the number cannot be
// reused while still mapped.
int SimClose(int fd) {
  std::lock_guard lock(g_state->mutex);
  Descriptor *d = Find(fd);
  if (d == nullptr) {
    g_state->Violation("close of descriptor %d, which is no simulated device", fd);
    return Fail(EBADF);
  }
  g_state->log.push_back({Op::kClose, d->mtd, 0, 0, true});
  g_state->descriptors.erase(fd);
  ::close(fd);
  return 0;
}

// The result may equal the device size but not exceed it. For example, SEEK_END with offset 0
// moves to the end, and with offset 1 gives EINVAL.
off_t SimLseek(int fd, off_t offset, int whence) {
  std::lock_guard lock(g_state->mutex);
  Descriptor *d = Find(fd);
  if (d == nullptr) return Fail(EBADF);
  const std::int64_t size = g_state->At(d->mtd).geometry.size;
  std::int64_t target;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = d->position + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return Fail(EINVAL);
  }
  if (target < 0 || target > size) return Fail(EINVAL);
  d->position = target;
  return static_cast<off_t>(target);
}

// The checks run in a fixed order: clamp at the end, NAND page alignment, injected failure,
// injected short write, bad-block check, then program. A failing step leaves the data and position
// untouched.
ssize_t SimWrite(int fd, const void *buffer, size_t count) {
  std::lock_guard lock(g_state->mutex);
  Descriptor *d = Find(fd);
  if (d == nullptr) return Fail(EBADF);
  const int mtd = d->mtd;
  Device &device = g_state->At(mtd);
  const Geometry &g = device.geometry;
  // The character device's rules: nothing past the end, a write cut at the end.
  if (d->position >= static_cast<std::int64_t>(g.size)) return Fail(ENOSPC);
  // For example, with size 0x10000, position 0xFF00 and count 0x200, only 0x100 bytes are written.
  if (d->position + static_cast<std::int64_t>(count) > g.size)
    count = static_cast<size_t>(g.size - d->position);
  if (count == 0) return 0;
  const auto at = static_cast<std::uint32_t>(d->position);
  if (device.IsNand() && (at % g.writesize != 0 || count % g.writesize != 0)) {
    g_state->Violation("mtd%d: NAND write 0x%x+%zu not in whole pages", mtd, at, count);
    return Fail(EINVAL);
  }
  // Any armed offset inside [at, at+count) fails the whole write with nothing programmed. Entries
  // are tried in ascending offset order, and only the first armed one is consumed.
  for (auto &[offset, left] : device.failWrite) {
    if (offset >= at && offset < at + count && TakeFailure(left)) {
      g_state->log.push_back({Op::kWrite, mtd, at, 0, false});
      return Fail(EIO);
    }
  }
  // Keyed by the exact start offset. The write returns fewer bytes and the position advances by
  // that many, so the caller must resend the rest.
  auto shortIt = device.shortWrite.find(at);
  if (shortIt != device.shortWrite.end() && TakeFailure(shortIt->second.second)) {
    count = std::min<size_t>(count, shortIt->second.first);
  }
  if (device.IsNand()) {
    // Visits every block the write touches; NOR devices have no bad-block table to check.
    for (std::uint32_t block = at / g.erasesize; block <= (at + count - 1) / g.erasesize; ++block) {
      if (device.bad[block]) g_state->Violation("mtd%d: write into bad block %u", mtd, block);
    }
  }
  g_state->Program(mtd, at, static_cast<const std::uint8_t *>(buffer),
                   static_cast<std::uint32_t>(count), device.data);
  d->position += static_cast<std::int64_t>(count);
  g_state->log.push_back({Op::kWrite, mtd, at, count, true});
  return static_cast<ssize_t>(count);
}

// Blocks are erased in order. A failure at block k leaves the earlier blocks erased and the later
// ones untouched. A failure log entry carries the range start for a bad block, but the failing
// block's offset for an injected failure.
int Erase(int mtd, Device &device, const erase_info_user &range) {
  const Geometry &g = device.geometry;
  if (range.length == 0 || range.start % g.erasesize != 0 || range.length % g.erasesize != 0 ||
      std::uint64_t{range.start} + range.length > g.size) {
    g_state->Violation("mtd%d: erase 0x%x+0x%x not in whole blocks of the device", mtd, range.start,
                       range.length);
    return Fail(EINVAL);
  }
  for (std::uint32_t block = range.start / g.erasesize;
       block < (range.start + range.length) / g.erasesize; ++block) {
    if (device.IsNand() && device.bad[block]) {
      // The NAND layer refuses to erase a bad block.
      g_state->Violation("mtd%d: erase of bad block %u", mtd, block);
      g_state->log.push_back({Op::kErase, mtd, range.start, 0, false});
      return Fail(EIO);
    }
    if (TakeFailure(device.failErase, block)) {
      g_state->log.push_back({Op::kErase, mtd, std::uint64_t{block} * g.erasesize, 0, false});
      return Fail(EIO);
    }
    const std::uint32_t from = block * g.erasesize;
    // Setting bytes to 0xFF is the only way bits return to 1 before Program clears them again.
    std::memset(device.data.data() + from, 0xFF, g.erasesize);
    if (g.oobsize != 0) {
      // The OOB of every page in the block is erased too. For example, erasesize 0x20000 and
      // writesize 0x800 give 64 pages of oobsize bytes each.
      const std::uint32_t pages = g.erasesize / g.writesize;
      std::memset(device.oob.data() + std::uint64_t{from / g.writesize} * g.oobsize, 0xFF,
                  std::uint64_t{pages} * g.oobsize);
    }
  }
  g_state->log.push_back({Op::kErase, mtd, range.start, range.length, true});
  return 0;
}

int SimIoctl(int fd, unsigned long request, void *arg) {
  std::lock_guard lock(g_state->mutex);
  Descriptor *d = Find(fd);
  if (d == nullptr) return Fail(EBADF);
  const int mtd = d->mtd;
  Device &device = g_state->At(mtd);
  const Geometry &g = device.geometry;
  // Every request handled here reads or writes through arg, so a null arg is refused before any
  // dispatch.
  if (arg == nullptr) return Fail(EFAULT);
  switch (request) {
    case MEMGETINFO: {
      if (TakeFailure(device.failGetInfo)) return Fail(EIO);
      mtd_info_user info{};
      // Type, erasesize and writesize are the reported values; size and oobsize are always the
      // true geometry.
      info.type = static_cast<std::uint8_t>(device.reportedType);
      info.flags = MTD_WRITEABLE;
      info.size = g.size;
      info.erasesize = device.reportedErasesize;
      info.writesize = device.reportedWritesize;
      info.oobsize = g.oobsize;
      std::memcpy(arg, &info, sizeof info);
      return 0;
    }
    case MEMERASE: {
      erase_info_user range;
      std::memcpy(&range, arg, sizeof range);
      return Erase(mtd, device, range);
    }
    case MEMGETBADBLOCK: {
      loff_t offset;
      std::memcpy(&offset, arg, sizeof offset);
      if (offset < 0 || offset >= static_cast<loff_t>(g.size)) return Fail(EINVAL);
      if (TakeFailure(device.failGetBad)) return Fail(EIO);
      // NOR devices never report a bad block, but the range check and any injected failure still
      // apply first.
      if (!device.IsNand()) return 0;
      return device.bad[static_cast<std::uint64_t>(offset) / g.erasesize] ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
      loff_t offset;
      std::memcpy(&offset, arg, sizeof offset);
      if (offset < 0 || offset >= static_cast<loff_t>(g.size)) return Fail(EINVAL);
      if (!device.IsNand()) return Fail(EOPNOTSUPP);
      // A real NAND driver puts the marker into the OOB of the page it is given; only
      // the block's first page is looked at when the table is rebuilt.
      if (offset % g.erasesize != 0) {
        g_state->Violation("mtd%d: bad-block mark at 0x%llx, not at a block start", mtd,
                           static_cast<unsigned long long>(offset));
      }
      if (TakeFailure(device.failMarkBad)) {
        g_state->log.push_back({Op::kMarkBad, mtd, static_cast<std::uint64_t>(offset), 0, false});
        return Fail(EIO);
      }
      // The block containing offset is marked even when offset is not at that block's start.
      device.bad[static_cast<std::uint64_t>(offset) / g.erasesize] = true;
      g_state->log.push_back(
          {Op::kMarkBad, mtd, static_cast<std::uint64_t>(offset), g.erasesize, true});
      return 0;
    }
    case MEMWRITE: {
      mtd_write_req req;
      std::memcpy(&req, arg, sizeof req);
      if (req.mode != MTD_OPS_PLACE_OOB && req.mode != MTD_OPS_AUTO_OOB &&
          req.mode != MTD_OPS_RAW) {
        return Fail(EINVAL);
      }
      return g_state->WritePage(
          mtd, req.start, reinterpret_cast<const std::uint8_t *>(req.usr_data), req.len,
          reinterpret_cast<const std::uint8_t *>(req.usr_oob), req.usr_oob != 0 ? req.ooblen : 0);
    }
    case MEMEWRITEPAGE: {
      // Refused with ENOTTY unless AcceptPlatformWritePage(true) was called, so a test can make
      // this request look unsupported.
      if (!g_state->acceptPlatform) return Fail(ENOTTY);
      MtdEWritePage record;
      std::memcpy(&record, arg, sizeof record);
      return g_state->WritePage(
          mtd, record.ullOffset,
          reinterpret_cast<const std::uint8_t *>(std::uintptr_t{record.uData}), record.uDataLen,
          reinterpret_cast<const std::uint8_t *>(std::uintptr_t{record.uOob}),
          record.uOob != 0 ? record.uOobLen : 0);
    }
    default:
      g_state->Violation("mtd%d: unknown request 0x%lx", mtd, request);
      return Fail(ENOTTY);
  }
}

// Builds the table under the lock, then writes it to a temporary file outside the lock, so the
// caller reads it through an ordinary FILE pointer from the start.
FILE *SimOpenMtdTable() {
  std::string text;
  {
    std::lock_guard lock(g_state->mutex);
    text = g_state->ProcMtd();
  }
  FILE *file = std::tmpfile();
  if (file == nullptr) return nullptr;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    (void)std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  return file;
}

// The hook is copied under the lock and called after the lock is released. A hook that calls
// Simulator methods would otherwise block on the same std::mutex.
void SimPause(unsigned microseconds) {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_state->mutex);
    g_state->log.push_back({Op::kPause, -1, microseconds, 0, true});
    hook = g_state->pauseHook;
  }
  if (hook) hook();
}

// Aggregate initialisation, so this order must follow the member order of FlashDeviceOps.
constexpr FlashDeviceOps kSimOps = {SimOpen,  SimIoctl,        SimLseek, SimWrite,
                                    SimClose, SimOpenMtdTable, SimPause};

}  // namespace

// Defines the header's State as the simulator state, so the unique_ptr owns a SimState.
struct Simulator::State : SimState {};

Simulator::Simulator() : state_(std::make_unique<State>()) {
  if (g_state != nullptr) std::abort();  // one simulator at a time: the seam is process-wide
  g_state = state_.get();
  // Installs the simulated ops and keeps the previous ones for the destructor.
  state_->previous = Flash_SetDeviceOps(&kSimOps);
}

Simulator::~Simulator() {
  // The real ops come back first, then any descriptors the code under test left open are closed.
  Flash_SetDeviceOps(&state_->previous);
  for (const auto &[fd, descriptor] : state_->descriptors) ::close(fd);
  g_state = nullptr;
}

void Simulator::AddDevice(int mtd, const Geometry &geometry) {
  // Rejects any geometry that would make block or page arithmetic inexact or divide by zero.
  if (mtd < 0 || mtd >= kMaxDevices || geometry.erasesize == 0 || geometry.writesize == 0 ||
      geometry.size % geometry.erasesize != 0 || geometry.erasesize % geometry.writesize != 0) {
    std::abort();  // a test's own mistake
  }
  std::lock_guard lock(state_->mutex);
  Device device;
  device.geometry = geometry;
  device.reportedType = geometry.type;
  device.reportedErasesize = geometry.erasesize;
  device.reportedWritesize = geometry.writesize;
  // A new device reads as erased. The OOB has oobsize bytes for each page.
  device.data.assign(geometry.size, 0xFF);
  device.oob.assign(std::uint64_t{geometry.size / geometry.writesize} * geometry.oobsize, 0xFF);
  device.bad.assign(geometry.size / geometry.erasesize, false);
  // Replaces any device with the same number, dropping its data and armed failures.
  state_->devices[mtd] = std::move(device);
}

void Simulator::Fill(int mtd, std::uint8_t byte) {
  std::lock_guard lock(state_->mutex);
  // Sets the contents directly, with no programming rule, violation or log entry.
  auto &data = state_->At(mtd).data;
  std::fill(data.begin(), data.end(), byte);
}

void Simulator::MarkBad(int mtd, std::uint32_t block) {
  std::lock_guard lock(state_->mutex);
  // at() throws std::out_of_range for a block past the device's end.
  state_->At(mtd).bad.at(block) = true;
}

bool Simulator::IsBad(int mtd, std::uint32_t block) const {
  std::lock_guard lock(state_->mutex);
  return state_->At(mtd).bad.at(block);
}

std::vector<std::uint32_t> Simulator::BadBlocks(int mtd) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint32_t> blocks;
  const auto &bad = state_->At(mtd).bad;
  for (std::uint32_t i = 0; i < bad.size(); ++i) {
    if (bad[i]) blocks.push_back(i);
  }
  return blocks;
}

// Arming replaces any earlier count for the same key.
void Simulator::FailErase(int mtd, std::uint32_t block, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failErase[block] = times;
}
void Simulator::FailWrite(int mtd, std::uint32_t offset, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failWrite[offset] = times;
}
void Simulator::ShortWrite(int mtd, std::uint32_t offset, std::uint32_t count, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).shortWrite[offset] = {count, times};
}
void Simulator::FailPageWrite(int mtd, std::uint32_t offset, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failPage[offset] = times;
}
void Simulator::FailMarkBad(int mtd, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failMarkBad = times;
}
void Simulator::FailOpen(int mtd, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failOpen = times;
}
void Simulator::FailGetInfo(int mtd, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failGetInfo = times;
}
void Simulator::FailGetBad(int mtd, int times) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).failGetBad = times;
}
void Simulator::SetReportedType(int mtd, int type) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).reportedType = type;
}
// Only MEMGETINFO sees these values; writes and erases are still checked against the true
// geometry.
void Simulator::SetReportedUnits(int mtd, std::uint32_t erasesize, std::uint32_t writesize) {
  std::lock_guard lock(state_->mutex);
  state_->At(mtd).reportedErasesize = erasesize;
  state_->At(mtd).reportedWritesize = writesize;
}
void Simulator::AcceptPlatformWritePage(bool accept) {
  std::lock_guard lock(state_->mutex);
  state_->acceptPlatform = accept;
}

void Simulator::OnPause(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->pauseHook = std::move(hook);
}

std::vector<std::uint8_t> Simulator::Data(int mtd) const {
  std::lock_guard lock(state_->mutex);
  return state_->At(mtd).data;
}

std::vector<std::uint8_t> Simulator::Oob(int mtd) const {
  std::lock_guard lock(state_->mutex);
  return state_->At(mtd).oob;
}

// Concatenates good blocks the way a reader that skips bad blocks would. For example, with
// erasesize 0x20000, block 1 bad and length 0x30000, the result is all of block 0 then half of
// block 2. It can be shorter than length when the device runs out.
std::vector<std::uint8_t> Simulator::ReadSkippingBad(int mtd, std::size_t length) const {
  std::lock_guard lock(state_->mutex);
  const Device &device = state_->At(mtd);
  const std::uint32_t es = device.geometry.erasesize;
  std::vector<std::uint8_t> out;
  for (std::uint32_t block = 0; block < device.Blocks() && out.size() < length; ++block) {
    if (device.bad[block]) continue;
    const auto from = device.data.begin() + std::int64_t{block} * es;
    const std::size_t take = std::min<std::size_t>(es, length - out.size());
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

std::string Simulator::ProcMtd() const {
  std::lock_guard lock(state_->mutex);
  return state_->ProcMtd();
}

void Simulator::SetProcMtd(const std::string &text) {
  std::lock_guard lock(state_->mutex);
  state_->procText = text;
}

std::vector<Op> Simulator::Log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<std::string> Simulator::Violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->violations;
}

// Counts simulated descriptors not yet closed, so a test can check that nothing was leaked.
int Simulator::OpenDescriptors() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->descriptors.size());
}

// Only the log is cleared; recorded violations are kept.
void Simulator::ClearLog() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

}  // namespace mtdsim
