// MD5 (RFC 1321) as an incremental context and as a one-shot call; each result in
// raw (16 bytes) and lower-case hexadecimal (32 characters plus NUL) form.
#pragma once

#include <cstdint>

struct Md5Context {
  std::uint32_t uCount[2];     // bits fed so far: low word, high word
  std::uint32_t uState[4];     // chaining state A, B, C, D
  unsigned char ucBuffer[64];  // the current, incomplete block
};

int Common_Md5_Create(Md5Context **ctx);
int Common_Md5_Update(Md5Context *ctx, const void *data, int length);
int Common_Md5_Final(Md5Context *ctx, unsigned char digest[16], char hex[33]);
int Common_Md5_Destroy(Md5Context **ctx);
int Common_Md5_Calc(const void *data, int length, unsigned char digest[16], char hex[33]);
