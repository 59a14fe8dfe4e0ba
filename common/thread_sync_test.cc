/*
 * Tests for the handle-based locks, read-write locks, semaphores and condition variables. Each
 * test creates objects into null handles, checks the results the header promises (0, -1, POSIX
 * codes such as EBUSY and ETIMEDOUT, -3 for a semaphore timeout) and destroys the objects again.
 * Handle checking is tested by reusing handles that destroy has cleared and by pointing handles at
 * a static buffer no Create call made. Waits are measured with Common_MonotonicMs, and loops that
 * wait on another thread have long deadlines, so a slow scheduler cannot make them hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "common/base.h"
#include "common/thread.h"

namespace common_test {
namespace {

// Memory that was never made by a Create call; large enough for any record's first field.
alignas(16) unsigned char g_foreign[256];

// g_foreign has static storage and nothing writes to it, so it stays zero and its first field
// never holds the buffer's own address; Valid refuses it before any POSIX call.
template <typename Handle>
Handle Foreign() {
  return reinterpret_cast<Handle>(g_foreign);
}

TEST(Lock, CreateRefusesAFilledHandleAndLeavesTheLockAlone) {
  LockHandle lock = nullptr;
  ASSERT_EQ(Common_Lock_Create(&lock, "first"), 0);
  LockHandle before = lock;
  // Create rejects a non-null *handle before it allocates anything, so the first lock stays in
  // place and usable, as the lines below check.
  EXPECT_EQ(Common_Lock_Create(&lock, "second"), -1);
  EXPECT_EQ(lock, before);
  EXPECT_EQ(Common_Lock_Lock(lock), 0);
  EXPECT_EQ(Common_Lock_Unlock(lock), 0);
  EXPECT_EQ(Common_Lock_Destroy(&lock), 0);
  EXPECT_EQ(lock, nullptr);
}

TEST(Lock, RecursiveUntilUnlockedAsOftenAsLocked) {
  LockHandle lock = nullptr;
  ASSERT_EQ(Common_Lock_Create(&lock, nullptr), 0);
  ASSERT_EQ(Common_Lock_Lock(lock), 0);
  ASSERT_EQ(Common_Lock_Lock(lock), 0);
  // The try must come from another thread: the mutex is recursive, so this thread would always get
  // it. On success the other thread unlocks again, so the lock is not left held by a thread that
  // has ended.
  auto tryFromOther = [&] {
    int rc = -1;
    std::thread other([&] {
      rc = Common_Lock_TryLock(lock);
      if (rc == 0) Common_Lock_Unlock(lock);
    });
    other.join();
    return rc;
  };
  EXPECT_EQ(tryFromOther(), EBUSY);
  // Locked twice, so one unlock still leaves one hold and the other thread still sees EBUSY; only
  // the second unlock frees the mutex.
  EXPECT_EQ(Common_Lock_Unlock(lock), 0);
  EXPECT_EQ(tryFromOther(), EBUSY);  // still held once
  EXPECT_EQ(Common_Lock_Unlock(lock), 0);
  EXPECT_EQ(tryFromOther(), 0);
  Common_Lock_Destroy(&lock);
}

// Every operation refuses a handle that is null, cleared by a destroy, or never made.
TEST(Handles, BadHandlesAreRefused) {
  LockHandle lock = nullptr;
  RWLockHandle rw = nullptr;
  SemHandle sem = nullptr;
  CondHandle cond = nullptr;
  ASSERT_EQ(Common_Lock_Create(&lock, "gone"), 0);
  ASSERT_EQ(Common_RWLock_Create(&rw, "gone"), 0);
  ASSERT_EQ(Common_Sem_Create(&sem, 1), 0);
  ASSERT_EQ(Common_Cond_Create(&cond), 0);
  // Destroy sets each handle variable to null, so every case marked "cleared" below passes a null
  // handle.
  ASSERT_EQ(Common_Lock_Destroy(&lock), 0);
  ASSERT_EQ(Common_RWLock_Destroy(&rw), 0);
  ASSERT_EQ(Common_Sem_Destroy(&sem), 0);
  ASSERT_EQ(Common_Cond_Destroy(&cond), 0);
  ASSERT_EQ(lock, nullptr);
  ASSERT_EQ(rw, nullptr);
  ASSERT_EQ(sem, nullptr);
  ASSERT_EQ(cond, nullptr);

  // A valid lock, so the condition-wait cases can fail only because of the condition handle.
  LockHandle goodLock = nullptr;
  ASSERT_EQ(Common_Lock_Create(&goodLock, nullptr), 0);
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"Lock_Lock cleared", [&] { return Common_Lock_Lock(lock); }},
      {"Lock_Unlock cleared", [&] { return Common_Lock_Unlock(lock); }},
      {"Lock_TryLock cleared", [&] { return Common_Lock_TryLock(lock); }},
      {"Lock_Destroy again", [&] { return Common_Lock_Destroy(&lock); }},
      {"Lock_Destroy null", [] { return Common_Lock_Destroy(nullptr); }},
      {"Lock_Create null", [] { return Common_Lock_Create(nullptr, "x"); }},
      {"Lock_Lock foreign", [] { return Common_Lock_Lock(Foreign<LockHandle>()); }},
      {"Lock_Unlock foreign", [] { return Common_Lock_Unlock(Foreign<LockHandle>()); }},
      {"Lock_Destroy foreign",
       [] {
         LockHandle h = Foreign<LockHandle>();
         return Common_Lock_Destroy(&h);
       }},
      {"RWLock_RdLock cleared", [&] { return Common_RWLock_RdLock(rw); }},
      {"RWLock_WrLock cleared", [&] { return Common_RWLock_WrLock(rw); }},
      {"RWLock_TryRdLock cleared", [&] { return Common_RWLock_TryRdLock(rw); }},
      {"RWLock_TryWrLock cleared", [&] { return Common_RWLock_TryWrLock(rw); }},
      {"RWLock_Unlock cleared", [&] { return Common_RWLock_Unlock(rw); }},
      {"RWLock_Destroy again", [&] { return Common_RWLock_Destroy(&rw); }},
      {"RWLock_Create null", [] { return Common_RWLock_Create(nullptr, nullptr); }},
      {"RWLock_WrLock foreign", [] { return Common_RWLock_WrLock(Foreign<RWLockHandle>()); }},
      {"Sem_Post cleared", [&] { return Common_Sem_Post(sem); }},
      {"Sem_Wait cleared", [&] { return Common_Sem_Wait(sem); }},
      {"Sem_TimedWait cleared", [&] { return Common_Sem_TimedWait(sem, 0); }},
      {"Sem_Destroy again", [&] { return Common_Sem_Destroy(&sem); }},
      {"Sem_Create null", [] { return Common_Sem_Create(nullptr, 0); }},
      {"Sem_Create negative",
       [] {
         SemHandle h = nullptr;
         return Common_Sem_Create(&h, -1);
       }},
      {"Sem_Wait foreign", [] { return Common_Sem_Wait(Foreign<SemHandle>()); }},
      {"Cond_Signal cleared", [&] { return Common_Cond_Signal(cond); }},
      {"Cond_Broadcast cleared", [&] { return Common_Cond_Broadcast(cond); }},
      {"Cond_Wait cleared", [&] { return Common_Cond_Wait(cond, goodLock); }},
      {"Cond_TimedWait cleared", [&] { return Common_Cond_TimedWait(cond, goodLock, 0); }},
      {"Cond_Destroy again", [&] { return Common_Cond_Destroy(&cond); }},
      {"Cond_Create null", [] { return Common_Cond_Create(nullptr); }},
      {"Cond_Wait foreign", [&] { return Common_Cond_Wait(Foreign<CondHandle>(), goodLock); }},
  };
  // c.what names the case in the failure output, because all cases share one assertion.
  for (const auto &c : cases) EXPECT_EQ(c.call(), -1) << c.what;

  // A condition wait with a bad lock must not touch the condition either.
  CondHandle live = nullptr;
  ASSERT_EQ(Common_Cond_Create(&live), 0);
  // The condition is valid here, so -1 can come only from the lock check, and it returns before
  // pthread_cond_wait is called.
  EXPECT_EQ(Common_Cond_Wait(live, nullptr), -1);
  EXPECT_EQ(Common_Cond_TimedWait(live, Foreign<LockHandle>(), 10), -1);
  Common_Cond_Destroy(&live);
  Common_Lock_Destroy(&goodLock);
}

TEST(RWLock, ReadersShareAndAWaitingWriterGoesFirst) {
  RWLockHandle rw = nullptr;
  ASSERT_EQ(Common_RWLock_Create(&rw, "rw"), 0);
  ASSERT_EQ(Common_RWLock_RdLock(rw), 0);
  // Read holds are shared, so this second hold is granted; after the unlock below this thread
  // still holds one read lock.
  ASSERT_EQ(Common_RWLock_TryRdLock(rw), 0);  // a second reader gets in
  EXPECT_EQ(Common_RWLock_Unlock(rw), 0);

  std::atomic<int> wrote{0};
  std::thread writer([&] {
    // The writer fails its try because the main thread still holds a read lock; WrLock then
    // blocks, and the writer waits in line.
    EXPECT_EQ(Common_RWLock_TryWrLock(rw), EBUSY);
    ASSERT_EQ(Common_RWLock_WrLock(rw), 0);
    wrote = 1;
    Common_RWLock_Unlock(rw);
  });
  // Once the writer queues, new readers are turned away although only readers hold it.
  bool refused = false;
  std::int64_t deadline = Common_MonotonicMs() + 20000;
  // Until the writer is waiting, readers still get in and are released at once. After that the
  // writer-preferring kind turns them away with EBUSY, which ends the loop. The 20-second deadline
  // ends it if that never happens.
  while (!refused && Common_MonotonicMs() < deadline) {
    int rc = Common_RWLock_TryRdLock(rw);
    if (rc == 0) {
      Common_RWLock_Unlock(rw);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      EXPECT_EQ(rc, EBUSY);
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // The main thread's remaining read hold keeps the writer out, so wrote is still 0. The unlock
  // below lets the writer in.
  EXPECT_EQ(wrote.load(), 0);
  EXPECT_EQ(Common_RWLock_Unlock(rw), 0);
  writer.join();
  EXPECT_EQ(wrote.load(), 1);
  EXPECT_EQ(Common_RWLock_Destroy(&rw), 0);
}

TEST(Sem, TimedWaitMakesOneAttemptEvenWithZero) {
  SemHandle sem = nullptr;
  ASSERT_EQ(Common_Sem_Create(&sem, 0), 0);
  // TimedWait calls sem_trywait before it checks the elapsed time, so even a wait of 0 makes one
  // attempt: -3 with a count of 0, 0 after a post.
  EXPECT_EQ(Common_Sem_TimedWait(sem, 0), -3);
  EXPECT_EQ(Common_Sem_Post(sem), 0);
  EXPECT_EQ(Common_Sem_TimedWait(sem, 0), 0);
  EXPECT_EQ(Common_Sem_TimedWait(sem, 0), -3);  // the one post was used up

  std::int64_t start = Common_MonotonicMs();
  EXPECT_EQ(Common_Sem_TimedWait(sem, 60), -3);
  // The loop returns -3 only once the monotonic elapsed time has reached the requested 60 ms, so
  // at least that much has passed.
  EXPECT_GE(Common_MonotonicMs() - start, 60);
  EXPECT_EQ(Common_Sem_Destroy(&sem), 0);
}

TEST(Sem, InitialCountAndWakeFromAnotherThread) {
  SemHandle sem = nullptr;
  ASSERT_EQ(Common_Sem_Create(&sem, 2), 0);
  EXPECT_EQ(Common_Sem_Wait(sem), 0);
  // Count 2: Wait takes one and TimedWait(0) takes the other, so the next attempt finds 0.
  EXPECT_EQ(Common_Sem_TimedWait(sem, 0), 0);
  EXPECT_EQ(Common_Sem_TimedWait(sem, 0), -3);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Common_Sem_Post(sem);
  });
  // The poster posts after about 30 ms. The wait polls every 10 ms and returns 0 long before its
  // 60-second limit.
  EXPECT_EQ(Common_Sem_TimedWait(sem, 60000), 0);
  poster.join();
  Common_Sem_Destroy(&sem);
}

TEST(Cond, DeadlineCarriesWholeSeconds) {
  struct Case {
    timespec now;
    int ms;
    timespec want;
  } cases[] = {
      {{5, 999000000}, 1, {6, 0}},  // exactly one second: the next whole second
      {{5, 999000001}, 1, {6, 1}},
      {{5, 500000000}, 1500, {7, 0}},
      {{5, 0}, 999, {5, 999000000}},
      {{5, 123}, 0, {5, 123}},
      {{5, 999999999}, 2001, {8, 999999}},
      {{5, 400}, -20, {5, 400}},  // a negative wait times out at once
  };
  for (const auto &c : cases) {
    timespec got = thread_detail::CondDeadline(c.now, c.ms);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.now.tv_sec << "." << c.now.tv_nsec << "+" << c.ms;
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.now.tv_sec << "." << c.now.tv_nsec << "+" << c.ms;
  }
}

TEST(Cond, TimedWaitTimesOutAndSignalWakes) {
  LockHandle lock = nullptr;
  CondHandle cond = nullptr;
  ASSERT_EQ(Common_Lock_Create(&lock, "cond"), 0);
  ASSERT_EQ(Common_Cond_Create(&cond), 0);
  {
    CommonLockGuard guard(lock);
    // The POSIX result comes back unchanged. The -5 ms wait is clamped to 0, so its deadline is
    // the current time and the wait times out at once.
    EXPECT_EQ(Common_Cond_TimedWait(cond, lock, 20), ETIMEDOUT);
    EXPECT_EQ(Common_Cond_TimedWait(cond, lock, -5), ETIMEDOUT);
  }
  // The flag, not the wake-up itself, shows that the signal came. It covers a signal sent before
  // the wait starts and wake-ups with no signal at all.
  bool ready = false;  // guarded by lock
  std::thread signaller([&] {
    CommonLockGuard guard(lock);
    ready = true;
    Common_Cond_Signal(cond);
  });
  {
    CommonLockGuard guard(lock);
    std::int64_t deadline = Common_MonotonicMs() + 60000;
    while (!ready && Common_MonotonicMs() < deadline) Common_Cond_TimedWait(cond, lock, 1000);
    EXPECT_TRUE(ready);
  }
  signaller.join();
  // A broadcast with no waiters still succeeds.
  EXPECT_EQ(Common_Cond_Broadcast(cond), 0);
  EXPECT_EQ(Common_Cond_Destroy(&cond), 0);
  EXPECT_EQ(Common_Lock_Destroy(&lock), 0);
}

}  // namespace
}  // namespace common_test
