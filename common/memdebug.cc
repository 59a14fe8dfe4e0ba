// Memory accounting: with the flag on, every tagged allocation and release is recorded
// per call site (tag and line), releases of blocks no site holds are kept as
// exceptions, and a text report lists it all.
//
// The accounting's own records, tag copies and report path live on the general heap:
// recording them through the tagged allocator would recurse into the accounting.
#include "common/memdebug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "common/base.h"
#include "common/thread.h"

namespace memdebug_detail {
std::atomic<int> g_nDebugFlag{0};
}  // namespace memdebug_detail

namespace {

constexpr size_t kMaxTag = 64;
constexpr int kInitialPeriod = 60;
constexpr int kMinPeriod = 3;
constexpr int kMaxPeriod = 2592000;  // thirty days
constexpr int kOutOfRangePeriod = 3600;
constexpr int kRowEntries = 17;
constexpr int kPreviewChars = 64;

struct MemoryBlock {
  void *pAddress;
  std::uint32_t uSize;
  MemoryBlock *pNext;
  MemoryBlock *pPrev;
};

struct MemorySite {
  char *szTag;  // at most kMaxTag characters; null when the caller gave none
  std::int32_t nLine;
  std::int64_t llSize;
  std::int64_t llMalloc;
  std::int64_t llFree;
  std::uint32_t uException;
  MemoryBlock *pBlocks;  // newest first
  std::int64_t llHold;
  MemorySite *pNext;
  MemorySite *pPrev;
};

struct MemoryFreeException {
  void *pAddress;
  char *szTag;
  int nLine;
  MemoryFreeException *pNext;
  MemoryFreeException *pPrev;
};

// One per report thread, so that a thread being stopped cannot be revived by the next
// start clearing a shared stop request; the thread frees it when it leaves.
struct ReportControl {
  std::atomic<int> nStop{0};
};

struct MemoryState {
  LockHandle hLock = nullptr;  // "CommonMemoryMgr"; everything below is guarded by it
  MemorySite *pSites = nullptr;
  MemoryFreeException *pExceptions = nullptr;
  char *szReportPath = nullptr;
  int nReportPeriod = kInitialPeriod;
  ThreadHandle hReportThread = nullptr;
  ReportControl *pReportControl = nullptr;
};

MemoryState g_state;
std::once_flag g_lockOnce;

LockHandle AccountingLock() {
  std::call_once(g_lockOnce, [] {
    // The thread registry's lock is made first: starting the report thread under our
    // lock must never have to create it, since its name copy is recorded here.
    Common_Thread_Self();
    Common_Lock_Create(&g_state.hLock, "CommonMemoryMgr");
  });
  return g_state.hLock;
}

// Holds the accounting lock for a scope; empty (and false) if the lock could not be made.
class AccountingGuard {
 public:
  AccountingGuard() : lock_(AccountingLock()) {
    if (lock_ != nullptr) Common_Lock_Lock(lock_);
  }
  ~AccountingGuard() {
    if (lock_ != nullptr) Common_Lock_Unlock(lock_);
  }
  AccountingGuard(const AccountingGuard &) = delete;
  AccountingGuard &operator=(const AccountingGuard &) = delete;
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  LockHandle lock_;
};

bool DebugOn() { return memdebug_detail::g_nDebugFlag.load() != 0; }

char *CopyText(std::string_view text) {
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// A site's tag as stored: cut to kMaxTag characters, none for a missing or empty tag.
// Callers are compared in the same form, so one call site with a long or empty tag
// keeps one record rather than a new one per allocation.
const char *SiteKey(const char *tag, std::string_view *key) {
  if (tag == nullptr || tag[0] == '\0') return nullptr;
  *key = std::string_view(tag, strnlen(tag, kMaxTag));
  return tag;
}

MemorySite *FindSite(const char *tag, int line) {
  std::string_view key;
  bool tagged = SiteKey(tag, &key) != nullptr;
  for (MemorySite *site = g_state.pSites; site != nullptr; site = site->pNext) {
    if (site->nLine != line) continue;
    if (!tagged ? site->szTag == nullptr : site->szTag != nullptr && key == site->szTag)
      return site;
  }
  return nullptr;
}

bool Overlaps(const MemoryBlock *block, std::uintptr_t start, std::uint32_t size) {
  auto other = reinterpret_cast<std::uintptr_t>(block->pAddress);
  return other < start + size && start < other + block->uSize;
}

void FreeSite(MemorySite *site) {
  for (MemoryBlock *block = site->pBlocks; block != nullptr;) {
    MemoryBlock *next = block->pNext;
    std::free(block);
    block = next;
  }
  std::free(site->szTag);
  std::free(site);
}

void UnlinkSite(MemorySite *site) {
  if (site->pPrev != nullptr)
    site->pPrev->pNext = site->pNext;
  else
    g_state.pSites = site->pNext;
  if (site->pNext != nullptr) site->pNext->pPrev = site->pPrev;
}

void DropAllRecords() {
  while (MemorySite *site = g_state.pSites) {
    g_state.pSites = site->pNext;
    FreeSite(site);
  }
  while (MemoryFreeException *exception = g_state.pExceptions) {
    g_state.pExceptions = exception->pNext;
    std::free(exception->szTag);
    std::free(exception);
  }
}

// Under the lock. The thread is never waited for (it may be waiting for this lock);
// marked for automatic release, it ends after its current one-second sleep.
void StopReportThread() {
  if (g_state.hReportThread == nullptr) return;
  g_state.pReportControl->nStop.store(1);
  g_state.pReportControl = nullptr;
  Common_Thread_Detach(g_state.hReportThread);
  Common_Thread_Destroy(&g_state.hReportThread);
}

void *static_Common_Memory_ReportThread(ThreadHandle, void *argument) {
  auto *control = static_cast<ReportControl *>(argument);
  int countdown = 0;
  int lastPeriod = 0;
  std::string path;
  bool hasPath = false;
  for (;;) {
    int period;
    {
      AccountingGuard guard;
      period = g_state.nReportPeriod;
      hasPath = g_state.szReportPath != nullptr;
      if (hasPath && path != g_state.szReportPath) path = g_state.szReportPath;
    }
    if (control->nStop.load() != 0) break;
    if (period != lastPeriod) countdown = 0;
    if (countdown <= 0) {
      Common_Memory_Report(hasPath ? path.c_str() : nullptr);
      countdown = period;
    }
    Common_Sleep(1, 0);
    --countdown;
    lastPeriod = period;
    if (control->nStop.load() != 0) break;
  }
  delete control;
  return nullptr;
}

void StartReportThread() {
  if (g_state.hReportThread != nullptr) return;
  auto *control = new (std::nothrow) ReportControl;
  if (control == nullptr) return;
  if (Common_Thread_Create(&g_state.hReportThread, "MemoryDebug", 0, 0,
                           static_Common_Memory_ReportThread, control) != 0) {
    delete control;
    return;
  }
  g_state.pReportControl = control;
}

// Standard output may have been closed by a daemonised process; then no report.
FILE *StandardOutput() { return fcntl(STDOUT_FILENO, F_GETFL) == -1 ? nullptr : stdout; }

// Lays entries out in rows: a tab opens each row, a line feed closes every full one.
class Rows {
 public:
  explicit Rows(FILE *out) : out_(out) {}
  template <typename... Args>
  void Entry(const char *format, Args... args) {
    if (count_ % kRowEntries == 0) (void)std::fputc('\t', out_);
    (void)std::fprintf(out_, format, args...);
    if (count_ % kRowEntries == kRowEntries - 1) (void)std::fputc('\n', out_);
    ++count_;
  }

 private:
  FILE *out_;
  int count_ = 0;
};

// A printable glimpse of a block: JSON and text read naturally, binary stops it.
// The block belongs to another thread that may be writing it right now; the report
// only ever reads it, and only as a diagnostic, so the race checker is told to look away.
__attribute__((no_sanitize("thread"))) void Preview(const void *block, std::uint32_t size,
                                                    char out[kPreviewChars + 1]) {
  const auto *bytes = static_cast<const unsigned char *>(block);
  int n = 0;
  for (std::uint32_t i = 0; i < size && n < kPreviewChars; ++i) {
    unsigned char c = bytes[i];
    if (c >= 0x21 && c <= 0x7E) {
      out[n++] = static_cast<char>(c);
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      if (n > 0 && std::strchr(" ,;:}{\"", out[n - 1]) != nullptr) continue;
      out[n++] = ' ';
    } else {
      break;
    }
  }
  out[n] = '\0';
}

void WriteRecords(FILE *out) {
  for (const MemorySite *site = g_state.pSites; site != nullptr; site = site->pNext) {
    (void)std::fprintf(out,
                       "\n[%s.%d]>Malloc[%lld] Free[%lld] Size[%lld] Exception[%u] Hold[%lld]:\n",
                       site->szTag != nullptr ? site->szTag : "null", site->nLine,
                       static_cast<long long>(site->llMalloc), static_cast<long long>(site->llFree),
                       static_cast<long long>(site->llSize), site->uException,
                       static_cast<long long>(site->llHold));
    Rows rows(out);
    for (const MemoryBlock *block = site->pBlocks; block != nullptr; block = block->pNext) {
      char preview[kPreviewChars + 1];
      Preview(block->pAddress, block->uSize, preview);
      // Full pointer width: on the 32-bit target this is the usual eight digits.
      rows.Entry("[%08" PRIxPTR ",%08x:%s]", reinterpret_cast<std::uintptr_t>(block->pAddress),
                 block->uSize, preview);
    }
  }
  if (g_state.pExceptions == nullptr) return;
  (void)std::fputs("\nFree Memory Exception:\n", out);
  Rows rows(out);
  for (const MemoryFreeException *e = g_state.pExceptions; e != nullptr; e = e->pNext)
    rows.Entry("[%s.%d.%08" PRIxPTR "]", e->szTag != nullptr ? e->szTag : "null", e->nLine,
               reinterpret_cast<std::uintptr_t>(e->pAddress));
}

}  // namespace

void memdebug_detail::RecordMalloc(void *block, int size, const char *tag, int line) {
  if (block == nullptr || size <= 0) return;
  AccountingGuard guard;
  // Checked again under the lock: accounting may have been switched off meanwhile.
  if (!guard || !DebugOn()) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const auto bytes = static_cast<std::uint32_t>(size);
  auto *entry = static_cast<MemoryBlock *>(std::malloc(sizeof(MemoryBlock)));
  if (entry == nullptr) return;
  *entry = MemoryBlock{block, bytes, nullptr, nullptr};

  MemorySite *site = FindSite(tag, line);
  if (site == nullptr) {
    site = static_cast<MemorySite *>(std::calloc(1, sizeof(MemorySite)));
    if (site == nullptr) {
      std::free(entry);
      return;
    }
    std::string_view key;
    if (SiteKey(tag, &key) != nullptr && (site->szTag = CopyText(key)) == nullptr) {
      std::free(site);
      std::free(entry);
      return;
    }
    site->nLine = line;
    site->pNext = g_state.pSites;
    if (g_state.pSites != nullptr) g_state.pSites->pPrev = site;
    g_state.pSites = site;
  } else {
    for (const MemoryBlock *held = site->pBlocks; held != nullptr; held = held->pNext) {
      if (Overlaps(held, start, bytes)) {
        ++site->uException;
        break;
      }
    }
  }
  entry->pNext = site->pBlocks;
  if (site->pBlocks != nullptr) site->pBlocks->pPrev = entry;
  site->pBlocks = entry;
  ++site->llMalloc;
  site->llSize += bytes;
  ++site->llHold;
}

void memdebug_detail::RecordFree(void *block, const char *tag, int line) {
  if (block == nullptr) return;
  AccountingGuard guard;
  if (!guard || !DebugOn()) return;
  for (MemorySite *site = g_state.pSites; site != nullptr; site = site->pNext) {
    for (MemoryBlock *held = site->pBlocks; held != nullptr; held = held->pNext) {
      if (held->pAddress != block) continue;
      ++site->llFree;
      site->llSize -= held->uSize;
      if (held->pPrev != nullptr)
        held->pPrev->pNext = held->pNext;
      else
        site->pBlocks = held->pNext;
      if (held->pNext != nullptr) held->pNext->pPrev = held->pPrev;
      std::free(held);
      if (--site->llHold <= 0) {
        UnlinkSite(site);
        FreeSite(site);
      }
      return;
    }
  }
  auto *exception = static_cast<MemoryFreeException *>(std::calloc(1, sizeof(MemoryFreeException)));
  if (exception == nullptr) return;
  if (tag != nullptr && (exception->szTag = CopyText(tag)) == nullptr) {
    std::free(exception);
    return;
  }
  exception->pAddress = block;
  exception->nLine = line;
  exception->pNext = g_state.pExceptions;
  if (g_state.pExceptions != nullptr) g_state.pExceptions->pPrev = exception;
  g_state.pExceptions = exception;
}

int memdebug_detail::ReportPeriod() {
  AccountingGuard guard;
  return g_state.nReportPeriod;
}

void Common_Memory_EnableDebug(int report, int period, const char *path) {
  AccountingGuard guard;
  if (!guard) return;
  memdebug_detail::g_nDebugFlag.store(1);
  if (report == 0) {
    StopReportThread();
    return;
  }
  if (period < kMinPeriod)
    period = kMinPeriod;
  else if (period > kMaxPeriod)
    period = kOutOfRangePeriod;
  g_state.nReportPeriod = period;
  if (path == nullptr) {
    std::free(g_state.szReportPath);
    g_state.szReportPath = nullptr;
  } else if (g_state.szReportPath == nullptr || std::strcmp(g_state.szReportPath, path) != 0) {
    char *copy = CopyText(path);
    if (copy != nullptr) {
      std::free(g_state.szReportPath);
      g_state.szReportPath = copy;
    }
  }
  StartReportThread();
}

void Common_Memory_DisableDebug() {
  AccountingGuard guard;
  if (!guard) return;
  StopReportThread();
  memdebug_detail::g_nDebugFlag.store(0);
  DropAllRecords();
}

void Common_Memory_Report(const char *path) {
  FILE *out = nullptr;
  bool ownFile = false;
  std::uint32_t total = 0;
  {
    AccountingGuard guard;
    if (!guard) return;
    const char *target = path != nullptr ? path : g_state.szReportPath;
    if (target != nullptr) {
      out = std::fopen(target, "w+e");
      ownFile = out != nullptr;
    }
    if (out == nullptr) out = StandardOutput();
    if (out == nullptr) return;
    WriteRecords(out);
    for (const MemorySite *site = g_state.pSites; site != nullptr; site = site->pNext)
      total += static_cast<std::uint32_t>(site->llSize);
  }
  (void)std::fprintf(out, "\nTotal Mem Size:%d\n", static_cast<std::int32_t>(total));
  if (ownFile)
    (void)std::fclose(out);
  else
    (void)std::fflush(out);
}
