// The chip drivers' answers are outside input: whatever bytes a driver hands back,
// the reader must stay inside its buffers, write no more than was asked and close
// every node it opened.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "secchip/secchip.h"

namespace {

const std::uint8_t *g_pAnswer = nullptr;
std::size_t g_uAnswerSize = 0;
unsigned g_uPresent = 0;  // bit 0 hi_encry, 1 alpu_encry, 2 hi_encry_ex, 3 hi_switchmac
int g_iResult = 0;
int g_iOpen = 0;

int FakeOpen(const char *path, int) {
  static const char *const kNodes[] = {"/dev/hi_encry", "/dev/alpu_encry", "/dev/hi_encry_ex",
                                       "/dev/hi_switchmac"};
  for (unsigned i = 0; i < 4; ++i) {
    if (std::strcmp(path, kNodes[i]) == 0 && (g_uPresent & (1u << i)) != 0) {
      ++g_iOpen;
      return 10 + static_cast<int>(i);
    }
  }
  return -1;
}

int FakeIoctl(int, unsigned long request, void *arg) {
  // User information travels in a 64-byte buffer, lot number and MAC in 8 bytes.
  std::size_t room = (request & 0xFF) == 3 ? 64 : 8;
  std::size_t count = g_uAnswerSize < room ? g_uAnswerSize : room;
  std::memcpy(arg, g_pAnswer, count);
  return g_iResult;
}

int FakeClose(int) {
  --g_iOpen;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr SecChipOps kOps = {FakeOpen, FakeIoctl, FakeClose};
  SecChip_SetOps(&kOps);
  g_uPresent = data[0] & 0x0F;
  g_iResult = (data[0] & 0x10) != 0 ? -1 : 0;
  const int area =
      2 + ((data[1] >> 6) & 1) + ((data[1] >> 7) != 0 && (data[1] & 0x20) != 0 ? 2 : 0);
  const unsigned length = data[1] & 0x3F;
  g_pAnswer = data + 2;
  g_uAnswerSize = size - 2;
  g_iOpen = 0;

  unsigned char out[80];
  std::memset(out, 0xA5, sizeof out);
  int result = Encry_GetUserInfo(area, out, length);
  if (result > 0) __builtin_trap();
  const unsigned limit = result == 0 ? length : 0;
  for (unsigned i = limit; i < sizeof out; ++i)
    if (out[i] != 0xA5) __builtin_trap();

  unsigned char lot[8];
  if (Encry_GetLotNumber(lot) > 0) __builtin_trap();
  unsigned word = 0;
  const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
  if (Encry_SwitchMac(mac, &word) > 0) __builtin_trap();
  if (g_iOpen != 0) __builtin_trap();
  SecChip_SetOps(nullptr);
  return 0;
}
