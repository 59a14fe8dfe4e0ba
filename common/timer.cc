// Interruptible sleep (a semaphore that a wake posts) and periodic timers that run a
// callback on a thread of their own, one period after the previous callback ended.
#include "common/timer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>

#include "common/base.h"
#include "common/log.h"
#include "common/thread.h"

struct CommonInterSleepRecord {
  SemHandle hSem;
};

struct CommonTimerRecord {
  int nPeriodMs;
  TimerCallback pCallback;
  void *pArgument;
  ThreadHandle hThread;
  // Written by whoever destroys the timer, read by the timer thread between callbacks.
  std::atomic<int> nStop;
  std::atomic<int> nSelfDestroy;
  InterSleepHandle hSleep;
};

int Common_InterSleep_Create(InterSleepHandle *handle) {
  if (handle == nullptr || *handle != nullptr) return -1;
  auto *record = static_cast<CommonInterSleepRecord *>(
      Common_Malloc(sizeof(CommonInterSleepRecord), "Common_InterSleep_Create", __LINE__));
  if (record == nullptr) return -1;
  record->hSem = nullptr;
  if (Common_Sem_Create(&record->hSem, 0) != 0) {
    Common_Free(record, "Common_InterSleep_Create", __LINE__);
    return -1;
  }
  *handle = record;
  return 0;
}

int Common_InterSleep_Sleep(InterSleepHandle handle, int seconds, int milliseconds) {
  if (handle == nullptr) return -1;
  // Summed wide: a sleep of more than 24 days would overflow an int of milliseconds.
  const std::int64_t total = static_cast<std::int64_t>(seconds) * 1000 + milliseconds;
  return Common_Sem_TimedWait(handle->hSem,
                              static_cast<int>(std::clamp<std::int64_t>(total, 0, INT_MAX)));
}

int Common_InterSleep_Wake(InterSleepHandle handle) {
  if (handle == nullptr) return -1;
  return Common_Sem_Post(handle->hSem);
}

int Common_InterSleep_Destroy(InterSleepHandle *handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  CommonInterSleepRecord *record = *handle;
  *handle = nullptr;
  Common_Sem_Destroy(&record->hSem);
  Common_Free(record, "Common_InterSleep_Destroy", __LINE__);
  return 0;
}

namespace {

void ReleaseTimer(CommonTimerRecord *timer, const char *tag) {
  Common_InterSleep_Destroy(&timer->hSleep);
  timer->~CommonTimerRecord();
  Common_Free(timer, tag, __LINE__);
}

// The timer whose callback runs on this thread, so that a destroy from inside the
// callback is recognised without reading the thread handle its creator stored (which
// the creator may still be writing when the first callback runs).
thread_local CommonTimerRecord *t_pRunningTimer = nullptr;

void *static_Common_Thread_Timer(ThreadHandle, void *argument) {
  auto *timer = static_cast<CommonTimerRecord *>(argument);
  const int seconds = timer->nPeriodMs / 1000;
  const int milliseconds = timer->nPeriodMs % 1000;
  t_pRunningTimer = timer;
  for (;;) {
    Common_InterSleep_Sleep(timer->hSleep, seconds, milliseconds);
    if (timer->nStop.load() != 0) break;
    timer->pCallback(timer, timer->pArgument);
    if (timer->nStop.load() != 0) break;
    if (timer->nSelfDestroy.load() != 0) break;
  }
  t_pRunningTimer = nullptr;
  if (timer->nSelfDestroy.load() != 0) ReleaseTimer(timer, "static_Common_Thread_Timer");
  return nullptr;
}

}  // namespace

int Common_Timer_Create(TimerHandle *handle, int periodMs, TimerCallback callback, void *argument) {
  // A period of zero or less would call the callback in a tight loop.
  if (handle == nullptr || *handle != nullptr || callback == nullptr || periodMs <= 0) return -1;
  void *memory = Common_Malloc(sizeof(CommonTimerRecord), "Common_Timer_Create", __LINE__);
  if (memory == nullptr) return -1;
  auto *timer =
      new (memory) CommonTimerRecord{periodMs, callback, argument, nullptr, {0}, {0}, nullptr};
  if (Common_InterSleep_Create(&timer->hSleep) != 0) {
    Common_Log_Print(Common_Log_Default(), kLogError, __LINE__, "Common_Timer_Create", "[ERROR]",
                     "intSleep malloc fail!\n");
    timer->~CommonTimerRecord();
    Common_Free(timer, "Common_Timer_Create", __LINE__);
    return -1;
  }
  if (Common_Thread_Create(&timer->hThread, "Common_Timer_Create", 0, 0, static_Common_Thread_Timer,
                           timer) != 0) {
    ReleaseTimer(timer, "Common_Timer_Create");
    return -1;
  }
  *handle = timer;
  return 0;
}

int Common_Timer_Destroy(TimerHandle *handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  CommonTimerRecord *timer = *handle;
  *handle = nullptr;
  timer->nStop.store(1);
  if (t_pRunningTimer == timer) {
    // From inside the callback: the thread cannot wait for itself, so it ends on its
    // own when the callback returns and releases the record there.
    Common_Thread_Detach(Common_Thread_Self());
    timer->nSelfDestroy.store(1);
    return 0;
  }
  Common_InterSleep_Wake(timer->hSleep);
  Common_Thread_Destroy(&timer->hThread);
  ReleaseTimer(timer, "Common_Timer_Destroy");
  return 0;
}
