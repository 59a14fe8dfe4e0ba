#include "common/thread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "common/base.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

constexpr std::chrono::milliseconds kPatience(60000);  // generous: the machine is shared

using test_support::TaskCount;
using test_support::WaitUntil;

void *Nothing(ThreadHandle, void *) { return nullptr; }

// Each thread creation sweeps the registry; keep creating short joinable threads until
// it is down to `limit` records (or time runs out).
bool RegistrySettlesAt(int limit) {
  bool created = true;
  const bool settled = WaitUntil(
      [&] {
        ThreadHandle probe = nullptr;
        created = Common_Thread_Create(&probe, "probe", 0, 0, Nothing, nullptr) == 0;
        if (!created) return true;
        Common_Thread_Destroy(&probe);
        return thread_detail::RegistrySize() <= limit;
      },
      kPatience);
  return settled && created;
}

bool WaitFor(const std::atomic<int> &value, int want) {
  return WaitUntil([&] { return value.load() == want; }, kPatience);
}

struct NameProbe {
  std::string comm;
  std::atomic<int> done{0};
};

void *ReadOwnComm(ThreadHandle, void *argument) {
  auto *probe = static_cast<NameProbe *>(argument);
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::getline(in, probe->comm);
  probe->done = 1;
  return nullptr;
}

TEST(Thread, KernelShowsTheNameOrItsLast15Characters) {
  struct Case {
    const char *name;
    const char *shown;
  } cases[] = {
      {"Update_Tcp_Start", "pdate_Tcp_Start"},              // 16: cut
      {"static_HandleListenInComming", "ListenInComming"},  // 28
      {"MemoryDebug", "MemoryDebug"},                       // short
      {"abcdefghijklmno", "abcdefghijklmno"},               // 15: kept whole
      {"abcdefghijklmnopqrst", "fghijklmnopqrst"},          // 20
  };
  for (const auto &c : cases) {
    NameProbe probe;
    ThreadHandle thread = nullptr;
    ASSERT_EQ(Common_Thread_Create(&thread, c.name, 0, 0, ReadOwnComm, &probe), 0) << c.name;
    ASSERT_EQ(Common_Thread_Destroy(&thread), 0);
    EXPECT_EQ(probe.done.load(), 1);  // a joinable destroy waits for the routine
    EXPECT_EQ(probe.comm, c.shown) << c.name;
  }
}

std::atomic<int> g_shortDone{0};
void *ShortLived(ThreadHandle, void *) {
  g_shortDone.fetch_add(1);
  return nullptr;
}

TEST(Thread, AutomaticallyReleasedThreadsAreReclaimed) {
  ASSERT_TRUE(RegistrySettlesAt(thread_detail::RegistrySize()));
  const int records = thread_detail::RegistrySize();
  const int tasks = TaskCount();
  g_shortDone = 0;
  constexpr int kThreads = 1000;
  for (int i = 0; i < kThreads; ++i) {
    ThreadHandle handle = nullptr;
    ASSERT_EQ(Common_Thread_Create(&handle, "static_HandleListenInComming", 0, kThreadAutoRelease,
                                   ShortLived, nullptr),
              0)
        << i;
    EXPECT_NE(handle, nullptr);
  }
  ASSERT_TRUE(WaitFor(g_shortDone, kThreads));
  EXPECT_TRUE(RegistrySettlesAt(records)) << thread_detail::RegistrySize() << " records";
  // A released thread leaves the kernel's task list a moment after its record: under an
  // emulator (the armhf tests run under qemu-arm) that moment is long enough to see.
  WaitUntil([&] { return TaskCount() <= tasks; }, kPatience);
  EXPECT_LE(TaskCount(), tasks);
}

struct Gate {
  SemHandle sem = nullptr;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  Gate() { Common_Sem_Create(&sem, 0); }
  ~Gate() { Common_Sem_Destroy(&sem); }
};

void *WaitAtGate(ThreadHandle, void *argument) {
  auto *gate = static_cast<Gate *>(argument);
  gate->entered = 1;
  Common_Sem_Wait(gate->sem);
  gate->left = 1;
  return nullptr;
}

TEST(Thread, DestroyOfAnAutoReleasedThreadDoesNotWait) {
  const int records = thread_detail::RegistrySize();
  Gate gate;
  ThreadHandle thread = nullptr;
  ASSERT_EQ(Common_Thread_Create(&thread, "auto", 0, kThreadAutoRelease, WaitAtGate, &gate), 0);
  ASSERT_TRUE(WaitFor(gate.entered, 1));
  EXPECT_EQ(Common_Thread_Destroy(&thread), 0);  // returns although the thread still waits
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(gate.left.load(), 0);
  Common_Sem_Post(gate.sem);
  ASSERT_TRUE(WaitFor(gate.left, 1));
  EXPECT_TRUE(RegistrySettlesAt(records));
}

TEST(Thread, JoinableDestroyWaitsForTheRoutine) {
  Gate gate;
  ThreadHandle thread = nullptr;
  ASSERT_EQ(Common_Thread_Create(&thread, "joinable", 0, 0, WaitAtGate, &gate), 0);
  ASSERT_TRUE(WaitFor(gate.entered, 1));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Common_Sem_Post(gate.sem);
  });
  EXPECT_EQ(Common_Thread_Destroy(&thread), 0);
  EXPECT_EQ(gate.left.load(), 1);
  opener.join();
}

struct SelfProbe {
  ThreadHandle seen = nullptr;
  int destroyResult = -2;
  std::atomic<int> done{0};
};

void *DestroySelf(ThreadHandle self, void *argument) {
  auto *probe = static_cast<SelfProbe *>(argument);
  probe->seen = Common_Thread_Self();
  ThreadHandle copy = self;
  probe->destroyResult = Common_Thread_Destroy(&copy);  // must not wait for itself
  probe->done = 1;
  return nullptr;
}

TEST(Thread, SelfDestroyReturnsAndTheRecordIsReclaimedLater) {
  const int records = thread_detail::RegistrySize();
  SelfProbe probe;
  ThreadHandle thread = nullptr;
  ASSERT_EQ(Common_Thread_Create(&thread, "self", 0, 0, DestroySelf, &probe), 0);
  ThreadHandle created = thread;
  ASSERT_TRUE(WaitFor(probe.done, 1));
  EXPECT_EQ(probe.seen, created);
  EXPECT_EQ(probe.destroyResult, 0);
  EXPECT_TRUE(RegistrySettlesAt(records));
  // The owner's later destroy finds nothing left to wait for.
  EXPECT_EQ(Common_Thread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(Common_Thread_Self(), nullptr);  // this thread was not started by the registry
}

TEST(Thread, DetachedJoinableThreadIsReclaimedWithoutDestroy) {
  const int records = thread_detail::RegistrySize();
  Gate gate;
  ThreadHandle thread = nullptr;
  ASSERT_EQ(Common_Thread_Create(&thread, "detached", 0, 0, WaitAtGate, &gate), 0);
  EXPECT_EQ(Common_Thread_Detach(thread), 0);
  Common_Sem_Post(gate.sem);
  ASSERT_TRUE(WaitFor(gate.left, 1));
  EXPECT_TRUE(RegistrySettlesAt(records));
  // Gone from the registry: detach refuses, destroy only clears the handle.
  EXPECT_EQ(Common_Thread_Detach(thread), -1);
  EXPECT_EQ(Common_Thread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
}

TEST(Thread, BadInputIsRefused) {
  alignas(16) static unsigned char never[128];
  auto *foreign = reinterpret_cast<ThreadHandle>(never);
  ThreadHandle filled = foreign;
  EXPECT_EQ(Common_Thread_Create(nullptr, "x", 0, 0, Nothing, nullptr), -1);
  EXPECT_EQ(Common_Thread_Create(&filled, "x", 0, 0, Nothing, nullptr), -1);
  EXPECT_EQ(filled, foreign);
  EXPECT_EQ(Common_Thread_Destroy(nullptr), -1);
  ThreadHandle empty = nullptr;
  EXPECT_EQ(Common_Thread_Destroy(&empty), -1);
  EXPECT_EQ(Common_Thread_Detach(nullptr), -1);
  EXPECT_EQ(Common_Thread_Detach(foreign), -1);
  // A handle the registry never made is not found: the handle is cleared, nothing waits.
  EXPECT_EQ(Common_Thread_Destroy(&filled), 0);
  EXPECT_EQ(filled, nullptr);

  // A thread without a routine starts and ends quietly.
  ThreadHandle idle = nullptr;
  ASSERT_EQ(Common_Thread_Create(&idle, nullptr, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Common_Thread_Destroy(&idle), 0);
}

void *ReadOwnStackSize(ThreadHandle, void *argument) {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  static_cast<std::atomic<std::size_t> *>(argument)->store(size);
  return nullptr;
}

std::size_t StackOfThreadCreatedWith(int stackSize) {
  std::atomic<std::size_t> size{0};
  ThreadHandle thread = nullptr;
  if (Common_Thread_Create(&thread, "stack", stackSize, 0, ReadOwnStackSize, &size) != 0) return 0;
  Common_Thread_Destroy(&thread);
  return size.load();
}

// Servers start one thread per connection; the default stack reserves 8 MiB of
// address space for each, so they ask for a measured size instead.
TEST(Thread, StackSizeIsTheOneAskedForInWholePages) {
  // The C library may hand out a cached stack somewhat larger than asked for, never
  // a smaller one, and never one four times as large.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (int asked : {256 * 1024, 200 * 1024 + 1}) {
    std::size_t size = StackOfThreadCreatedWith(asked);
    EXPECT_EQ(size % page, 0u) << asked;
    EXPECT_GE(size, static_cast<std::size_t>(asked));
    EXPECT_LT(size, 4u * static_cast<std::size_t>(asked));
  }
  // Below the system minimum the minimum is used rather than failing.
  EXPECT_GE(StackOfThreadCreatedWith(1), static_cast<std::size_t>(PTHREAD_STACK_MIN));
  // 0 keeps the system default, whatever it is here.
  pthread_attr_t attr;
  std::size_t fallback = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &fallback);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(StackOfThreadCreatedWith(0), fallback);
}

}  // namespace
}  // namespace common_test
