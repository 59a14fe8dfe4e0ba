// Interruptible sleep and periodic timers, built on a semaphore. Part of the
// runtime's interface; the service itself starts none.
#pragma once

struct CommonInterSleepRecord;
struct CommonTimerRecord;
using InterSleepHandle = CommonInterSleepRecord *;
using TimerHandle = CommonTimerRecord *;

int Common_InterSleep_Create(InterSleepHandle *handle);
// 0 when woken, -3 when the time ran out, -1 for a null handle.
int Common_InterSleep_Sleep(InterSleepHandle handle, int seconds, int milliseconds);
int Common_InterSleep_Wake(InterSleepHandle handle);
int Common_InterSleep_Destroy(InterSleepHandle *handle);

using TimerCallback = void (*)(TimerHandle timer, void *argument);
int Common_Timer_Create(TimerHandle *handle, int periodMs, TimerCallback callback, void *argument);
int Common_Timer_Destroy(TimerHandle *handle);
