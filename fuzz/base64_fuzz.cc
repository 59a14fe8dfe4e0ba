// Base64: any bytes encode and decode back unchanged; any text decodes within its
// buffer, and what it decodes to survives a second round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "http/http.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int len = static_cast<int>(size);

  int textLen = -1;
  char *text = Common_Base64_Encode(data, len, &textLen);
  // Encoding yields four characters per started group of three bytes, with no terminator counted:
  // 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  Check(text != nullptr && textLen == (len + 2) / 3 * 4 &&
        std::strlen(text) == static_cast<size_t>(textLen));
  Check(Common_Base64_Check(text, textLen) == 1);
  int backLen = -1;
  char *back = Common_Base64_Decode(text, textLen, &backLen);
  // Decoding must give back exactly the input bytes, plus a NUL just past them.
  Check(back != nullptr && backLen == len && std::memcmp(back, data, size) == 0 &&
        back[len] == '\0');
  Common_Free(back, "fuzz", 0);
  Common_Free(text, "fuzz", 0);

  // The raw input is now read as Base64 text, which may be malformed.
  const char *asText = reinterpret_cast<const char *>(data);
  int decodedLen = -1;
  char *decoded = Common_Base64_Decode(asText, len, &decodedLen);
  // Decoding can never grow the text beyond three bytes per started group of four characters: 5
  // characters allow at most (5 + 3) / 4 * 3 = 6 bytes.
  Check(decoded != nullptr && decodedLen >= 0 && decodedLen <= (len + 3) / 4 * 3);
  Check(decoded[decodedLen] == '\0');
  char *again = Common_Base64_Encode(decoded, decodedLen, &textLen);
  Check(again != nullptr);
  char *twice = Common_Base64_Decode(again, textLen, &backLen);
  Check(twice != nullptr && backLen == decodedLen &&
        std::memcmp(twice, decoded, static_cast<size_t>(decodedLen)) == 0);
  Common_Free(twice, "fuzz", 0);
  Common_Free(again, "fuzz", 0);
  Common_Free(decoded, "fuzz", 0);
  // The result is not checked; the call only exercises the checker on arbitrary text.
  Common_Base64_Check(asText, len);
  return 0;
}
