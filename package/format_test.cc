// The byte layout of package records and the quoting of values put into commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "package/package.h"

namespace {

// Values are picked so that each byte is distinct and its position shows the byte order:
// 0x01020304 puts 04 at the field's first byte and 01 at its last.
TEST(PackageFormat, RecordsAreLittleEndianWhateverTheHost) {
  UpdataPackageHeader h{};
  h.uPackMagic = kUpdataPackMagic;
  h.uTypeMark = 0x01020304;
  h.uClearCfg = 1;
  h.uBoardNum = 256;
  h.uBoardTypeOffset = 36;
  h.uPackageNum = 32;
  h.uPackageOffsetsOffset = 0xA0B0C0D0;
  unsigned char raw[kUpdataPackageHeaderSize] = {};
  UpdataPackageHeader_Encode(h, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), 4), "FPUA");
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[7], 0x01);
  EXPECT_EQ(raw[20], 0x00);
  // 256 is too large for one byte, so it spreads over two: 00 01.
  EXPECT_EQ(raw[21], 0x01);  // 256
  EXPECT_EQ(raw[32], 0xD0);
  EXPECT_EQ(raw[35], 0xA0);
  UpdataPackageHeader back{};
  UpdataPackageHeader_Decode(raw, &back);
  EXPECT_EQ(back.uPackageOffsetsOffset, 0xA0B0C0D0u);
  EXPECT_EQ(back.uBoardNum, 256u);

  UpdataItemHeader item{};
  item.uMagicNumber = kUpdataItemMagic;
  item.UpdataType = kUpdataMtdByIndex;
  item.uLength = kUpdataMaxItemLength;
  item.uNoCheck = 1;
  for (int i = 0; i < 16; ++i) item.aMd5[i] = static_cast<unsigned char>(0xF0 + i);
  item.uPathLen = 7;
  item.uMtdIndex = 6;
  unsigned char rawItem[kUpdataItemHeaderSize] = {};
  UpdataItemHeader_Encode(item, rawItem);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rawItem), 4), "*PPS");
  // The top byte of the length, since bytes 16 to 19 hold it least significant first.
  EXPECT_EQ(rawItem[19], 0x20);  // 0x20000000
  EXPECT_EQ(rawItem[28], 0xF0);  // the digest in its natural byte order
  EXPECT_EQ(rawItem[43], 0xFF);
  EXPECT_EQ(rawItem[44], 7);
  EXPECT_EQ(rawItem[48], 6);
  UpdataItemHeader backItem{};
  UpdataItemHeader_Decode(rawItem, &backItem);
  EXPECT_EQ(backItem.uLength, kUpdataMaxItemLength);
  EXPECT_EQ(backItem.aMd5[15], 0xFF);
  EXPECT_EQ(backItem.uMtdIndex, 6u);
}

// What /bin/sh makes of a word: the text it hands to printf.
std::string ThroughShell(const std::string &word) {
  // printf prints a bar after each argument it gets. A word that the shell split into two
  // arguments would print two bars, and one that was expanded would print different text.
  const std::string command = "printf '%s|' " + word;
  FILE *p = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  std::size_t n = 0;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // If popen fails, out stays empty and the comparison in the test fails.
  if (p != nullptr) pclose(p);
  return out;
}

TEST(PackageFormat, ShellWordsAreTakenLiterally) {
  const std::string table[] = {"/dev/update.flash",
                               "/usr/etc/cfgfiles",
                               "a b",
                               "it's",
                               "$(touch /tmp/never)",
                               "`id`",
                               "x;rm -rf y",
                               "*",
                               "line\nbreak",
                               "''",
                               "\\",
                               ""};
  for (const std::string &word : table) {
    SCOPED_TRACE(word);
    // Every word, the empty one and those with quotes, newlines or command substitutions included,
    // must reach printf as exactly one literal argument.
    EXPECT_EQ(ThroughShell(Updata_ShellWord(word)), word + "|");
  }
  // Plain paths stay as they are, so the commands read as they always have.
  EXPECT_EQ(Updata_ShellWord("/dev/update.flash"), "/dev/update.flash");
  // Any word containing a character outside the plain set is quoted as a whole.
  EXPECT_EQ(Updata_ShellWord("a b"), "'a b'");
}

}  // namespace
