// Locks, read-write locks, semaphores and condition variables behind handles.
//
// Every record starts with its own address. A handle is accepted only when the record
// it points to still holds that address, and destroy clears it before the memory goes
// back, so a cleared or foreign handle is refused with -1 instead of reaching POSIX.
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base.h"
#include "common/thread.h"

struct CommonLockRecord {
  CommonLockRecord *pIdentity;
  char *szName;
  pthread_mutex_t tMutex;
};

struct CommonRWLockRecord {
  CommonRWLockRecord *pIdentity;
  char *szName;
  pthread_rwlock_t tRWLock;
};

struct CommonSemRecord {
  CommonSemRecord *pIdentity;
  sem_t tSem;
};

struct CommonCondRecord {
  CommonCondRecord *pIdentity;
  pthread_cond_t tCond;
};

namespace {

template <typename Record>
bool Valid(const Record *record) {
  return record != nullptr && record->pIdentity == record;
}

// Name copies are accounted per owner: the tag reads "Common_Lock_Create_<name>", so
// a report tells which lock a leaked name belongs to.
char *CopyName(const char *creator, const char *name) {
  if (name == nullptr) return nullptr;
  char tag[96];
  (void)std::snprintf(tag, sizeof(tag), "%s_%s", creator, name);
  return Common_Strdup(name, tag, __LINE__);
}

}  // namespace

// The lock records come from the general heap: the memory accounting guards itself
// with one of these locks and must not see its own lock being made.

int Common_Lock_Create(LockHandle *handle, const char *name) {
  if (handle == nullptr || *handle != nullptr) return -1;
  auto *record = static_cast<CommonLockRecord *>(std::calloc(1, sizeof(CommonLockRecord)));
  if (record == nullptr) return -1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&record->tMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    std::free(record);
    return -1;
  }
  if (name != nullptr) {
    record->szName = CopyName("Common_Lock_Create", name);
    if (record->szName == nullptr) {
      pthread_mutex_destroy(&record->tMutex);
      std::free(record);
      return -1;
    }
  }
  record->pIdentity = record;
  *handle = record;
  return 0;
}

int Common_Lock_Lock(LockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_mutex_lock(&handle->tMutex);
}

int Common_Lock_Unlock(LockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_mutex_unlock(&handle->tMutex);
}

int Common_Lock_TryLock(LockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_mutex_trylock(&handle->tMutex);
}

int Common_Lock_Destroy(LockHandle *handle) {
  if (handle == nullptr || !Valid(*handle)) return -1;
  CommonLockRecord *record = *handle;
  *handle = nullptr;
  record->pIdentity = nullptr;
  pthread_mutex_destroy(&record->tMutex);
  Common_Free(record->szName, "Common_Lock_Destroy", __LINE__);
  std::free(record);
  return 0;
}

int Common_RWLock_Create(RWLockHandle *handle, const char *name) {
  if (handle == nullptr || *handle != nullptr) return -1;
  auto *record = static_cast<CommonRWLockRecord *>(std::calloc(1, sizeof(CommonRWLockRecord)));
  if (record == nullptr) return -1;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Writers first: a steady stream of readers must not starve the one writer.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&record->tRWLock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) {
    std::free(record);
    return -1;
  }
  if (name != nullptr) {
    record->szName = CopyName("Common_RWLock_Create", name);
    if (record->szName == nullptr) {
      pthread_rwlock_destroy(&record->tRWLock);
      std::free(record);
      return -1;
    }
  }
  record->pIdentity = record;
  *handle = record;
  return 0;
}

int Common_RWLock_RdLock(RWLockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_rwlock_rdlock(&handle->tRWLock);
}

int Common_RWLock_WrLock(RWLockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_rwlock_wrlock(&handle->tRWLock);
}

int Common_RWLock_TryRdLock(RWLockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_rwlock_tryrdlock(&handle->tRWLock);
}

int Common_RWLock_TryWrLock(RWLockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_rwlock_trywrlock(&handle->tRWLock);
}

int Common_RWLock_Unlock(RWLockHandle handle) {
  if (!Valid(handle)) return -1;
  return pthread_rwlock_unlock(&handle->tRWLock);
}

int Common_RWLock_Destroy(RWLockHandle *handle) {
  if (handle == nullptr || !Valid(*handle)) return -1;
  CommonRWLockRecord *record = *handle;
  *handle = nullptr;
  record->pIdentity = nullptr;
  pthread_rwlock_destroy(&record->tRWLock);
  Common_Free(record->szName, "Common_RWLock_Destroy", __LINE__);
  std::free(record);
  return 0;
}

int Common_Sem_Create(SemHandle *handle, int count) {
  if (handle == nullptr || *handle != nullptr || count < 0) return -1;
  auto *record = static_cast<CommonSemRecord *>(
      Common_Malloc(sizeof(CommonSemRecord), "Common_Sem_Create", __LINE__));
  if (record == nullptr) return -1;
  if (sem_init(&record->tSem, 0, static_cast<unsigned>(count)) != 0) {
    Common_Free(record, "Common_Sem_Create", __LINE__);
    return -1;
  }
  record->pIdentity = record;
  *handle = record;
  return 0;
}

int Common_Sem_Post(SemHandle handle) {
  if (!Valid(handle)) return -1;
  return sem_post(&handle->tSem) == 0 ? 0 : -1;
}

int Common_Sem_Wait(SemHandle handle) {
  if (!Valid(handle)) return -1;
  // A signal handler (SIGCHLD of a command child) must not look like a wake-up.
  while (sem_wait(&handle->tSem) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int Common_Sem_TimedWait(SemHandle handle, int milliseconds) {
  if (!Valid(handle)) return -1;
  // Polling rather than sem_timedwait: that one measures against the wall clock, which
  // jumps when the device's time is set.
  const std::int64_t start = Common_MonotonicMs();
  for (;;) {
    if (sem_trywait(&handle->tSem) == 0) return 0;
    if (Common_MonotonicMs() - start >= milliseconds) return -3;
    timespec pause{0, 10L * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int Common_Sem_Destroy(SemHandle *handle) {
  if (handle == nullptr || !Valid(*handle)) return -1;
  CommonSemRecord *record = *handle;
  *handle = nullptr;
  record->pIdentity = nullptr;
  sem_destroy(&record->tSem);
  Common_Free(record, "Common_Sem_Destroy", __LINE__);
  return 0;
}

int Common_Cond_Create(CondHandle *handle) {
  if (handle == nullptr || *handle != nullptr) return -1;
  auto *record = static_cast<CommonCondRecord *>(
      Common_Malloc(sizeof(CommonCondRecord), "Common_Cond_Create", __LINE__));
  if (record == nullptr) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&record->tCond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    Common_Free(record, "Common_Cond_Create", __LINE__);
    return -1;
  }
  record->pIdentity = record;
  *handle = record;
  return 0;
}

int Common_Cond_Wait(CondHandle cond, LockHandle lock) {
  if (!Valid(cond) || !Valid(lock)) return -1;
  return pthread_cond_wait(&cond->tCond, &lock->tMutex);
}

timespec thread_detail::CondDeadline(timespec now, int milliseconds) {
  // A negative wait would give negative nanoseconds, which POSIX refuses with EINVAL
  // instead of timing out; treat it as no wait at all.
  if (milliseconds < 0) milliseconds = 0;
  timespec deadline = now;
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

int Common_Cond_TimedWait(CondHandle cond, LockHandle lock, int milliseconds) {
  if (!Valid(cond) || !Valid(lock)) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline = thread_detail::CondDeadline(now, milliseconds);
  return pthread_cond_timedwait(&cond->tCond, &lock->tMutex, &deadline);
}

int Common_Cond_Signal(CondHandle cond) {
  if (!Valid(cond)) return -1;
  return pthread_cond_signal(&cond->tCond);
}

int Common_Cond_Broadcast(CondHandle cond) {
  if (!Valid(cond)) return -1;
  return pthread_cond_broadcast(&cond->tCond);
}

int Common_Cond_Destroy(CondHandle *handle) {
  if (handle == nullptr || !Valid(*handle)) return -1;
  CommonCondRecord *record = *handle;
  *handle = nullptr;
  record->pIdentity = nullptr;
  pthread_cond_destroy(&record->tCond);
  Common_Free(record, "Common_Cond_Destroy", __LINE__);
  return 0;
}
