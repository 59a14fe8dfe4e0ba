// The device's identity text from the security chip: board type and lot number.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/common.h"
#include "secchip/secchip.h"
#include "update/internal.h"

namespace {

// Filled once and never changed afterwards, so callers may keep the pointer.
char g_szChipSerial[32];
std::mutex g_chipMutex;

}  // namespace

const char *GetChipSerial() {
  std::lock_guard<std::mutex> guard(g_chipMutex);
  if (g_szChipSerial[0] != '\0') return g_szChipSerial;

  // Plain chip drivers fill the buffer with their own record, whose size only the
  // driver knows; room well beyond the 16 bytes asked for keeps it inside.
  unsigned char identity[64] = {};
  if (Encry_GetUserInfo(2, identity, 16) != 0) return nullptr;

  unsigned char lot[8] = {};
  if (Encry_GetLotNumber(lot) != 0) {
    // The board type is known and decides which packages fit; the lot number only
    // names the device. Zeros stand in for it rather than leaving no identity.
    LOG_WARN("lot number not readable, serial uses zeros\n");
    std::memset(lot, 0, sizeof(lot));
  }
  std::snprintf(g_szChipSerial, sizeof(g_szChipSerial), "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x",
                identity[10], identity[11], lot[0], lot[1], lot[2], lot[3], lot[4], lot[5], lot[6],
                lot[7]);
  return g_szChipSerial;
}

namespace update_detail {
void ResetChipSerial() {
  std::lock_guard<std::mutex> guard(g_chipMutex);
  g_szChipSerial[0] = '\0';
}
}  // namespace update_detail
