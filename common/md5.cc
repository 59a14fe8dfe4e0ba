/*
 * Computes MD5 digests, either incrementally through a heap-allocated Md5Context (Create, then
 * Update any number of times, then Final and Destroy) or in one call on a stack context. Feed
 * keeps a 64-bit bit count in two 32-bit words and buffers a partial block. It passes every full
 * 64-byte block to Transform, straight from the caller's data when no partial block is pending.
 * Finish feeds the padding byte, zeros and the little-endian bit count through Feed. It then
 * writes the state bytes raw, as lower-case hex, or both. Transform reads words in host order and
 * refuses to compile on a big-endian target.
 */
#include "common/md5.h"

#include <cstddef>
#include <cstring>

#include "common/base.h"

namespace {

// These are the standard MD5 starting values, which the tests check after Create.
constexpr std::uint32_t kInitState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Every shift passed in is between 4 and 23, so the right shift of 32 - n never reaches 32.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Package files are verified with this digest on the device, so the block function is
// the hot path of an update check. The round functions are written in their cheapest
// equivalent forms: F needs no NOT, G is split into two additions of disjoint bit sets
// so the halves do not wait on each other, and the constant plus message word is added
// before the round's dependency on b is reached.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each step computes a = b + Rotl(a + f(b, c, d) + m + k, s). Only a changes; the caller rotates
// the roles of the four words.
#define MD5_STEP_F(a, b, c, d, m, k, s) \
  a += (m) + (k) + MD5_F(b, c, d);      \
  a = Rotl(a, s) + (b)
#define MD5_STEP_G(a, b, c, d, m, k, s) \
  a += (m) + (k) + (~(d) & (c));        \
  a += (d) & (b);                       \
  a = Rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, m, k, s) \
  a += (m) + (k) + MD5_H(b, c, d);      \
  a = Rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, m, k, s) \
  a += (m) + (k) + MD5_I(b, c, d);      \
  a = Rotl(a, s) + (b)

// Compresses `blocks` consecutive 64-byte blocks into the state. The state stays in
// registers across blocks so long buffers pay the load and store only once.
void Transform(std::uint32_t state[4], const unsigned char *data, std::size_t blocks) {
  // The state is held in locals for all blocks and written back once at the end.
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    // Little-endian words; memcpy keeps the loads legal for unaligned input and
    // compiles to plain moves.
    std::uint32_t x[16];
    std::memcpy(x, data, 64);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "MD5 words are little-endian");
    // The block's starting values are kept for the feed-forward addition after the four rounds.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // The argument order rotates through (a,b,c,d), (d,a,b,c), (c,d,a,b) and (b,c,d,a), so every
    // four steps each word is updated once. Round one takes the message words in order 0 to 15.
    MD5_STEP_F(a, b, c, d, x[0], 0xd76aa478u, 7);
    MD5_STEP_F(d, a, b, c, x[1], 0xe8c7b756u, 12);
    MD5_STEP_F(c, d, a, b, x[2], 0x242070dbu, 17);
    MD5_STEP_F(b, c, d, a, x[3], 0xc1bdceeeu, 22);
    MD5_STEP_F(a, b, c, d, x[4], 0xf57c0fafu, 7);
    MD5_STEP_F(d, a, b, c, x[5], 0x4787c62au, 12);
    MD5_STEP_F(c, d, a, b, x[6], 0xa8304613u, 17);
    MD5_STEP_F(b, c, d, a, x[7], 0xfd469501u, 22);
    MD5_STEP_F(a, b, c, d, x[8], 0x698098d8u, 7);
    MD5_STEP_F(d, a, b, c, x[9], 0x8b44f7afu, 12);
    MD5_STEP_F(c, d, a, b, x[10], 0xffff5bb1u, 17);
    MD5_STEP_F(b, c, d, a, x[11], 0x895cd7beu, 22);
    MD5_STEP_F(a, b, c, d, x[12], 0x6b901122u, 7);
    MD5_STEP_F(d, a, b, c, x[13], 0xfd987193u, 12);
    MD5_STEP_F(c, d, a, b, x[14], 0xa679438eu, 17);
    MD5_STEP_F(b, c, d, a, x[15], 0x49b40821u, 22);

    // Round two takes word (1 + 5i) mod 16 at step i: 1, 6, 11, 0, and so on.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562u, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340u, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51u, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105du, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453u, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6u, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14edu, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9u, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

    // Round three takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1, and so on.
    MD5_STEP_H(a, b, c, d, x[5], 0xfffa3942u, 4);
    MD5_STEP_H(d, a, b, c, x[8], 0x8771f681u, 11);
    MD5_STEP_H(c, d, a, b, x[11], 0x6d9d6122u, 16);
    MD5_STEP_H(b, c, d, a, x[14], 0xfde5380cu, 23);
    MD5_STEP_H(a, b, c, d, x[1], 0xa4beea44u, 4);
    MD5_STEP_H(d, a, b, c, x[4], 0x4bdecfa9u, 11);
    MD5_STEP_H(c, d, a, b, x[7], 0xf6bb4b60u, 16);
    MD5_STEP_H(b, c, d, a, x[10], 0xbebfbc70u, 23);
    MD5_STEP_H(a, b, c, d, x[13], 0x289b7ec6u, 4);
    MD5_STEP_H(d, a, b, c, x[0], 0xeaa127fau, 11);
    MD5_STEP_H(c, d, a, b, x[3], 0xd4ef3085u, 16);
    MD5_STEP_H(b, c, d, a, x[6], 0x04881d05u, 23);
    MD5_STEP_H(a, b, c, d, x[9], 0xd9d4d039u, 4);
    MD5_STEP_H(d, a, b, c, x[12], 0xe6db99e5u, 11);
    MD5_STEP_H(c, d, a, b, x[15], 0x1fa27cf8u, 16);
    MD5_STEP_H(b, c, d, a, x[2], 0xc4ac5665u, 23);

    // Round four takes word 7i mod 16: 0, 7, 14, 5, 12, and so on.
    MD5_STEP_I(a, b, c, d, x[0], 0xf4292244u, 6);
    MD5_STEP_I(d, a, b, c, x[7], 0x432aff97u, 10);
    MD5_STEP_I(c, d, a, b, x[14], 0xab9423a7u, 15);
    MD5_STEP_I(b, c, d, a, x[5], 0xfc93a039u, 21);
    MD5_STEP_I(a, b, c, d, x[12], 0x655b59c3u, 6);
    MD5_STEP_I(d, a, b, c, x[3], 0x8f0ccc92u, 10);
    MD5_STEP_I(c, d, a, b, x[10], 0xffeff47du, 15);
    MD5_STEP_I(b, c, d, a, x[1], 0x85845dd1u, 21);
    MD5_STEP_I(a, b, c, d, x[8], 0x6fa87e4fu, 6);
    MD5_STEP_I(d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    MD5_STEP_I(c, d, a, b, x[6], 0xa3014314u, 15);
    MD5_STEP_I(b, c, d, a, x[13], 0x4e0811a1u, 21);
    MD5_STEP_I(a, b, c, d, x[4], 0xf7537e82u, 6);
    MD5_STEP_I(d, a, b, c, x[11], 0xbd3af235u, 10);
    MD5_STEP_I(c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    MD5_STEP_I(b, c, d, a, x[9], 0xeb86d391u, 21);

    // Adding the starting values back completes this block's compression.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

void Init(Md5Context *ctx) {
  ctx->uCount[0] = 0;
  ctx->uCount[1] = 0;
  std::memcpy(ctx->uState, kInitState, sizeof(kInitState));
  std::memset(ctx->ucBuffer, 0, sizeof(ctx->ucBuffer));
}

// Bytes of the current block that hold data, from the bit count.
std::size_t Filled(const Md5Context *ctx) { return (ctx->uCount[0] >> 3) & 0x3f; }

// The filled byte count is (bits / 8) mod 64. Since 2^32 bits is a multiple of 512, the low word
// alone decides it: 100 bytes fed give 800 bits and 36 bytes pending.
void Feed(Md5Context *ctx, const unsigned char *data, std::size_t length) {
  std::size_t used = Filled(ctx);
  // The bit count is widened to 64 bits first, so length * 8 cannot overflow before it is split
  // into the two words.
  const auto bits = static_cast<std::uint64_t>(length) << 3;
  const std::uint32_t low = ctx->uCount[0] + static_cast<std::uint32_t>(bits);
  // The low word wrapped exactly when the new value is below the old one. For example, 0xFFFFFFF8
  // plus 8 gives 0 and carries 1 into the high word.
  ctx->uCount[1] += static_cast<std::uint32_t>(bits >> 32) + (low < ctx->uCount[0] ? 1u : 0u);
  ctx->uCount[0] = low;

  // A pending partial block is topped up first. If the new bytes do not complete it, they are only
  // buffered.
  if (used != 0) {
    const std::size_t room = 64 - used;
    if (length < room) {
      std::memcpy(ctx->ucBuffer + used, data, length);
      return;
    }
    std::memcpy(ctx->ucBuffer + used, data, room);
    Transform(ctx->uState, ctx->ucBuffer, 1);
    data += room;
    length -= room;
  }
  if (length >= 64) {
    // Whole blocks are compressed straight from the caller's data without copying.
    Transform(ctx->uState, data, length / 64);
    // data advances by length rounded down to a multiple of 64, and length keeps only the
    // remainder.
    data += length & ~static_cast<std::size_t>(63);
    length &= 63;
  }
  // The buffer is empty at this point, either untouched or just flushed, so the remainder goes to
  // its start.
  if (length > 0) std::memcpy(ctx->ucBuffer, data, length);
}

void Finish(Md5Context *ctx, unsigned char *digest, char *hex) {
  // The count is captured before any padding is fed, because Feed adds the padding to uCount.
  unsigned char count[8];
  for (int i = 0; i < 4; ++i) {
    count[i] = static_cast<unsigned char>(ctx->uCount[0] >> (8 * i));
    count[4 + i] = static_cast<unsigned char>(ctx->uCount[1] >> (8 * i));
  }
  // One 0x80 byte, then zeros up to 56 modulo 64, then the bit count.
  static constexpr unsigned char kPadding[64] = {0x80};
  const std::size_t used = Filled(ctx);
  // The pad brings the length to 56 mod 64, leaving room for the 8 count bytes. 55 bytes pending
  // give a pad of 1 and one final block, 56 give a pad of 64 and two blocks, and the pad never
  // exceeds the 64 bytes of kPadding.
  const std::size_t pad = used < 56 ? 56 - used : 120 - used;
  Feed(ctx, kPadding, pad);
  // After the count, the block is exactly full, so Transform has run and nothing is pending.
  Feed(ctx, count, sizeof(count));

  unsigned char out[16];
  // Each state word is written low byte first.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<unsigned char>(ctx->uState[i] >> (8 * j));
  }
  if (digest != nullptr) std::memcpy(digest, out, sizeof(out));
  if (hex != nullptr) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      // The high nibble comes first, so each byte prints as two digits in reading order.
      hex[2 * i] = kDigits[out[i] >> 4];
      hex[2 * i + 1] = kDigits[out[i] & 0x0f];
    }
    hex[32] = '\0';
  }
}

}  // namespace

int Common_Md5_Create(Md5Context **ctx) {
  if (ctx == nullptr) return -1;
  // The context comes from Common_Malloc and must be released with Common_Md5_Destroy. On failure
  // *ctx is left as it was.
  auto *fresh = static_cast<Md5Context *>(
      Common_Malloc(static_cast<int>(sizeof(Md5Context)), "Common_Md5_Create", __LINE__));
  if (fresh == nullptr) return -1;
  Init(fresh);
  *ctx = fresh;
  return 0;
}

int Common_Md5_Update(Md5Context *ctx, const void *data, int length) {
  if (ctx == nullptr) return -1;
  // Lengths of zero or less add nothing and succeed. This check comes before the data check, so a
  // null pointer with length 0 is accepted.
  if (length <= 0) return 0;
  // Feeding bytes that are not there would read through a null pointer.
  if (data == nullptr) return -1;
  Feed(ctx, static_cast<const unsigned char *>(data), static_cast<std::size_t>(length));
  return 0;
}

int Common_Md5_Final(Md5Context *ctx, unsigned char digest[16], char hex[33]) {
  if (ctx == nullptr) return -1;
  // Either output may be null. Passing both as null still runs the padding and writes nothing.
  Finish(ctx, digest, hex);
  return 0;
}

int Common_Md5_Destroy(Md5Context **ctx) {
  if (ctx == nullptr || *ctx == nullptr) return -1;
  Common_Free(*ctx, "Common_Md5_Destroy", __LINE__);
  *ctx = nullptr;
  return 0;
}

int Common_Md5_Calc(const void *data, int length, unsigned char digest[16], char hex[33]) {
  // Length 0 is refused, so the digest of empty input is only reachable through a context. A call
  // with no output buffer is refused as well.
  if (data == nullptr || length <= 0 || (digest == nullptr && hex == nullptr)) return -1;
  // A stack context is used, so the one-shot call allocates nothing.
  Md5Context ctx;
  Init(&ctx);
  Feed(&ctx, static_cast<const unsigned char *>(data), static_cast<std::size_t>(length));
  Finish(&ctx, digest, hex);
  return 0;
}
