/*
 * Drives the three public calls through FakeDrivers, whose tried, ioctls, closes, open and flags
 * records the tests read after each call. The user-information tests cover the argument checks,
 * the enciphered exchange against FakeEncipheringChip, the order in which the plain drivers are
 * tried, and failure handling. The lot-number tests check each driver's byte order, and the
 * switch-MAC tests check what reaches the driver and what comes back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "secchip/secchip.h"
#include "secchip/test_util.h"

namespace secchip_test {
namespace {

using namespace secchip;

const std::string kHi = "/dev/hi_encry";
const std::string kAlpu = "/dev/alpu_encry";
const std::string kEx = "/dev/hi_encry_ex";
const std::string kSwitch = "/dev/hi_switchmac";
// The order in which the reader tries the user-information and lot-number nodes; a test where none
// of them opens expects exactly this list.
const std::vector<std::string> kAllNodes = {kHi, kAlpu, kEx};

// Every node the reader opened was closed again, and read-write.
void ExpectTidy(const FakeDrivers &drivers) {
  EXPECT_TRUE(drivers.open.empty());
  for (int flags : drivers.flags) EXPECT_EQ(flags, O_RDWR);
}

// A plain driver's user-information record: its own size, whatever was asked.
int PlainRecord(unsigned char *arg, std::size_t size) {
  // Fills size bytes counting up from 0x70, so a test can tell which positions were copied and
  // that none past the asked length were.
  for (std::size_t i = 0; i < size; ++i) arg[i] = static_cast<unsigned char>(0x70 + i);
  return 0;
}

TEST(UserInfo, BadArgumentsOpenNothing) {
  struct Row {
    int area;
    unsigned length;
    bool buffer;
  };
  // Areas other than 2 and 3, lengths over 32 and a null buffer are each refused. Area 0 with
  // length 0 shows that the area check does not depend on length.
  const Row rows[] = {{4, 16, true}, {1, 16, true},   {0, 0, true},
                      {2, 33, true}, {3, 1000, true}, {2, 16, false}};
  for (const Row &row : rows) {
    FakeDrivers drivers({kHi, kAlpu, kEx}, [](auto &, auto, auto *) { return 0; });
    std::array<unsigned char, 64> out{};
    EXPECT_EQ(Encry_GetUserInfo(row.area, row.buffer ? out.data() : nullptr, row.length), -1)
        << row.area << " " << row.length;
    // An empty tried list proves the arguments are refused before any node is opened.
    EXPECT_TRUE(drivers.tried.empty());
  }
}

// The enciphering driver deciphers the command with the key, checks the access code
// and answers enciphered; the caller gets exactly the bytes asked of the right area.
TEST(UserInfo, EncipheredExchangeDeliversTheAskedBytes) {
  for (int area : {2, 3}) {
    // The lengths sit on each side of the five-byte group boundaries (5/6, 10/11, 20/21) and reach
    // the maximum of 32, so answer sizes from 8 up to 56 are exercised.
    for (unsigned length : {1u, 4u, 5u, 6u, 10u, 11u, 16u, 20u, 21u, 31u, 32u}) {
      SCOPED_TRACE("area " + std::to_string(area) + " length " + std::to_string(length));
      FakeEncipheringChip chip;
      FakeDrivers drivers({kHi, kAlpu, kEx},
                          [&](const std::string &path, unsigned long request, unsigned char *arg) {
                            EXPECT_EQ(path, kHi);
                            EXPECT_EQ(request, 0x0E03u);
                            return chip.Exchange(arg);
                          });
      // The filler is the low bytes of the first twelve of 32 rand() results.
      std::srand(length * 31 + static_cast<unsigned>(area));
      std::array<unsigned char, 12> filler{};
      for (auto &byte : filler) byte = static_cast<unsigned char>(std::rand());
      for (int i = 12; i < 32; ++i) (void)std::rand();
      // This is the result after the 32nd draw. Reseeding then replays the same sequence for the
      // reader, so finding next right after the call proves the reader drew exactly 32 values.
      const int next = std::rand();
      std::srand(length * 31 + static_cast<unsigned>(area));

      std::array<unsigned char, 40> out;
      // 0xCC marks bytes the reader must not touch; out is 40 bytes, longer than any allowed
      // length.
      out.fill(0xCC);
      ASSERT_EQ(Encry_GetUserInfo(area, out.data(), length), 0);
      EXPECT_EQ(std::rand(), next);
      EXPECT_EQ(chip.filler, filler);
      EXPECT_EQ(chip.command, BuildCommand(area, length));
      EXPECT_EQ(chip.answerSize, AnswerLength(length));
      const auto &record = chip.areas[static_cast<std::size_t>(area - 2)];
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + length, record.begin()));
      EXPECT_TRUE(
          std::all_of(out.begin() + length, out.end(), [](unsigned char b) { return b == 0xCC; }));
      EXPECT_EQ(drivers.tried, std::vector<std::string>{kHi});
      ExpectTidy(drivers);
    }
  }
}

TEST(UserInfo, LengthZeroStillAsksTheChipAndLeavesTheBufferAlone) {
  FakeEncipheringChip chip;
  FakeDrivers drivers({kHi}, [&](auto &, auto, unsigned char *arg) { return chip.Exchange(arg); });
  std::array<unsigned char, 8> out;
  out.fill(0xCC);
  EXPECT_EQ(Encry_GetUserInfo(2, out.data(), 0), 0);
  // Length 0 still sends one command with byte 19 set to zero, but the reader returns before
  // deciphering, so out keeps its 0xCC bytes.
  EXPECT_EQ(drivers.ioctls.size(), 1u);
  EXPECT_EQ(chip.command[19], 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0xCC; }));
  ExpectTidy(drivers);
}

TEST(UserInfo, WrongAccessCodeIsTheDriversRefusal) {
  FakeEncipheringChip chip;
  // Flipping one bit of the fake chip's second access code makes it refuse the command. The reader
  // passes the refusal value on unchanged and prints its ioctl message.
  chip.code2[7] ^= 0x01;
  FakeDrivers drivers({kHi, kAlpu},
                      [&](auto &, auto, unsigned char *arg) { return chip.Exchange(arg); });
  std::array<unsigned char, 20> out{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Encry_GetUserInfo(2, out.data(), 16), -13);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl fail \n");
  // alpu_encry is present but never tried: once hi_encry has opened, a failed exchange on it is
  // final.
  EXPECT_EQ(drivers.tried, std::vector<std::string>{kHi});
  ExpectTidy(drivers);
}

// The plain drivers fill a record of their own size; the service's 20-byte buffer
// gets the 16 bytes it asked for and nothing past them.
TEST(UserInfo, PlainDriversFillOnlyTheAskedBytes) {
  struct Row {
    std::set<std::string> present;
    std::string used;
    unsigned long request;
    std::vector<std::string> tried;
  };
  // With hi_encry absent, alpu_encry is used whenever it is present and is asked with 0x0F03.
  // hi_encry_ex is reached only when both are absent, and it is asked with 0x0E03, the same
  // request hi_encry gets.
  const Row rows[] = {
      {{kAlpu, kEx}, kAlpu, 0x0F03, {kHi, kAlpu}},
      {{kEx}, kEx, 0x0E03, {kHi, kAlpu, kEx}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.used);
    FakeDrivers drivers(row.present,
                        [](auto &, auto, unsigned char *arg) { return PlainRecord(arg, 32); });
    std::array<unsigned char, 20> out{};
    ASSERT_EQ(Encry_GetUserInfo(2, out.data(), 16), 0);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x70 + i);
    // The fake writes 32 bytes, but only the 16 asked for reach out, so bytes 16 to 19 stay zero.
    for (std::size_t i = 16; i < 20; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(drivers.ioctls, (std::vector<FakeDrivers::Ioctl>{{row.used, row.request}}));
    EXPECT_EQ(drivers.tried, row.tried);
    ExpectTidy(drivers);
  }
}

TEST(UserInfo, IoctlFailureClosesTheNodeAndReturnsTheDriversResult) {
  struct Row {
    std::string node;
    const char *message;
  };
  const Row rows[] = {{kHi, "ioctl fail \n"},
                      {kAlpu, "get User info ioctl fail \n"},
                      {kEx, "get User info ioctl fail \n"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.node);
    FakeDrivers drivers({row.node}, [](auto &, auto, auto *) { return -5; });
    std::array<unsigned char, 20> out{};
    testing::internal::CaptureStdout();
    // The driver's -5 comes back as the result rather than a fixed -1, and out is left as it was.
    EXPECT_EQ(Encry_GetUserInfo(3, out.data(), 16), -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message);
    EXPECT_EQ(drivers.ioctls.size(), 1u);
    EXPECT_EQ(drivers.closes, 1);
    EXPECT_EQ(out, (std::array<unsigned char, 20>{}));
    ExpectTidy(drivers);
  }
}

TEST(UserInfo, NoDriverIsReported) {
  FakeDrivers drivers({kSwitch}, [](auto &, auto, auto *) { return 0; });
  std::array<unsigned char, 20> out{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Encry_GetUserInfo(2, out.data(), 16), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open encry file fail \n");
  EXPECT_EQ(drivers.tried, kAllNodes);
  EXPECT_TRUE(drivers.ioctls.empty());
}

// Each driver variant hands over the lot number in its own byte order.
TEST(LotNumber, EachVariantsByteOrder) {
  struct Row {
    std::set<std::string> present;
    std::string used;
    unsigned long request;
    std::array<unsigned char, 8> expected;
  };
  const Row rows[] = {
      {{kHi, kAlpu, kEx}, kHi, 0x0E05, {0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 0xA0}},
      {{kAlpu, kEx}, kAlpu, 0x0F05, {0xA0, 0xA1, 0x00, 0x0C, 0x69, 0xA5, 0xA6, 0xA7}},
      {{kEx}, kEx, 0x0E05, {0xA0, 0xA1, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.used);
    FakeDrivers drivers(row.present, [](auto &, auto, unsigned char *arg) {
      for (int i = 0; i < 8; ++i) arg[i] = static_cast<unsigned char>(0xA0 + i);
      return 0;
    });
    std::array<unsigned char, 8> out{};
    ASSERT_EQ(Encry_GetLotNumber(out.data()), 0);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(drivers.ioctls, (std::vector<FakeDrivers::Ioctl>{{row.used, row.request}}));
    // The node used is the last one tried, so opening stops at the first node that succeeds and
    // earlier nodes in the order are preferred.
    EXPECT_EQ(drivers.tried.back(), row.used);
    ExpectTidy(drivers);
  }
}

TEST(LotNumber, FailuresLeaveTheOutputUntouched) {
  const std::array<unsigned char, 8> untouched = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    // The driver writes 0x42 into its buffer before failing. out stays as it was because the
    // answer is copied out only after a successful ioctl.
    FakeDrivers drivers({kAlpu}, [](auto &, auto, unsigned char *arg) {
      std::memset(arg, 0x42, 8);
      return -22;
    });
    auto out = untouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Encry_GetLotNumber(out.data()), -22);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get lot ioctl fail \n");
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(drivers.closes, 1);
    ExpectTidy(drivers);
  }
  {
    FakeDrivers drivers({}, [](auto &, auto, auto *) { return 0; });
    auto out = untouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Encry_GetLotNumber(out.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open encry file fail \n");
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(drivers.tried, kAllNodes);
  }
}

TEST(SwitchMac, HandsOverTheMacAndReturnsTheDriversWord) {
  const unsigned char mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  std::array<unsigned char, 8> seen{};
  FakeDrivers drivers({kSwitch}, [&](auto &, auto, unsigned char *arg) {
    std::memcpy(seen.data(), arg, 8);
    const unsigned char answer[8] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(arg, answer, 8);
    return 0;
  });
  unsigned out = 0;
  ASSERT_EQ(Encry_SwitchMac(mac, &out), 0);
  // The six MAC bytes go first in an 8-byte buffer, and its last two bytes are zero.
  EXPECT_EQ(seen, (std::array<unsigned char, 8>{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0, 0}));
  unsigned expected;
  // The first four answer bytes become out exactly as they lie in memory; the trailing 0xFF bytes
  // are ignored.
  const unsigned char word[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(&expected, word, 4);  // host order
  EXPECT_EQ(out, expected);
  EXPECT_EQ(drivers.ioctls, (std::vector<FakeDrivers::Ioctl>{{kSwitch, 0x0E06}}));
  ExpectTidy(drivers);
}

TEST(SwitchMac, FailuresLeaveTheOutputUntouched) {
  const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
  {
    FakeDrivers drivers({kSwitch}, [](auto &, auto, unsigned char *arg) {
      // -19 comes back unchanged, and out keeps 7 even though the driver wrote into its buffer.
      std::memset(arg, 0x42, 8);
      return -19;
    });
    unsigned out = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Encry_SwitchMac(mac, &out), -19);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl fail \n");
    EXPECT_EQ(out, 7u);
    ExpectTidy(drivers);
  }
  {
    // A missing node is a failure, not a success with an unwritten answer.
    FakeDrivers drivers({kHi}, [](auto &, auto, auto *) { return 0; });
    unsigned out = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Encry_SwitchMac(mac, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open  hi_switchmac fail \n");
    EXPECT_EQ(out, 7u);
    // Only hi_switchmac is tried; there is no fallback to any other node.
    EXPECT_EQ(drivers.tried, std::vector<std::string>{kSwitch});
  }
}

}  // namespace
}  // namespace secchip_test
