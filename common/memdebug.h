// Memory accounting diagnostics: with accounting on, every tagged allocation and
// release is recorded per call site, and a text report can be written once or
// periodically by the "MemoryDebug" thread. The service itself never switches it on.
#pragma once

#include <atomic>

void Common_Memory_EnableDebug(int report, int period, const char *path);
void Common_Memory_DisableDebug();
void Common_Memory_Report(const char *path);

namespace memdebug_detail {
// The process-wide accounting flag; read without a lock on the allocation fast path.
extern std::atomic<int> g_nDebugFlag;
// Called by the tagged allocator while the flag is on.
void RecordMalloc(void *block, int size, const char *tag, int line);
void RecordFree(void *block, const char *tag, int line);
// The report period in use (seconds), after the limits applied by EnableDebug.
int ReportPeriod();
}  // namespace memdebug_detail
