// Threads and synchronisation objects behind handles. Every object is created into
// an empty (null) handle variable and destroyed through a pointer to it, which the
// destroy operation clears. Results: 0 success, -1 for a null handle pointer, an
// empty or invalid handle or an allocation failure; lock operations on a valid
// handle return the POSIX result (e.g. EBUSY for a failed try).
#pragma once

#include <cerrno>
#include <cstddef>
#include <ctime>

struct CommonLockRecord;
struct CommonRWLockRecord;
struct CommonSemRecord;
struct CommonCondRecord;
struct CommonThreadRecord;

using LockHandle = CommonLockRecord *;
using RWLockHandle = CommonRWLockRecord *;
using SemHandle = CommonSemRecord *;
using CondHandle = CommonCondRecord *;
using ThreadHandle = CommonThreadRecord *;

// Recursive mutex.
int Common_Lock_Create(LockHandle *handle, const char *name);
int Common_Lock_Lock(LockHandle handle);
int Common_Lock_Unlock(LockHandle handle);
int Common_Lock_TryLock(LockHandle handle);
int Common_Lock_Destroy(LockHandle *handle);

// Writer-preferring, non-recursive read-write lock.
int Common_RWLock_Create(RWLockHandle *handle, const char *name);
int Common_RWLock_RdLock(RWLockHandle handle);
int Common_RWLock_WrLock(RWLockHandle handle);
int Common_RWLock_TryRdLock(RWLockHandle handle);
int Common_RWLock_TryWrLock(RWLockHandle handle);
int Common_RWLock_Unlock(RWLockHandle handle);
int Common_RWLock_Destroy(RWLockHandle *handle);

// Process-private counting semaphore. TimedWait returns -3 when the time ran out.
int Common_Sem_Create(SemHandle *handle, int count);
int Common_Sem_Post(SemHandle handle);
int Common_Sem_Wait(SemHandle handle);
int Common_Sem_TimedWait(SemHandle handle, int milliseconds);
int Common_Sem_Destroy(SemHandle *handle);

// Condition variable on the monotonic clock, used with a Common_Lock.
int Common_Cond_Create(CondHandle *handle);
int Common_Cond_Wait(CondHandle cond, LockHandle lock);
int Common_Cond_TimedWait(CondHandle cond, LockHandle lock, int milliseconds);
int Common_Cond_Signal(CondHandle cond);
int Common_Cond_Broadcast(CondHandle cond);
int Common_Cond_Destroy(CondHandle *handle);

// Thread routine: called with the thread's own handle and the argument.
using ThreadRoutine = void *(*)(ThreadHandle self, void *argument);

// Flag for Common_Thread_Create: the registry reclaims the thread after it ends,
// nobody waits for it.
constexpr int kThreadAutoRelease = 2;

// The kernel shows at most 15 characters of the name: a longer name shows its end.
// stackSize: bytes of stack (raised to the system minimum and rounded up to whole
// pages), or 0 for the system default, which reserves 8 MiB of address space per
// thread: servers that start one thread per connection give a measured size instead,
// or a few hundred connections use up a 32-bit address space.
int Common_Thread_Create(ThreadHandle *handle, const char *name, int stackSize, int flags,
                         ThreadRoutine routine, void *argument);
// Waits for a joinable thread to end and releases it. Returns at once for a thread with
// automatic release, for the calling thread itself (which is then released
// automatically) and for a handle the registry does not hold (0, nothing to do).
// Never asks the thread to stop. Always clears the handle; -1 only for null/empty.
int Common_Thread_Destroy(ThreadHandle *handle);
// The calling thread's handle while it runs a registry routine, else null.
ThreadHandle Common_Thread_Self();
// Hands a running or ended thread to the registry for automatic release; -1 for a
// handle the registry does not hold.
int Common_Thread_Detach(ThreadHandle handle);

namespace thread_detail {
// Deadline of Common_Cond_TimedWait: now plus the wait, nanoseconds carried into seconds.
timespec CondDeadline(timespec now, int milliseconds);
// Records in the thread registry, for diagnostics and tests.
int RegistrySize();
// The stack a thread created with stackSize bytes gets.
std::size_t StackBytes(int stackSize);
}  // namespace thread_detail

// Scope guard for a Common_Lock: locked for the guard's lifetime.
class CommonLockGuard {
 public:
  explicit CommonLockGuard(LockHandle lock) : lock_(lock) { Common_Lock_Lock(lock_); }
  ~CommonLockGuard() { Common_Lock_Unlock(lock_); }
  CommonLockGuard(const CommonLockGuard &) = delete;
  CommonLockGuard &operator=(const CommonLockGuard &) = delete;

 private:
  LockHandle lock_;
};
