// Helpers shared by the files of the HTTP layer; not part of its interface.
#pragma once

#include "http/http.h"

namespace http_detail {

// Releases *slot (when set) and clears it.
void FreeText(char *&slot, const char *tag);
// Replaces *slot with an owned copy of the len bytes at text; false without memory.
bool SetText(char *&slot, const char *text, int len, const char *tag);
// Releases every header entry and sets nHeaderNum to 0.
void ClearHeaders(HttpMessage &msg, const char *tag);
// Appends a copy of the pair while fewer than HTTP_MAX_HEADERS are held (a full
// table drops it silently); false only without memory.
bool AddHeader(HttpMessage &msg, const char *name, int nameLen, const char *value, int valueLen,
               const char *tag);
bool AddHeader(HttpMessage &msg, const char *name, const char *value, const char *tag);

// Decimal value of text read like atoi (leading blanks, optional sign, digits),
// saturated to the int range instead of overflowing.
int DecimalValue(const char *text);

}  // namespace http_detail

namespace http_detail {
// HTTP status for a result code of the message document (Header/Code).
int StatusOfResultCode(int code);
}  // namespace http_detail
