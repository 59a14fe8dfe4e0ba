/*
 * Converts the package header and the item header between their structs and little-endian byte
 * records at fixed offsets, so a package reads the same on any host. The package header is nine
 * 32-bit words, 36 bytes in all. The item header is 56 bytes: seven words, a 16-byte digest at
 * offsets 28 to 43, then three more words. Each Decode reads exactly the offsets its Encode
 * writes, so encoding and then decoding a struct gives back every field, the reserved ones
 * included.
 */
#include "package/package.h"

// Least significant byte first: the bytes 04 03 02 01 give 0x01020304.
std::uint32_t Updata_GetLe32(const unsigned char *raw) {
  return static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
         (static_cast<std::uint32_t>(raw[2]) << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
}

// Only the low 8 bits of each shifted value are kept, so 0x01020304 becomes 04 03 02 01.
void Updata_PutLe32(unsigned char *raw, std::uint32_t value) {
  raw[0] = static_cast<unsigned char>(value);
  raw[1] = static_cast<unsigned char>(value >> 8);
  raw[2] = static_cast<unsigned char>(value >> 16);
  raw[3] = static_cast<unsigned char>(value >> 24);
}

// raw must hold at least 36 readable bytes; nothing is checked here, including the magic.
void UpdataPackageHeader_Decode(const unsigned char *raw, UpdataPackageHeader *h) {
  h->uPackMagic = Updata_GetLe32(raw + 0);
  h->uTypeMark = Updata_GetLe32(raw + 4);
  h->uReserved[0] = Updata_GetLe32(raw + 8);
  h->uReserved[1] = Updata_GetLe32(raw + 12);
  h->uClearCfg = Updata_GetLe32(raw + 16);
  h->uBoardNum = Updata_GetLe32(raw + 20);
  h->uBoardTypeOffset = Updata_GetLe32(raw + 24);
  h->uPackageNum = Updata_GetLe32(raw + 28);
  h->uPackageOffsetsOffset = Updata_GetLe32(raw + 32);
}

void UpdataPackageHeader_Encode(const UpdataPackageHeader &h, unsigned char *raw) {
  Updata_PutLe32(raw + 0, h.uPackMagic);
  Updata_PutLe32(raw + 4, h.uTypeMark);
  Updata_PutLe32(raw + 8, h.uReserved[0]);
  Updata_PutLe32(raw + 12, h.uReserved[1]);
  Updata_PutLe32(raw + 16, h.uClearCfg);
  Updata_PutLe32(raw + 20, h.uBoardNum);
  Updata_PutLe32(raw + 24, h.uBoardTypeOffset);
  Updata_PutLe32(raw + 28, h.uPackageNum);
  Updata_PutLe32(raw + 32, h.uPackageOffsetsOffset);
}

void UpdataItemHeader_Decode(const unsigned char *raw, UpdataItemHeader *h) {
  h->uMagicNumber = Updata_GetLe32(raw + 0);
  h->UpdataType = Updata_GetLe32(raw + 4);
  h->uReserved1[0] = Updata_GetLe32(raw + 8);
  h->uReserved1[1] = Updata_GetLe32(raw + 12);
  h->uLength = Updata_GetLe32(raw + 16);
  h->uReserved2 = Updata_GetLe32(raw + 20);
  h->uNoCheck = Updata_GetLe32(raw + 24);
  // The digest is copied byte for byte with no reordering, unlike the words.
  for (int i = 0; i < 16; ++i) h->aMd5[i] = raw[28 + i];
  h->uPathLen = Updata_GetLe32(raw + 44);
  h->uMtdIndex = Updata_GetLe32(raw + 48);
  h->uReserved3 = Updata_GetLe32(raw + 52);
}

// raw must have room for 56 bytes; the reserved words are written as the struct holds them.
void UpdataItemHeader_Encode(const UpdataItemHeader &h, unsigned char *raw) {
  Updata_PutLe32(raw + 0, h.uMagicNumber);
  Updata_PutLe32(raw + 4, h.UpdataType);
  Updata_PutLe32(raw + 8, h.uReserved1[0]);
  Updata_PutLe32(raw + 12, h.uReserved1[1]);
  Updata_PutLe32(raw + 16, h.uLength);
  Updata_PutLe32(raw + 20, h.uReserved2);
  Updata_PutLe32(raw + 24, h.uNoCheck);
  for (int i = 0; i < 16; ++i) raw[28 + i] = h.aMd5[i];
  Updata_PutLe32(raw + 44, h.uPathLen);
  Updata_PutLe32(raw + 48, h.uMtdIndex);
  Updata_PutLe32(raw + 52, h.uReserved3);
}
