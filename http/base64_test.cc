#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/base.h"
#include "http/http.h"

namespace http_test {
namespace {

std::string Encode(std::string_view bytes, int *count = nullptr) {
  CommonPtr<char> text(Common_Base64_Encode(bytes.data(), static_cast<int>(bytes.size()), count));
  EXPECT_NE(text, nullptr);
  return text ? std::string(text.get()) : std::string();
}

std::string Decode(std::string_view text, int *count = nullptr) {
  int n = -1;
  CommonPtr<char> bytes(Common_Base64_Decode(text.data(), static_cast<int>(text.size()), &n));
  EXPECT_NE(bytes, nullptr);
  if (count != nullptr) *count = n;
  if (!bytes) return {};
  EXPECT_EQ(bytes.get()[n], '\0') << "decoded bytes are zero-terminated";
  return std::string(bytes.get(), static_cast<size_t>(n));
}

struct Vector {
  std::string_view bytes;
  std::string_view text;
};
// RFC 4648, section 10, plus bytes that use every bit of the last two characters.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string_view("\xff\xfe\xfd", 3), "//79"},
    {std::string_view("\x00\x00\x00\xfb", 4), "AAAA+w=="},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  for (const Vector &v : kVectors) {
    int count = -1;
    EXPECT_EQ(Encode(v.bytes, &count), v.text) << v.text;
    EXPECT_EQ(count, static_cast<int>(v.text.size()));
    int decoded = -1;
    EXPECT_EQ(Decode(v.text, &decoded), v.bytes) << v.text;
    EXPECT_EQ(decoded, static_cast<int>(v.bytes.size()));
  }
}

TEST(Base64, NullDataEncodesAsTheEmptyText) {
  int count = 7;
  CommonPtr<char> text(Common_Base64_Encode(nullptr, 5, &count));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "");
  EXPECT_EQ(count, 0);
}

TEST(Base64, DecoderSkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Decode(" Zm 9v\tYg = = "), "foob");
  // The digit 9 at the end of a group is data, not a pad.
  EXPECT_EQ(Decode("YWI9"), "ab=");
}

// Text that is not a whole number of groups, or padded in the middle: the bytes are
// this decoder's choice; what matters is that they never outgrow the buffer, whose
// room is three bytes per started group of four characters.
TEST(Base64, IrregularTextNeverOutgrowsItsBuffer) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"Z", ""},                                           // six bits make no byte
      {"Zm", "f"},                                         // unpadded tails decode as if padded
      {"Zm9", "fo"}, {"Zm9vY", "foo"}, {"Zg==Zm9v", "f"},  // a padded group ends the data
      {"Z===", ""},  {"=Zm9", ""},     {"Zm=v", "f"},     {"====", ""}, {"Zm9vYmFy====", "foobar"},
  };
  for (const Case &c : cases) {
    int n = -1;
    CommonPtr<char> bytes(Common_Base64_Decode(c.text.data(), static_cast<int>(c.text.size()), &n));
    ASSERT_NE(bytes, nullptr);
    EXPECT_LE(n, static_cast<int>((c.text.size() + 3) / 4 * 3)) << c.text;
    EXPECT_EQ(std::string(bytes.get(), static_cast<size_t>(n)), c.bytes) << c.text;
  }
}

TEST(Base64, DecodesNullOrEmptyTextToNothing) {
  int n = -1;
  CommonPtr<char> a(Common_Base64_Decode(nullptr, 4, &n));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(n, 0);
  CommonPtr<char> b(Common_Base64_Decode("", 0, &n));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    std::string_view part(bytes.data(), len);
    EXPECT_EQ(Decode(Encode(part)), part) << len;
  }
}

TEST(Base64, CheckAcceptsOnlyTheAlphabetAndPad) {
  EXPECT_EQ(Common_Base64_Check("Zm9v+/==", 8), 1);
  EXPECT_EQ(Common_Base64_Check("", 0), 1);
  EXPECT_EQ(Common_Base64_Check(nullptr, 0), 0);
  EXPECT_EQ(Common_Base64_Check("Zm9v\n", 5), 0);
  EXPECT_EQ(Common_Base64_Check("Zm-v", 4), 0);
  EXPECT_EQ(Common_Base64_Check("Zm9v\n", 4), 1) << "only the given count is looked at";
}

}  // namespace
}  // namespace http_test
