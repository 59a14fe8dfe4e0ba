#include "common/memdebug.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base.h"
#include "common/thread.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

constexpr std::chrono::milliseconds kPatience(60000);  // generous: the machine is shared

using test_support::ReadFile;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int ThreadsNamed(const std::string &name) {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string comm;
      if (std::getline(in, comm) && comm == name) ++count;
    }
    closedir(dir);
  }
  return count;
}

template <typename Predicate>
bool Eventually(Predicate done) {
  return test_support::WaitUntil(done, kPatience);
}

class MemoryDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Common_Memory_DisableDebug();
    threads_ = thread_detail::RegistrySize();
  }
  void TearDown() override {
    Common_Memory_DisableDebug();
    // A stopped report thread may still write its last report; wait for it to leave,
    // then let a thread creation reclaim it, so that no ended thread outlives the test.
    EXPECT_TRUE(Eventually([] { return ThreadsNamed("MemoryDebug") == 0; }));
    EXPECT_TRUE(Eventually([this] {
      ThreadHandle probe = nullptr;
      Common_Thread_Create(&probe, "probe", 0, 0, nullptr, nullptr);
      Common_Thread_Destroy(&probe);
      return thread_detail::RegistrySize() <= threads_;
    }));
  }
  std::string Path(const char *name) const { return dir_ / name; }

  test_support::ScratchDir dir_{"memdebug_test"};
  int threads_ = 0;
};

// Expands "{name}" to a block entry and "<name>" to a bare address.
struct Golden {
  struct Block {
    const void *address;
    unsigned size;
    std::string preview;
  };
  std::map<std::string, Block> blocks;

  static std::string Address(const void *p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
    return text;
  }
  std::string Expand(std::string text) const {
    for (const auto &[name, block] : blocks) {
      char size[16];
      std::snprintf(size, sizeof(size), "%08x", block.size);
      std::string entry = "[" + Address(block.address) + "," + size + ":" + block.preview + "]";
      for (size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
        text.replace(at, name.size() + 2, entry);
      for (size_t at; (at = text.find("<" + name + ">")) != std::string::npos;)
        text.replace(at, name.size() + 2, Address(block.address));
    }
    return text;
  }
};

void ExpectSameLines(const std::string &got, const std::string &want) {
  std::vector<std::string> g = Lines(got), w = Lines(want);
  for (size_t i = 0; i < std::max(g.size(), w.size()); ++i)
    EXPECT_EQ(i < g.size() ? g[i] : "<missing>", i < w.size() ? w[i] : "<missing>")
        << "line " << i + 1;
}

TEST_F(MemoryDebug, ReportOfAScriptedScenario) {
  Golden golden;
  char *early = static_cast<char *>(Common_Malloc(8, "Early", 1));  // before accounting
  Common_Memory_EnableDebug(0, 0, nullptr);
  ASSERT_EQ(Common_Memory_IsDebug(), 1);

  // One site, two blocks; the first is released by some other caller.
  auto *a1 = static_cast<char *>(Common_Malloc(16, "ScenarioSite", 100));
  auto *a2 = static_cast<char *>(Common_Malloc(24, "ScenarioSite", 100));
  std::strcpy(a1, "hello  world");
  std::strcpy(a2, "{\n  \"a\": 1 }");
  // A block reported by the allocator inside one the site still holds.
  memdebug_detail::RecordMalloc(a2 + 8, 4, "ScenarioSite", 100);
  golden.blocks["a2"] = {a2, 24, "{\"a\":1 }"};
  golden.blocks["inner"] = {a2 + 8, 4, " 1 }"};
  golden.blocks["a1"] = {a1, 16, ""};

  char *dup = Common_Strdup("\tx,\r\n y", "ScenarioDup", 200);
  golden.blocks["dup"] = {dup, 8, " x,y"};

  auto *wide = static_cast<char *>(Common_Malloc(100, "ScenarioWide", 250));
  std::memset(wide, 'w', 99);
  wide[99] = '\0';
  golden.blocks["wide"] = {wide, 100, std::string(64, 'w')};

  auto *untagged = static_cast<char *>(Common_Malloc(8, nullptr, 300));
  std::memcpy(untagged, "ab\x01zz", 6);
  golden.blocks["untagged"] = {untagged, 8, "ab"};

  // A tag longer than 64 characters is kept as its first 64, still one site.
  const std::string longTag(70, 'L');
  auto *l1 = static_cast<char *>(Common_Malloc(6, longTag.c_str(), 310));
  auto *l2 = static_cast<char *>(Common_Malloc(6, longTag.c_str(), 310));
  std::strcpy(l1, "l1");
  std::strcpy(l2, "l2");
  golden.blocks["l1"] = {l1, 6, "l1"};
  golden.blocks["l2"] = {l2, 6, "l2"};

  // Eighteen blocks: one full row of 17 and a second row.
  std::vector<char *> rows;
  for (int i = 0; i < 18; ++i) {
    rows.push_back(static_cast<char *>(Common_Malloc(4, "ScenarioRows", 400)));
    std::snprintf(rows.back(), 4, "r%d", i);
    golden.blocks["r" + std::to_string(i)] = {rows.back(), 4, "r" + std::to_string(i)};
  }

  Common_Free(a1, "Elsewhere", 999);
  Common_Free(early, "LateFree", 500);            // allocated before accounting
  memdebug_detail::RecordFree(a1, "Again", 501);  // the same address released twice
  golden.blocks["early"] = {early, 8, ""};

  Common_Memory_Report(Path("report.txt").c_str());
  ExpectSameLines(
      ReadFile(Path("report.txt")),
      golden.Expand(
          "\n"
          "[ScenarioRows.400]>Malloc[18] Free[0] Size[72] Exception[0] Hold[18]:\n"
          "\t{r17}{r16}{r15}{r14}{r13}{r12}{r11}{r10}{r9}{r8}{r7}{r6}{r5}{r4}{r3}{r2}{r1}\n"
          "\t{r0}\n"
          "[" +
          std::string(64, 'L') +
          ".310]>Malloc[2] Free[0] Size[12] Exception[0] Hold[2]:\n"
          "\t{l2}{l1}\n"
          "[null.300]>Malloc[1] Free[0] Size[8] Exception[0] Hold[1]:\n"
          "\t{untagged}\n"
          "[ScenarioWide.250]>Malloc[1] Free[0] Size[100] Exception[0] Hold[1]:\n"
          "\t{wide}\n"
          "[ScenarioDup.200]>Malloc[1] Free[0] Size[8] Exception[0] Hold[1]:\n"
          "\t{dup}\n"
          "[ScenarioSite.100]>Malloc[3] Free[1] Size[28] Exception[1] Hold[2]:\n"
          "\t{inner}{a2}\n"
          "Free Memory Exception:\n"
          "\t[Again.501.<a1>][LateFree.500.<early>]\n"
          "Total Mem Size:228\n"));

  // Releasing every block removes every site; the exceptions stay until accounting ends.
  memdebug_detail::RecordFree(a2 + 8, "Cleanup", 1);
  for (void *block :
       {static_cast<void *>(a2), static_cast<void *>(dup), static_cast<void *>(wide),
        static_cast<void *>(untagged), static_cast<void *>(l1), static_cast<void *>(l2)})
    Common_Free(block, "Cleanup", 2);
  for (char *block : rows) Common_Free(block, "Cleanup", 3);
  Common_Memory_Report(Path("report.txt").c_str());
  ExpectSameLines(ReadFile(Path("report.txt")),
                  golden.Expand("\n"
                                "Free Memory Exception:\n"
                                "\t[Again.501.<a1>][LateFree.500.<early>]\n"
                                "Total Mem Size:0\n"));

  Common_Memory_DisableDebug();
  EXPECT_EQ(Common_Memory_IsDebug(), 0);
  Common_Memory_Report(Path("report.txt").c_str());
  EXPECT_EQ(ReadFile(Path("report.txt")), "\nTotal Mem Size:0\n");
}

TEST_F(MemoryDebug, DisableDropsTheRecordsButNotTheBlocks) {
  Common_Memory_EnableDebug(0, 0, nullptr);
  auto *kept = static_cast<char *>(Common_Malloc(32, "Kept", 1));
  std::strcpy(kept, "still here");
  Common_Memory_DisableDebug();
  EXPECT_STREQ(kept, "still here");
  Common_Memory_EnableDebug(0, 0, nullptr);
  Common_Memory_Report(Path("r.txt").c_str());
  EXPECT_EQ(ReadFile(Path("r.txt")), "\nTotal Mem Size:0\n");
  Common_Memory_DisableDebug();
  Common_Free(kept, "Kept", 2);  // accounting off: no exception, nothing recorded
  Common_Memory_EnableDebug(0, 0, nullptr);
  Common_Memory_Report(Path("r.txt").c_str());
  EXPECT_EQ(ReadFile(Path("r.txt")), "\nTotal Mem Size:0\n");
}

TEST_F(MemoryDebug, ReportPeriodLimits) {
  struct Case {
    int asked, used;
  } cases[] = {{1, 3}, {2, 3}, {-7, 3}, {3, 3}, {60, 60}, {2592000, 2592000}, {2592001, 3600}};
  for (const auto &c : cases) {
    Common_Memory_EnableDebug(1, c.asked, Path("p.txt").c_str());
    EXPECT_EQ(memdebug_detail::ReportPeriod(), c.used) << c.asked;
  }
  // Without the report switch the period is left alone.
  Common_Memory_EnableDebug(0, 1, nullptr);
  EXPECT_EQ(memdebug_detail::ReportPeriod(), 3600);
}

TEST_F(MemoryDebug, ReportThreadWritesAtOnceAndAgainWhenThePeriodChanges) {
  const std::string first = Path("first.txt"), second = Path("second.txt");
  Common_Memory_EnableDebug(1, 3600, first.c_str());
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(first).find("Total Mem Size:") != std::string::npos; }));
  EXPECT_EQ(ThreadsNamed("MemoryDebug"), 1);
  // While it runs, its own name copy is one of the held blocks.
  EXPECT_NE(ReadFile(first).find(":MemoryDebug]"), std::string::npos) << ReadFile(first);

  Common_Memory_EnableDebug(1, 7200, second.c_str());
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(second).find("Total Mem Size:") != std::string::npos; }));

  // Switching the report off stops the thread and leaves accounting on.
  Common_Memory_EnableDebug(0, 0, nullptr);
  EXPECT_EQ(Common_Memory_IsDebug(), 1);
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("MemoryDebug") == 0; }));
}

TEST_F(MemoryDebug, RestartRightAfterStopLeavesOneReportThread) {
  Common_Memory_EnableDebug(1, 3600, Path("r.txt").c_str());
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("MemoryDebug") == 1; }));
  Common_Memory_EnableDebug(0, 0, nullptr);
  Common_Memory_EnableDebug(1, 3600, Path("r.txt").c_str());  // the old thread still sleeps
  // Until the new thread has named itself and the old one has left its one-second
  // sleep, the count passes through 1 and 2; a revived old thread would keep it at 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("MemoryDebug") == 1; }));
}

TEST_F(MemoryDebug, UnwritablePathFallsBackToStandardOutput) {
  Common_Memory_EnableDebug(0, 0, nullptr);
  void *block = Common_Malloc(10, "Shown", 7);
  testing::internal::CaptureStdout();
  Common_Memory_Report(Path("no/such/dir/report.txt").c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n[Shown.7]>Malloc[1] Free[0] Size[10] Exception[0] Hold[1]:\n\t[" +
                     Golden::Address(block) + ",0000000a:]\nTotal Mem Size:10\n");
  Common_Free(block, "Shown", 8);
}

TEST_F(MemoryDebug, ConcurrentAllocationsWhileReporting) {
  Common_Memory_EnableDebug(1, 3, Path("busy.txt").c_str());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t] {
      const std::string tag = "Worker" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        char *a = Common_Strdup("worker block", tag.c_str(), i % 7);
        void *b = Common_Malloc(64, tag.c_str(), 1000);
        Common_Free(a, tag.c_str(), 2000);
        Common_Free(b, tag.c_str(), 2001);
      }
    });
  }
  for (int i = 0; i < 20; ++i) Common_Memory_Report(Path("main.txt").c_str());
  for (auto &w : workers) w.join();
  Common_Memory_EnableDebug(0, 0, nullptr);
  Common_Memory_Report(Path("main.txt").c_str());
  std::string report = ReadFile(Path("main.txt"));
  // No site left and no release taken for an unknown block (threads of earlier tests
  // may show up here, being reclaimed).
  EXPECT_EQ(report.find("Worker"), std::string::npos) << report;
}

std::atomic<int> g_shortWorkDone{0};
void *ShortWork(ThreadHandle, void *) {
  CommonPtr<char> text(Common_Strdup("short", "ShortWork", 1));
  g_shortWorkDone.fetch_add(1);
  return nullptr;
}

// Switching the report thread on and off starts and detaches threads under the
// accounting lock while other threads start, end and reclaim each other, allocating
// their names through the accounting: no lock-order deadlock, nothing left behind.
TEST_F(MemoryDebug, ThreadsComeAndGoWhileTheReportIsSwitched) {
  Common_Memory_EnableDebug(0, 0, nullptr);
  g_shortWorkDone = 0;
  std::atomic<int> started{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < 2; ++t) {
    creators.emplace_back([&started] {
      for (int i = 0; i < 200; ++i) {
        ThreadHandle handle = nullptr;
        int flags = i % 2 == 0 ? kThreadAutoRelease : 0;
        if (Common_Thread_Create(&handle, "Churn", 0, flags, ShortWork, nullptr) != 0) continue;
        started.fetch_add(1);
        if (flags == 0) Common_Thread_Destroy(&handle);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    Common_Memory_EnableDebug(1, 3, Path("switch.txt").c_str());
    Common_Memory_EnableDebug(0, 0, nullptr);
  }
  for (auto &c : creators) c.join();
  EXPECT_GT(started.load(), 0);
  // Every thread started ran its work, and all of them, the report threads included,
  // have left.
  EXPECT_TRUE(Eventually([&] { return g_shortWorkDone.load() == started.load(); }))
      << g_shortWorkDone.load() << " of " << started.load();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("Churn") == 0; }));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("MemoryDebug") == 0; }));
  // Accounting stayed on throughout: the works' texts were recorded and released
  // again, so no block of theirs is held.
  EXPECT_EQ(Common_Memory_IsDebug(), 1);
  Common_Memory_Report(Path("after.txt").c_str());
  const std::string report = ReadFile(Path("after.txt"));
  EXPECT_NE(report.find("Total Mem Size:"), std::string::npos) << report;
  EXPECT_EQ(report.find("[ShortWork."), std::string::npos) << report;
  Common_Memory_DisableDebug();
}

}  // namespace
}  // namespace common_test
