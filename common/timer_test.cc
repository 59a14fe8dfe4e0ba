/*
 * Exercises the interruptible sleep and the periodic timers through their observable behaviour. It
 * checks that one early wake ends exactly one later sleep, and that bad handles and non-positive
 * periods are refused. It also checks that the first callback comes no sooner than one period
 * after creation, that destroy wakes a sleeping timer and stops callbacks, and that a destroy from
 * inside the callback returns and ends the timer. Timings use the monotonic millisecond clock, and
 * every wait is bounded by the long patience.
 */
#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base.h"
#include "common/thread.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

constexpr std::int64_t kPatienceMs = 60000;  // generous: the machine is shared

// Polls until the counter reaches at least atLeast; false when the patience runs out first.
bool WaitUntil(const std::atomic<int> &value, int atLeast) {
  return test_support::WaitUntil([&] { return value.load() >= atLeast; },
                                 std::chrono::milliseconds(kPatienceMs));
}

TEST(InterSleep, AWakeWithoutSleeperEndsTheNextSleepOnly) {
  InterSleepHandle sleep = nullptr;
  ASSERT_EQ(Common_InterSleep_Create(&sleep), 0);
  EXPECT_EQ(Common_InterSleep_Wake(sleep), 0);
  // The wake above left the semaphore posted, so this sleep returns 0 at once.
  EXPECT_EQ(Common_InterSleep_Sleep(sleep, 60, 0), 0);  // at once, not after a minute
  std::int64_t start = Common_MonotonicMs();
  // The stored wake was used up by the sleep above, so this one runs its full 50 ms and reports
  // -3.
  EXPECT_EQ(Common_InterSleep_Sleep(sleep, 0, 50), -3);
  EXPECT_GE(Common_MonotonicMs() - start, 50);
  EXPECT_EQ(Common_InterSleep_Destroy(&sleep), 0);
  EXPECT_EQ(sleep, nullptr);
}

TEST(InterSleep, WakeFromAnotherThreadEndsASleep) {
  InterSleepHandle sleep = nullptr;
  ASSERT_EQ(Common_InterSleep_Create(&sleep), 0);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Common_InterSleep_Wake(sleep);
  });
  EXPECT_EQ(Common_InterSleep_Sleep(sleep, 60, 0), 0);
  waker.join();
  Common_InterSleep_Destroy(&sleep);
}

void Count(TimerHandle, void *argument) { static_cast<std::atomic<int> *>(argument)->fetch_add(1); }

TEST(Timer, BadInputIsRefused) {
  InterSleepHandle emptySleep = nullptr;
  EXPECT_EQ(Common_InterSleep_Create(nullptr), -1);
  EXPECT_EQ(Common_InterSleep_Sleep(nullptr, 0, 0), -1);
  EXPECT_EQ(Common_InterSleep_Wake(nullptr), -1);
  EXPECT_EQ(Common_InterSleep_Destroy(nullptr), -1);
  EXPECT_EQ(Common_InterSleep_Destroy(&emptySleep), -1);

  std::atomic<int> calls{0};
  TimerHandle timer = nullptr;
  EXPECT_EQ(Common_Timer_Create(nullptr, 100, Count, &calls), -1);
  EXPECT_EQ(Common_Timer_Create(&timer, 100, nullptr, &calls), -1);
  EXPECT_EQ(Common_Timer_Create(&timer, 0, Count, &calls), -1);  // would spin
  EXPECT_EQ(Common_Timer_Create(&timer, -50, Count, &calls), -1);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(Common_Timer_Destroy(nullptr), -1);
  EXPECT_EQ(Common_Timer_Destroy(&timer), -1);

  // A 60 s period keeps the callback from running before the destroy below, which is why calls is
  // still 0 afterwards.
  ASSERT_EQ(Common_Timer_Create(&timer, 60000, Count, &calls), 0);
  TimerHandle running = timer;
  EXPECT_EQ(Common_Timer_Create(&timer, 100, Count, &calls), -1);  // handle already used
  EXPECT_EQ(timer, running);
  EXPECT_EQ(Common_Timer_Destroy(&timer), 0);
  EXPECT_EQ(calls.load(), 0);
}

struct FirstCall {
  std::int64_t createdMs = 0;
  std::atomic<std::int64_t> firstMs{0};
  std::atomic<int> calls{0};
};

void NoteFirst(TimerHandle, void *argument) {
  auto *probe = static_cast<FirstCall *>(argument);
  std::int64_t expected = 0;
  // The exchange succeeds only while firstMs is still 0, so only the first callback's time is
  // kept.
  probe->firstMs.compare_exchange_strong(expected, Common_MonotonicMs());
  probe->calls.fetch_add(1);
}

TEST(Timer, FirstCallbackComesOnePeriodAfterCreation) {
  FirstCall probe;
  TimerHandle timer = nullptr;
  probe.createdMs = Common_MonotonicMs();
  ASSERT_EQ(Common_Timer_Create(&timer, 1500, NoteFirst, &probe), 0);
  ASSERT_TRUE(WaitUntil(probe.calls, 1));
  // The timer loop sleeps before each callback, so the first call comes at least 1500 ms after
  // creation.
  EXPECT_GE(probe.firstMs.load() - probe.createdMs, 1500);
  EXPECT_EQ(Common_Timer_Destroy(&timer), 0);
  EXPECT_EQ(timer, nullptr);
}

TEST(Timer, NoCallbackAfterDestroyReturns) {
  std::atomic<int> calls{0};
  TimerHandle timer = nullptr;
  ASSERT_EQ(Common_Timer_Create(&timer, 20, Count, &calls), 0);
  ASSERT_TRUE(WaitUntil(calls, 3));
  ASSERT_EQ(Common_Timer_Destroy(&timer), 0);
  int after = calls.load();
  // 200 ms is ten 20 ms periods; any callback after destroy returned would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), after);
}

TEST(Timer, DestroyWakesASleepingTimer) {
  std::atomic<int> calls{0};
  TimerHandle timer = nullptr;
  // With an hour's period, destroy can only return quickly by waking the sleep rather than waiting
  // it out.
  ASSERT_EQ(Common_Timer_Create(&timer, 3600 * 1000, Count, &calls), 0);
  std::int64_t start = Common_MonotonicMs();
  ASSERT_EQ(Common_Timer_Destroy(&timer), 0);
  EXPECT_LT(Common_MonotonicMs() - start, kPatienceMs);  // not the hour of the period
  EXPECT_EQ(calls.load(), 0);
}

struct SelfDestroying {
  std::atomic<int> calls{0};
  std::atomic<int> destroyResult{-2};
  std::atomic<int> returned{0};
};

void DestroyFromCallback(TimerHandle timer, void *argument) {
  auto *probe = static_cast<SelfDestroying *>(argument);
  probe->calls.fetch_add(1);
  TimerHandle own = timer;
  // Destroys through a copy, so the check on own below shows that destroy cleared the handle it
  // was given; -1 means it was not cleared.
  probe->destroyResult = Common_Timer_Destroy(&own);
  probe->returned = own == nullptr ? 1 : -1;
}

TEST(Timer, DestroyFromItsOwnCallbackReturnsAndEndsTheTimer) {
  const int records = thread_detail::RegistrySize();
  SelfDestroying probe;
  TimerHandle timer = nullptr;
  ASSERT_EQ(Common_Timer_Create(&timer, 20, DestroyFromCallback, &probe), 0);
  ASSERT_TRUE(WaitUntil(probe.returned, 1));
  EXPECT_EQ(probe.destroyResult.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten periods
  EXPECT_EQ(probe.calls.load(), 1);
  // The timer's thread was handed to the registry; the next creations reclaim it, and
  // the timer record itself is released by that thread (the leak checker would see it).
  test_support::WaitUntil(
      [&] {
        // Each thread creation sweeps the registry, so creating and destroying routine-less probe
        // threads brings it back to the starting count once the detached timer thread has ended.
        if (thread_detail::RegistrySize() <= records) return true;
        ThreadHandle probeThread = nullptr;
        Common_Thread_Create(&probeThread, "probe", 0, 0, nullptr, nullptr);
        Common_Thread_Destroy(&probeThread);
        return false;
      },
      std::chrono::milliseconds(kPatienceMs));
  EXPECT_LE(thread_detail::RegistrySize(), records);
}

}  // namespace
}  // namespace common_test
