// The enciphered exchange: command layout, packing with filler and the overlapping
// 6-byte-stride chain of triple-DES blocks.
#include <cstring>

#include "secchip/internal.h"

namespace secchip {

std::array<unsigned char, kCommandSize> BuildCommand(int area, unsigned length) {
  std::array<unsigned char, kCommandSize> command{};
  command[0] = static_cast<unsigned char>(area);
  command[1] = area == 2 ? 3 : 2;
  std::memcpy(&command[2], kAccessCode1.data(), kAccessCode1.size());
  command[10] = area == 2 ? 0 : 1;
  std::memcpy(&command[11], kAccessCode2.data(), kAccessCode2.size());
  command[19] = static_cast<unsigned char>(length);
  return command;
}

void Pack(std::span<const unsigned char> data, std::span<const unsigned char> filler,
          std::span<unsigned char> packed) {
  for (std::size_t group = 0; group * 8 < packed.size(); ++group) {
    for (std::size_t i = 0; i < kDataPositions.size(); ++i) {
      std::size_t source = group * kDataPositions.size() + i;
      packed[group * 8 + kDataPositions[i]] = source < data.size() ? data[source] : 0;
    }
    for (std::size_t i = 0; i < kFillerPositions.size(); ++i) {
      std::size_t source = group * kFillerPositions.size() + i;
      packed[group * 8 + kFillerPositions[i]] = source < filler.size() ? filler[source] : 0;
    }
  }
}

void Unpack(std::span<const unsigned char> packed, std::span<unsigned char> data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::size_t at = (i / kDataPositions.size()) * 8 + kDataPositions[i % kDataPositions.size()];
    data[i] = at < packed.size() ? packed[at] : 0;
  }
}

std::size_t AnswerLength(unsigned length) {
  if (length == 0) return 0;
  std::size_t n = 8 * ((length + 4) / 5);
  if ((n - 8) % kBlockStride != 0) n += kBlockStride - (n - 8) % kBlockStride;
  return n;
}

void Encipher(const unsigned char key[24], std::span<unsigned char> plain,
              std::span<unsigned char> cipher) {
  for (std::size_t at = 0; at + 8 <= plain.size(); at += kBlockStride) {
    unsigned char block[8];
    TripleDes_Encrypt(key, &plain[at], block);
    std::memcpy(&cipher[at], block, 8);
    // The block's last two cipher bytes open the next block in place of its plain bytes.
    plain[at + 6] = block[6];
    plain[at + 7] = block[7];
  }
}

BlockTrace Decipher(const unsigned char key[24], std::span<unsigned char> cipher,
                    std::span<unsigned char> plain) {
  BlockTrace trace;
  if (cipher.size() < 8) return trace;
  for (std::size_t at = cipher.size() - 8;; at -= kBlockStride) {
    unsigned char block[8];
    TripleDes_Decrypt(key, &cipher[at], block);
    std::memcpy(&plain[at], block, 8);
    // Its first two plain bytes are the earlier block's last two cipher bytes, which
    // this block overwrote on the way in.
    cipher[at] = block[0];
    cipher[at + 1] = block[1];
    if (trace.count < trace.offsets.size()) trace.offsets[trace.count++] = at;
    if (at < kBlockStride) break;
  }
  return trace;
}

}  // namespace secchip
