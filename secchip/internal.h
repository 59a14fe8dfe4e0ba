// Private to the chip reader: the enciphered exchange's layout, the access code and
// the device seam as the reader calls it.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "secchip/secchip.h"

namespace secchip {

constexpr std::size_t kCommandSize = 20;
constexpr std::size_t kPackedSize = 32;    // four groups of 8
constexpr std::size_t kFillerCount = 12;   // three filler bytes per group
constexpr std::size_t kRandDraws = 32;     // rand() results drawn per command
constexpr std::size_t kExchangeSize = 64;  // the driver's in/out buffer
constexpr std::size_t kBlockStride = 6;
constexpr unsigned kMaxUserInfo = 32;
// Data sits at these positions of each 8-byte group, filler at 1, 4 and 7.
constexpr std::array<std::size_t, 5> kDataPositions = {0, 2, 3, 5, 6};
constexpr std::array<std::size_t, 3> kFillerPositions = {1, 4, 7};

// The chip's access code (two 8-byte groups); build settings like deskey.
extern const std::array<unsigned char, 8> kAccessCode1;
extern const std::array<unsigned char, 8> kAccessCode2;

// The 20-byte user-information command for area 2 or 3.
std::array<unsigned char, kCommandSize> BuildCommand(int area, unsigned length);

// Spreads data five bytes per 8-byte group with filler three bytes per group;
// packed.size() must be 8 * ceil(data.size() / 5) and filler 3 bytes per group.
void Pack(std::span<const unsigned char> data, std::span<const unsigned char> filler,
          std::span<unsigned char> packed);
// Takes data.size() bytes back out of packed groups (the inverse of Pack).
void Unpack(std::span<const unsigned char> packed, std::span<unsigned char> data);

// Bytes of an enciphered answer carrying length user-information bytes: whole
// groups, raised so the 6-byte stride ends on a full block; 0 for length 0.
std::size_t AnswerLength(unsigned length);

// Chained enciphering of plain (its size n with n - 8 a multiple of 6, n >= 8):
// overlapping blocks at 0, 6, ..., n - 8, each block's last two cipher bytes feeding
// the next. plain is consumed (the chaining writes into it).
void Encipher(const unsigned char key[24], std::span<unsigned char> plain,
              std::span<unsigned char> cipher);

// Blocks deciphered, in the order they were taken (offsets into the buffer).
struct BlockTrace {
  std::array<std::size_t, 16> offsets{};
  std::size_t count = 0;
};
// The backward inverse of Encipher over cipher (same size rule; cipher is consumed).
BlockTrace Decipher(const unsigned char key[24], std::span<unsigned char> cipher,
                    std::span<unsigned char> plain);

const SecChipOps &Ops();

}  // namespace secchip
