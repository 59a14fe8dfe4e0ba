// Base64 of RFC 4648 (standard alphabet, "=" pad), for Basic credentials and for
// bodies that are not JSON.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/base.h"
#include "http/http.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kPad = 64;   // "=": a pad place
constexpr int kSkip = -1;  // anything else: not counted

constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> table{};
  for (auto &entry : table) entry = kSkip;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  table['='] = kPad;
  return table;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

// Two output characters per 12 input bits, in memory order: one lookup per two
// characters instead of one per character.
constexpr std::array<std::uint16_t, 4096> MakePairTable() {
  std::array<std::uint16_t, 4096> table{};
  for (int i = 0; i < 4096; ++i) {
    const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto second = static_cast<unsigned char>(kAlphabet[i & 63]);
    table[i] = static_cast<std::uint16_t>(
        std::endian::native == std::endian::little ? first | (second << 8) : (first << 8) | second);
  }
  return table;
}
constexpr std::array<std::uint16_t, 4096> kPairs = MakePairTable();

// The decode table pre-shifted for each of the four places of a group, so a whole
// group becomes its 24 bits by OR-ing four lookups; anything that is not an alphabet
// character (a pad, a line end) sets bit 24 and sends the group to the careful path.
constexpr std::uint32_t kNotData = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeShiftedTables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int value = kDecode[static_cast<std::size_t>(c)];
      tables[static_cast<std::size_t>(place)][static_cast<std::size_t>(c)] =
          value < 0 || value == kPad ? kNotData
                                     : static_cast<std::uint32_t>(value) << (18 - 6 * place);
    }
  }
  return tables;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kShifted = MakeShiftedTables();

void Store16(char *out, std::uint16_t pair) { std::memcpy(out, &pair, sizeof pair); }

}  // namespace

char *Common_Base64_Encode(const void *data, int length, int *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (data == nullptr || length < 0) length = 0;
  std::int64_t size = (static_cast<std::int64_t>(length) + 2) / 3 * 4 + 1;
  if (size > INT32_MAX) return nullptr;
  auto *text = static_cast<char *>(Common_Malloc(static_cast<int>(size), __func__, __LINE__));
  if (text == nullptr) return nullptr;
  const auto *in = static_cast<const unsigned char *>(data);
  char *to = text;
  const unsigned char *const end = in + length;
  const unsigned char *at = in;
  for (; end - at >= 3; at += 3, to += 4) {
    const std::uint32_t bits = (std::uint32_t{at[0]} << 16) | (std::uint32_t{at[1]} << 8) | at[2];
    Store16(to, kPairs[bits >> 12]);
    Store16(to + 2, kPairs[bits & 0xfff]);
  }
  int out = static_cast<int>(to - text);
  int i = static_cast<int>(at - in);
  int rest = length - i;
  if (rest > 0) {
    std::uint32_t bits = in[i] << 16;
    if (rest == 2) bits |= in[i + 1] << 8;
    text[out++] = kAlphabet[(bits >> 18) & 63];
    text[out++] = kAlphabet[(bits >> 12) & 63];
    text[out++] = rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    text[out++] = '=';
  }
  text[out] = '\0';
  if (outLength != nullptr) *outLength = out;
  return text;
}

// Lenient on purpose (line ends and other stray characters are skipped), yet every
// group yields at most three bytes, so the result never outgrows its buffer:
// - a group that holds "=" ends the data: it yields the bytes before its first pad
//   place, and everything after that group is ignored;
// - 2 or 3 characters left over at the end (unpadded text) yield 1 or 2 bytes, a
//   single one yields nothing.
char *Common_Base64_Decode(const char *text, int length, int *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (text == nullptr || length < 0) length = 0;
  std::int64_t size = (static_cast<std::int64_t>(length) + 3) / 4 * 3 + 1;
  if (size > INT32_MAX) return nullptr;
  auto *bytes = static_cast<char *>(Common_Malloc(static_cast<int>(size), __func__, __LINE__));
  if (bytes == nullptr) return nullptr;
  int out = 0;
  int group[4];
  int counted = 0;
  int dataInGroup = -1;  // characters before the group's first pad place, once seen
  auto flush = [&](int usable) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k)
      bits = (bits << 6) | static_cast<std::uint32_t>(k < counted ? group[k] : 0);
    for (int k = 0; k < usable; ++k)
      bytes[out++] = static_cast<char>((bits >> (16 - 8 * k)) & 0xff);
  };
  const auto *in = reinterpret_cast<const unsigned char *>(text);
  for (int i = 0; i < length; ++i) {
    // Whole groups of four alphabet characters, the common case, go in one step.
    if (counted == 0) {
      while (i + 4 <= length) {
        const std::uint32_t bits = kShifted[0][in[i]] | kShifted[1][in[i + 1]] |
                                   kShifted[2][in[i + 2]] | kShifted[3][in[i + 3]];
        if (bits & kNotData) break;
        // Four bytes stored, three kept: the block always has room for one more (a
        // whole group ends at least one byte before the terminating NUL's place).
        const std::uint32_t word =
            std::endian::native == std::endian::little ? __builtin_bswap32(bits << 8) : bits << 8;
        std::memcpy(bytes + out, &word, sizeof word);
        out += 3;
        i += 4;
      }
      if (i >= length) break;
    }
    int value = kDecode[in[i]];
    if (value == kSkip) continue;
    if (value == kPad) {
      if (dataInGroup < 0) dataInGroup = counted;
      value = 0;
    }
    group[counted++] = value;
    if (counted == 4) {
      if (dataInGroup >= 0) {
        flush(dataInGroup > 1 ? dataInGroup - 1 : 0);
        counted = 0;
        break;
      }
      flush(3);
      counted = 0;
    }
  }
  if (counted > 0) {
    int data = dataInGroup >= 0 ? dataInGroup : counted;
    flush(data > 1 ? data - 1 : 0);
  }
  bytes[out] = '\0';
  if (outLength != nullptr) *outLength = out;
  return bytes;
}

int Common_Base64_Check(const char *text, int length) {
  if (text == nullptr) return 0;
  for (int i = 0; i < length; ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] == kSkip) return 0;
  }
  return 1;
}
