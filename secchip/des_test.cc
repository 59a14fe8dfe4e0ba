/*
 * Checks single DES against fixed known-answer rows in both directions, and triple DES against
 * ReferenceEde3 on random keys and blocks. FromHex turns each row's hex text into blocks. The
 * known-answer test runs every row a second time with each key byte's low bit flipped, and expects
 * the same results.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "secchip/secchip.h"
#include "secchip/test_util.h"

namespace secchip_test {
namespace {

using Block = std::array<unsigned char, 8>;

// Reads exactly 16 hex digits, two per byte. A shorter string or a non-hex digit makes substr or
// std::stoul throw instead of giving a partial block.
Block FromHex(const std::string &hex) {
  Block block{};
  for (std::size_t i = 0; i < 8; ++i)
    block[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return block;
}

struct KnownAnswer {
  const char *key;
  const char *plain;
  const char *cipher;
};

// NBS / NIST SP 800-17 tables (variable plaintext, inverse permutation, variable key,
// permutation operation, substitution table) and the textbook examples.
constexpr KnownAnswer kKnownAnswers[] = {
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "0000000000000100", "DD7C0BBD61FAFD54"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
};

TEST(DesCrypt, KnownAnswersBothWaysWhateverTheParityBits) {
  for (const KnownAnswer &row : kKnownAnswers) {
    SCOPED_TRACE(std::string(row.key) + " " + row.plain);
    const Block plain = FromHex(row.plain);
    const Block cipher = FromHex(row.cipher);
    Block key = FromHex(row.key);
    for (int flip = 0; flip < 2; ++flip) {
      Block out{};
      // The last argument chooses the direction: 1 enciphers and 0 deciphers, as the expectations
      // that follow show.
      Des_Crypt(plain.data(), out.data(), key.data(), 1);
      EXPECT_EQ(out, cipher);
      Des_Crypt(cipher.data(), out.data(), key.data(), 0);
      EXPECT_EQ(out, plain);
      // The low bit of every key byte is parity and takes no part.
      for (auto &byte : key) byte ^= 1;
    }
  }
}

TEST(TripleDes, MatchesOpenSslEde3OnRandomKeysAndBlocks) {
  // A fixed seed makes every run draw the same 500 keys and blocks, so a failing round number can
  // be replayed.
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::array<unsigned char, 24> key{};
    Block block{};
    // Only the low byte of each 32-bit draw is kept.
    for (auto &byte : key) byte = static_cast<unsigned char>(random());
    for (auto &byte : block) byte = static_cast<unsigned char>(random());

    Block ours{};
    Block theirs{};
    TripleDes_Encrypt(key.data(), block.data(), ours.data());
    ReferenceEde3(key, block.data(), theirs.data(), true);
    // ASSERT stops at the first mismatch, so one bad key does not flood the log with hundreds of
    // failures.
    ASSERT_EQ(ours, theirs) << "encrypt, round " << round;

    // Deciphering is checked on the same random block taken as cipher text, not on our own output,
    // so each direction is compared on its own.
    TripleDes_Decrypt(key.data(), block.data(), ours.data());
    ReferenceEde3(key, block.data(), theirs.data(), false);
    ASSERT_EQ(ours, theirs) << "decrypt, round " << round;
  }
}

}  // namespace
}  // namespace secchip_test
