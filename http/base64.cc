// Base64 of RFC 4648 (standard alphabet, "=" pad), for Basic credentials and for
// bodies that are not JSON.
#include <array>
#include <cstdint>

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

}  // namespace

char *Common_Base64_Encode(const void *data, int length, int *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (data == nullptr || length < 0) length = 0;
  std::int64_t size = (static_cast<std::int64_t>(length) + 2) / 3 * 4 + 1;
  if (size > INT32_MAX) return nullptr;
  auto *text = static_cast<char *>(Common_Malloc(static_cast<int>(size), __func__, __LINE__));
  if (text == nullptr) return nullptr;
  const auto *in = static_cast<const unsigned char *>(data);
  int out = 0;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    std::uint32_t bits = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    text[out++] = kAlphabet[(bits >> 18) & 63];
    text[out++] = kAlphabet[(bits >> 12) & 63];
    text[out++] = kAlphabet[(bits >> 6) & 63];
    text[out++] = kAlphabet[bits & 63];
  }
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
        int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
            d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 0 || a == kPad || b == kPad || c == kPad || d == kPad) break;
        std::uint32_t bits = (static_cast<std::uint32_t>(a) << 18) |
                             (static_cast<std::uint32_t>(b) << 12) |
                             (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        bytes[out++] = static_cast<char>(bits >> 16);
        bytes[out++] = static_cast<char>((bits >> 8) & 0xff);
        bytes[out++] = static_cast<char>(bits & 0xff);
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
