// What the race detector is told to let pass in every test program.
//
// The runtime's threads release themselves: a thread that ends is joined by the next
// thread of the process that starts or ends (the thread registry does it), so that a
// server never waits for its own connection threads. The last one of a test process
// is therefore still unjoined when the process exits, which the race detector would
// report as a leaked thread although the design meant it. Nothing else is suppressed.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char *__tsan_default_suppressions() { return "thread:Common_Thread_Create\n"; }
#endif
#endif
