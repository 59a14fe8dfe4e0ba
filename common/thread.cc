// The thread registry: every thread of the service is started here, named for the
// kernel, and either waited for by its owner (Common_Thread_Destroy) or, with
// automatic release, reclaimed by whichever thread next creates a thread or ends.
//
// Lock order: the memory accounting may hold its lock while it starts a thread, so
// nothing that runs under the registry lock allocates or releases through the tagged
// allocator, and joins only ever wait for threads that have nothing left to do.
#include "common/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/base.h"

struct CommonThreadRecord {
  CommonThreadRecord *hHandle = nullptr;  // own address: what callers and the routine get
  char *szName = nullptr;
  ThreadRoutine pRoutine = nullptr;
  void *pArgument = nullptr;
  // The three flags are read by the thread itself without the registry lock.
  std::atomic<int> nAutoRelease{0};
  std::atomic<int> nFinished{0};
  std::atomic<int> nStarted{0};
  pthread_t tId = kNoThread;
  CommonThreadRecord *pPrev = nullptr;
  CommonThreadRecord *pNext = nullptr;

  static constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);
};

namespace {

// Created on first use; never destroyed, since threads may end at any time.
LockHandle RegistryLock() {
  static LockHandle lock = [] {
    LockHandle handle = nullptr;
    Common_Lock_Create(&handle, "Common_ThreadCreateLock");
    return handle;
  }();
  return lock;
}

CommonThreadRecord *g_pRegistryHead = nullptr;  // newest first; under the registry lock

// The record of the routine running on this thread; null outside a registry routine.
thread_local CommonThreadRecord *t_pSelf = nullptr;

void Link(CommonThreadRecord *record) {
  record->pPrev = nullptr;
  record->pNext = g_pRegistryHead;
  if (g_pRegistryHead != nullptr) g_pRegistryHead->pPrev = record;
  g_pRegistryHead = record;
}

void Unlink(CommonThreadRecord *record) {
  if (record->pPrev != nullptr)
    record->pPrev->pNext = record->pNext;
  else
    g_pRegistryHead = record->pNext;
  if (record->pNext != nullptr) record->pNext->pPrev = record->pPrev;
  record->pPrev = record->pNext = nullptr;
}

// Compares addresses only, so a handle that was never made or is long gone is simply
// not found; nothing is read through it.
CommonThreadRecord *Find(const CommonThreadRecord *handle) {
  for (CommonThreadRecord *r = g_pRegistryHead; r != nullptr; r = r->pNext)
    if (r == handle) return r;
  return nullptr;
}

// Takes every ended thread with automatic release out of the registry (except
// `keep`) and returns them chained through pNext, to be reclaimed after the lock is
// released.
CommonThreadRecord *TakeEnded(const CommonThreadRecord *keep) {
  CommonThreadRecord *taken = nullptr;
  CommonThreadRecord *r = g_pRegistryHead;
  while (r != nullptr) {
    CommonThreadRecord *next = r->pNext;
    if (r != keep && r->nAutoRelease.load() != 0 && r->nFinished.load() != 0 &&
        r->nStarted.load() != 0) {
      Unlink(r);
      r->pNext = taken;
      taken = r;
    }
    r = next;
  }
  return taken;
}

void Release(CommonThreadRecord *record) {
  if (record->tId != CommonThreadRecord::kNoThread) pthread_join(record->tId, nullptr);
  record->tId = CommonThreadRecord::kNoThread;
  Common_Free(record->szName, "Common_Thread_Destroy", __LINE__);
  delete record;
}

void ReleaseAll(CommonThreadRecord *taken) {
  while (taken != nullptr) {
    CommonThreadRecord *next = taken->pNext;
    Release(taken);
    taken = next;
  }
}

// The kernel keeps 15 characters of a thread name; the end of ours is the telling part
// ("..._HandleListenInComming").
void SetKernelName(const char *name) {
  size_t length = std::strlen(name);
  const char *shown = length < 16 ? name : name + (length - 15);
  prctl(PR_SET_NAME, shown, 0, 0, 0);
}

}  // namespace

extern "C" void *linux_thread_Routine(void *argument) {
  auto *record = static_cast<CommonThreadRecord *>(argument);
  if (record->pRoutine != nullptr) {
    if (record->szName != nullptr && record->szName[0] != '\0') SetKernelName(record->szName);
    t_pSelf = record;
    record->pRoutine(record->hHandle, record->pArgument);
    t_pSelf = nullptr;
  }
  CommonThreadRecord *taken = nullptr;
  LockHandle lock = RegistryLock();
  if (record->nStarted.load() != 0 && Common_Lock_TryLock(lock) == 0) {
    taken = TakeEnded(record);
    Common_Lock_Unlock(lock);
  }
  // Finished is set last: whoever joins a finished thread (perhaps while holding the
  // memory accounting lock) must not wait for this thread's own releases, which take
  // that lock.
  ReleaseAll(taken);
  record->nFinished.store(1);
  return nullptr;
}

int Common_Thread_Create(ThreadHandle *handle, const char *name, int stackSize, int flags,
                         ThreadRoutine routine, void *argument) {
  if (handle == nullptr || *handle != nullptr) return -1;
  LockHandle lock = RegistryLock();
  if (lock == nullptr) return -1;
  // Made before the registry lock is taken (see the lock order above); the record
  // itself comes from the general heap so that the accounting never sees thread
  // bookkeeping, only the name copy.
  auto *record = new (std::nothrow) CommonThreadRecord;
  if (record == nullptr) return -1;
  record->hHandle = record;
  if (name != nullptr) {
    record->szName = Common_Strdup(name, "Common_Thread_Create", __LINE__);
    if (record->szName == nullptr) {
      delete record;
      return -1;
    }
  }
  record->nAutoRelease.store((flags & kThreadAutoRelease) != 0 ? 1 : 0);
  record->pRoutine = routine;
  record->pArgument = argument;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    Release(record);
    return -1;
  }
  if (stackSize > 0 &&
      pthread_attr_setstacksize(&attr, thread_detail::StackBytes(stackSize)) != 0) {
    pthread_attr_destroy(&attr);
    Release(record);
    return -1;
  }
  Common_Lock_Lock(lock);
  pthread_t id;
  int created = pthread_create(&id, &attr, linux_thread_Routine, record);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    Common_Lock_Unlock(lock);
    Release(record);
    return -1;
  }
  record->tId = id;
  *handle = record;
  Link(record);
  CommonThreadRecord *taken = TakeEnded(record);
  record->nStarted.store(1);
  Common_Lock_Unlock(lock);
  ReleaseAll(taken);
  return 0;
}

int Common_Thread_Destroy(ThreadHandle *handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  LockHandle lock = RegistryLock();
  Common_Lock_Lock(lock);
  CommonThreadRecord *record = Find(*handle);
  *handle = nullptr;
  if (record == nullptr || record->nAutoRelease.load() != 0) {
    Common_Lock_Unlock(lock);
    return 0;
  }
  if (Common_Thread_Self() == record) {
    // A thread cannot wait for itself; it is reclaimed once it has ended.
    record->nAutoRelease.store(1);
    Common_Lock_Unlock(lock);
    return 0;
  }
  Unlink(record);
  Common_Lock_Unlock(lock);
  Release(record);
  return 0;
}

ThreadHandle Common_Thread_Self() {
  // Taken for ordering: a routine that compares Self with a handle its creator stored
  // (under this lock) then sees the stored value.
  LockHandle lock = RegistryLock();
  Common_Lock_Lock(lock);
  CommonThreadRecord *self = t_pSelf;
  Common_Lock_Unlock(lock);
  return self;
}

int Common_Thread_Detach(ThreadHandle handle) {
  if (handle == nullptr) return -1;
  LockHandle lock = RegistryLock();
  Common_Lock_Lock(lock);
  // Looked up rather than written through: the thread may be gone already.
  CommonThreadRecord *record = Find(handle);
  if (record != nullptr) record->nAutoRelease.store(1);
  Common_Lock_Unlock(lock);
  return record != nullptr ? 0 : -1;
}

int thread_detail::RegistrySize() {
  LockHandle lock = RegistryLock();
  Common_Lock_Lock(lock);
  int count = 0;
  for (CommonThreadRecord *r = g_pRegistryHead; r != nullptr; r = r->pNext) ++count;
  Common_Lock_Unlock(lock);
  return count;
}

namespace thread_detail {

std::size_t StackBytes(int requested) {
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = requested > 0 ? static_cast<std::size_t>(requested) : 0;
  if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  return (size + page - 1) / page * page;
}

}  // namespace thread_detail
