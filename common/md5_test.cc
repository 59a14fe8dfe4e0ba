/*
 * Checks the MD5 functions against known digests and against md5sum from coreutils for random
 * buffers, each fed whole and in random pieces. It also covers edge cases: zero and negative
 * lengths, null arguments, the starting state, and the carry of the bit count into its high word.
 * CalcHex goes through the one-shot call, and ContextHex goes through Create, Update, Final and
 * Destroy in the given piece lengths. CoreutilsHex writes the bytes to a temporary file and keeps
 * the first 32 characters of md5sum's output line.
 */
#include "common/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace common_test {
namespace {

std::string CalcHex(const std::string &text) {
  char hex[33];
  std::memset(hex, 'x', sizeof(hex));
  if (Common_Md5_Calc(text.data(), static_cast<int>(text.size()), nullptr, hex) != 0)
    return "failed";
  return hex;
}

// Digest through a context, the buffer fed in the given piece lengths (the rest,
// if any, in one last piece).
std::string ContextHex(const unsigned char *data, std::size_t size,
                       const std::vector<std::size_t> &pieces = {}) {
  // A failed step gives a text that cannot match any 32-digit digest.
  Md5Context *ctx = nullptr;
  if (Common_Md5_Create(&ctx) != 0) return "create failed";
  std::size_t offset = 0;
  // Pieces may be zero long. Update accepts those and adds nothing.
  for (std::size_t piece : pieces) {
    EXPECT_EQ(Common_Md5_Update(ctx, data + offset, static_cast<int>(piece)), 0);
    offset += piece;
  }
  // Whatever the pieces did not cover goes in one last Update. With size 0 no Update happens at
  // all.
  if (offset < size) {
    EXPECT_EQ(Common_Md5_Update(ctx, data + offset, static_cast<int>(size - offset)), 0);
  }
  char hex[33];
  EXPECT_EQ(Common_Md5_Final(ctx, nullptr, hex), 0);
  EXPECT_EQ(Common_Md5_Destroy(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  return hex;
}

// The digest of coreutils md5sum for the bytes, through a temporary file.
std::string CoreutilsHex(const std::vector<unsigned char> &data) {
  // mkstemp fills the XXXXXX with letters and digits, so single quotes around the path are enough
  // for the shell.
  char path[] = "/tmp/md5_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A failed write leaves the file short, and its digest then fails to match.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  std::string command = std::string("md5sum -- '") + path + "'";
  std::string hex = "md5sum failed";
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char line[128] = {};
    // md5sum's line starts with the 32 hex digits before the file name, and strnlen keeps only
    // those. If md5sum prints nothing, the text is empty and the size check fails.
    if (std::fgets(line, sizeof(line), pipe) != nullptr) hex.assign(line, strnlen(line, 32));
    pclose(pipe);
  }
  unlink(path);
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char *text;
    const char *hex;
  } kCases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : kCases) {
    // Every vector goes through both the one-shot and the context paths.
    EXPECT_EQ(CalcHex(c.text), c.hex) << c.text;
    EXPECT_EQ(ContextHex(reinterpret_cast<const unsigned char *>(c.text), std::strlen(c.text)),
              c.hex)
        << c.text;
  }
  // The empty string only through a context: the one-shot call refuses length 0.
  EXPECT_EQ(ContextHex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, RawDigestIsTheHexTextsBytes) {
  unsigned char digest[16];
  char hex[33];
  // The raw bytes must be the hex text read two digits at a time, in the same order.
  ASSERT_EQ(Common_Md5_Calc("abc", 3, digest, hex), 0);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  const unsigned char kExpected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                       0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(digest, kExpected, 16), 0);

  unsigned char onlyDigest[16];
  // The raw digest alone may be requested, with no hex buffer.
  ASSERT_EQ(Common_Md5_Calc("abc", 3, onlyDigest, nullptr), 0);
  EXPECT_EQ(std::memcmp(onlyDigest, kExpected, 16), 0);
}

// Lengths around the block and padding boundaries (55 bytes finish in one block, 56
// and 64 in two), small ones, and buffers long enough to take the multi-block path;
// each buffer fed whole and in random pieces, checked against coreutils.
TEST(Md5, MatchesCoreutilsForRandomBuffersAndSplits) {
  // 55 bytes plus the 0x80 byte and the 8 count bytes fill exactly 64. 119 to 121 straddle the
  // same edge one block later, and the largest length runs many blocks through one Transform call.
  std::vector<std::size_t> lengths = {1,     2,
                                      3,     15,
                                      16,    17,
                                      31,    32,
                                      33,    54,
                                      55,    56,
                                      57,    63,
                                      64,    65,
                                      100,   119,
                                      120,   121,
                                      127,   128,
                                      129,   191,
                                      192,   255,
                                      256,   511,
                                      513,   1000,
                                      4095,  4096,
                                      65537, (1u << 20) + 13};
  // A fixed seed makes every length, buffer and split repeat from run to run.
  std::mt19937 rng(20240501);
  for (int i = 0; i < 16; ++i) lengths.push_back(1 + rng() % 3000);

  for (std::size_t length : lengths) {
    std::vector<unsigned char> data(length);
    for (auto &byte : data) byte = static_cast<unsigned char>(rng());
    const std::string expected = CoreutilsHex(data);
    ASSERT_EQ(expected.size(), 32u) << expected;

    char hex[33];
    ASSERT_EQ(Common_Md5_Calc(data.data(), static_cast<int>(length), nullptr, hex), 0);
    EXPECT_EQ(std::string(hex), expected) << "one-shot, length " << length;
    EXPECT_EQ(ContextHex(data.data(), length), expected) << "one update, length " << length;

    for (int split = 0; split < 4; ++split) {
      std::vector<std::size_t> pieces;
      std::size_t left = length;
      while (left > 0) {
        // Mostly short pieces, so buffered partial blocks are exercised, sometimes
        // long ones that cross several blocks at once.
        std::size_t most = (rng() % 4 == 0) ? 300 : 70;
        // A piece is at most 70 bytes, or at most 300 one time in four, may be 0, and never
        // exceeds what is left.
        std::size_t piece = std::min<std::size_t>(left, rng() % (most + 1));
        pieces.push_back(piece);
        left -= piece;
      }
      EXPECT_EQ(ContextHex(data.data(), length, pieces), expected)
          << "split " << split << ", length " << length;
    }
  }
}

TEST(Md5, CalcWithLengthZeroFailsAndWritesNothing) {
  unsigned char digest[16];
  char hex[33];
  std::memset(digest, 0xAA, sizeof(digest));
  std::memset(hex, 'x', sizeof(hex));
  // Negative lengths are refused like zero, and neither output is touched.
  EXPECT_EQ(Common_Md5_Calc("abc", 0, digest, hex), -1);
  EXPECT_EQ(Common_Md5_Calc("abc", -5, digest, hex), -1);
  for (unsigned char byte : digest) EXPECT_EQ(byte, 0xAA);
  for (char c : hex) EXPECT_EQ(c, 'x');
}

TEST(Md5, NullInputsFail) {
  unsigned char digest[16];
  char hex[33];
  // Null data and a request with neither output both fail. The context functions fail on a null
  // handle, and Destroy also fails on a handle holding null.
  EXPECT_EQ(Common_Md5_Calc(nullptr, 3, digest, hex), -1);
  EXPECT_EQ(Common_Md5_Calc("abc", 3, nullptr, nullptr), -1);

  EXPECT_EQ(Common_Md5_Create(nullptr), -1);
  EXPECT_EQ(Common_Md5_Update(nullptr, "abc", 3), -1);
  EXPECT_EQ(Common_Md5_Final(nullptr, digest, hex), -1);
  EXPECT_EQ(Common_Md5_Destroy(nullptr), -1);
  Md5Context *empty = nullptr;
  EXPECT_EQ(Common_Md5_Destroy(&empty), -1);
}

TEST(Md5, UpdateIgnoresEmptyFeedsAndRefusesMissingData) {
  Md5Context *ctx = nullptr;
  ASSERT_EQ(Common_Md5_Create(&ctx), 0);
  EXPECT_EQ(Common_Md5_Update(ctx, "ab", 2), 0);
  // Zero and negative lengths leave the digest unchanged, so after "ab" and "c" the result is that
  // of "abc".
  EXPECT_EQ(Common_Md5_Update(ctx, "zzz", 0), 0);
  EXPECT_EQ(Common_Md5_Update(ctx, "zzz", -1), 0);
  EXPECT_EQ(Common_Md5_Update(ctx, nullptr, 0), 0);
  // Null data with a positive length is refused and adds nothing.
  EXPECT_EQ(Common_Md5_Update(ctx, nullptr, 4), -1);
  EXPECT_EQ(Common_Md5_Update(ctx, "c", 1), 0);
  char hex[33];
  ASSERT_EQ(Common_Md5_Final(ctx, nullptr, hex), 0);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Common_Md5_Destroy(&ctx), 0);
}

TEST(Md5, CreateStartsFromTheRfcState) {
  Md5Context *ctx = nullptr;
  ASSERT_EQ(Common_Md5_Create(&ctx), 0);
  EXPECT_EQ(ctx->uCount[0], 0u);
  EXPECT_EQ(ctx->uCount[1], 0u);
  EXPECT_EQ(ctx->uState[0], 0x67452301u);
  EXPECT_EQ(ctx->uState[1], 0xefcdab89u);
  EXPECT_EQ(ctx->uState[2], 0x98badcfeu);
  EXPECT_EQ(ctx->uState[3], 0x10325476u);
  Common_Md5_Destroy(&ctx);
}

// Inputs of 512 MiB and more carry the bit count into its high word; the carry is
// shown on a context placed just below the wrap instead of hashing that much.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  Md5Context *ctx = nullptr;
  ASSERT_EQ(Common_Md5_Create(&ctx), 0);
  // 0xFFFFFFF8 plus the 8 bits of one byte wraps the low word to 0 and carries 1 into the high
  // word.
  ctx->uCount[0] = 0xFFFFFFF8u;  // one byte short of the wrap
  ctx->uCount[1] = 0;
  ASSERT_EQ(Common_Md5_Update(ctx, "x", 1), 0);
  EXPECT_EQ(ctx->uCount[0], 0u);
  EXPECT_EQ(ctx->uCount[1], 1u);
  // Two more bytes add 16 bits to the low word with no further carry.
  ASSERT_EQ(Common_Md5_Update(ctx, "yz", 2), 0);
  EXPECT_EQ(ctx->uCount[0], 16u);
  EXPECT_EQ(ctx->uCount[1], 1u);
  Common_Md5_Destroy(&ctx);
}

}  // namespace
}  // namespace common_test
