// MD5 over untrusted package bytes: fed whole and in pieces the fuzzer chooses, the
// digest must be the same and no read may leave the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the piece lengths; the rest is the message.
  const unsigned seed = data[0] | (static_cast<unsigned>(data[1]) << 8);
  const std::uint8_t *message = data + 2;
  const std::size_t length = size - 2;

  Md5Context *ctx = nullptr;
  if (Common_Md5_Create(&ctx) != 0) __builtin_trap();
  std::size_t offset = 0;
  unsigned state = seed;
  while (offset < length) {
    state = state * 1103515245u + 12345u;
    std::size_t piece = (state >> 16) % 131;
    if (piece > length - offset) piece = length - offset;
    if (Common_Md5_Update(ctx, message + offset, static_cast<int>(piece)) != 0) __builtin_trap();
    offset += piece;
  }
  unsigned char pieces[16];
  char hex[33];
  if (Common_Md5_Final(ctx, pieces, hex) != 0) __builtin_trap();
  Common_Md5_Destroy(&ctx);
  if (std::strlen(hex) != 32) __builtin_trap();

  if (length == 0) {
    unsigned char untouched[16] = {};
    if (Common_Md5_Calc(message, 0, untouched, nullptr) != -1) __builtin_trap();
    return 0;
  }
  unsigned char whole[16];
  if (Common_Md5_Calc(message, static_cast<int>(length), whole, nullptr) != 0) __builtin_trap();
  if (std::memcmp(whole, pieces, 16) != 0) __builtin_trap();
  return 0;
}
