// Placeholder until the accounting lands: the flag exists and stays off.
#include "common/memdebug.h"

namespace memdebug_detail {
std::atomic<int> g_nDebugFlag{0};
void RecordMalloc(void *, int, const char *, int) {}
void RecordFree(void *, const char *, int) {}
}  // namespace memdebug_detail
void Common_Memory_EnableDebug(int, int, const char *) {}
void Common_Memory_DisableDebug() {}
void Common_Memory_Report(const char *) {}
