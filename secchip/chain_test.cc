/*
 * Checks each piece of the enciphered exchange on its own: the command layout, the packing of five
 * data and three filler bytes per group and its inverse, the answer-size rule, and the overlapping
 * chain run forward and then backward with no driver between. Deciphering is judged both by the
 * bytes it returns and by the order of blocks it took, read through Offsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "secchip/internal.h"

namespace secchip_test {
namespace {

using namespace secchip;

// Copies only the first count offsets, so the unused slots of the fixed array never enter a
// comparison.
std::vector<std::size_t> Offsets(const BlockTrace &trace) {
  return {trace.offsets.begin(), trace.offsets.begin() + static_cast<std::ptrdiff_t>(trace.count)};
}

TEST(Command, CarriesAreaAccessCodeAndLength) {
  // Areas 2 and 3 differ only in bytes 1 and 10 (3 and 0 against 2 and 1); the access codes sit at
  // 2 and 11 for both.
  auto two = BuildCommand(2, 16);
  auto three = BuildCommand(3, 32);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  EXPECT_EQ(two[10], 0);
  EXPECT_EQ(two[19], 16);
  EXPECT_EQ(three[0], 3);
  EXPECT_EQ(three[1], 2);
  EXPECT_EQ(three[10], 1);
  EXPECT_EQ(three[19], 32);
  for (const auto &command : {two, three}) {
    EXPECT_TRUE(std::equal(kAccessCode1.begin(), kAccessCode1.end(), &command[2]));
    EXPECT_TRUE(std::equal(kAccessCode2.begin(), kAccessCode2.end(), &command[11]));
  }
}

TEST(Packing, DataAtZeroTwoThreeFiveSixFillerBetween) {
  std::array<unsigned char, 20> data{};
  std::iota(data.begin(), data.end(), 1);  // 1..20
  std::array<unsigned char, 12> filler{};
  std::iota(filler.begin(), filler.end(), 0xF0);
  std::array<unsigned char, 32> packed{};
  Pack(data, filler, packed);
  // In each group of 8, data fills positions 0, 2, 3, 5 and 6 and filler fills 1, 4 and 7, so
  // group 0 reads 1, F0, 2, 3, F1, 4, 5, F2; 20 data bytes and 12 filler bytes fill four groups
  // exactly.
  const std::array<unsigned char, 32> expected = {
      1,  0xF0, 2,  3,  0xF1, 4,  5,  0xF2, 6,  0xF3, 7,  8,  0xF4, 9,  10, 0xF5,
      11, 0xF6, 12, 13, 0xF7, 14, 15, 0xF8, 16, 0xF9, 17, 18, 0xFA, 19, 20, 0xFB};
  EXPECT_EQ(packed, expected);
  std::array<unsigned char, 20> back{};
  Unpack(packed, back);
  EXPECT_EQ(back, data);
}

TEST(AnswerLength, WholeGroupsRaisedToAFullLastBlock) {
  // Worked: 6 bytes need 2 groups, which is 16 bytes; 16 - 8 = 8 leaves 2 over the stride of 6, so
  // 4 are added to reach 20. 32 bytes need 7 groups, which is 56 bytes, and 48 is already a
  // multiple of 6.
  const std::pair<unsigned, std::size_t> rows[] = {{0, 0},   {1, 8},   {5, 8},   {6, 20},
                                                   {10, 20}, {11, 26}, {15, 26}, {16, 32},
                                                   {20, 32}, {21, 44}, {32, 56}};
  for (auto [length, n] : rows) EXPECT_EQ(AnswerLength(length), n) << "length " << length;
}

// Enciphering and the backward deciphering, with no driver between, give back every
// data byte; the blocks deciphered are the stride's, from the last one down.
TEST(Chain, RoundTripsAndDeciphersTheExpectedBlocks) {
  struct Row {
    unsigned length;
    std::vector<std::size_t> offsets;
  };
  // A 20-byte answer chains blocks at 0, 6 and 12. Length 0 gives size 0, and neither side takes a
  // block.
  const Row rows[] = {
      {0, {}},
      {5, {0}},
      {6, {12, 6, 0}},
      {16, {24, 18, 12, 6, 0}},
      {32, {48, 42, 36, 30, 24, 18, 12, 6, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.length);
    const std::size_t n = AnswerLength(row.length);
    std::vector<unsigned char> data(row.length);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<unsigned char>(0x11 * (i + 1));
    std::vector<unsigned char> filler(64, 0xC3);

    std::array<unsigned char, 64> packed{};
    Pack(data, filler, std::span(packed).first(n));
    std::array<unsigned char, 64> cipher{};
    Encipher(deskey, std::span(packed).first(n), std::span(cipher).first(n));
    std::array<unsigned char, 64> plain{};
    BlockTrace trace = Decipher(deskey, std::span(cipher).first(n), std::span(plain).first(n));
    EXPECT_EQ(Offsets(trace), row.offsets);

    std::vector<unsigned char> back(row.length);
    Unpack(plain, back);
    EXPECT_EQ(back, data);
  }
}

TEST(Chain, CommandComesBackWhole) {
  auto command = BuildCommand(3, 16);
  std::array<unsigned char, 12> filler = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0x55};
  std::array<unsigned char, 32> packed{};
  Pack(command, filler, packed);
  // Encipher writes chaining bytes into packed, so the final comparison needs this earlier copy.
  const auto original = packed;
  std::array<unsigned char, 32> cipher{};
  Encipher(deskey, packed, cipher);
  // Nothing of the plain groups shows through.
  EXPECT_NE(std::vector(cipher.begin(), cipher.begin() + 8),
            std::vector(original.begin(), original.begin() + 8));
  std::array<unsigned char, 32> plain{};
  EXPECT_EQ(Offsets(Decipher(deskey, cipher, plain)), (std::vector<std::size_t>{24, 18, 12, 6, 0}));
  EXPECT_EQ(plain, original);
}

}  // namespace
}  // namespace secchip_test
