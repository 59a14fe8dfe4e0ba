// The job record's owned texts are let go in one way wherever a job ends or is
// replaced: every block is freed, and the password's bytes are wiped before its block
// goes back to the allocator, where the next allocation of this process could read it.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "update/test_util.h"

// The test program is linked with the system's free() wrapped (-Wl,--wrap=free), so
// that the freed block of a watched text can be looked at while it still belongs to us.
extern "C" void __real_free(void *block);

namespace {

std::atomic<void *> g_watched{nullptr};
std::atomic<std::size_t> g_watchedSize{0};
// 0 not freed yet, 1 freed wiped, 2 freed with some byte left standing.
std::atomic<int> g_freedState{0};

}  // namespace

extern "C" void __wrap_free(void *block) {
  void *watched = g_watched.load();
  if (block != nullptr && block == watched && g_watched.compare_exchange_strong(watched, nullptr)) {
    const auto *bytes = static_cast<const unsigned char *>(block);
    bool wiped = true;
    for (std::size_t i = 0; i < g_watchedSize.load(); ++i) wiped = wiped && bytes[i] == 0;
    g_freedState.store(wiped ? 1 : 2);
  }
  __real_free(block);
}

namespace update_test {
namespace {

using JobTextsTest = UpdateTest;

constexpr char kPassword[] = "pw-Xy7q-9Zt";

// Fills every owned text of the job record and watches the password's block.
void FillJob() {
  UpdateInfo &job = g_tUpdatInfo;
  job.szFilePath = Common_Strdup("fw.bin", "test", __LINE__);
  job.nMd5sum = Common_Strdup("0123", "test", __LINE__);
  job.szServer = Common_Strdup("10.0.0.3", "test", __LINE__);
  job.szUserName = Common_Strdup("u", "test", __LINE__);
  job.szPassword = Common_Strdup(kPassword, "test", __LINE__);
  g_freedState.store(0);
  g_watchedSize.store(std::strlen(kPassword));
  g_watched.store(job.szPassword);
}

TEST_F(JobTextsTest, PasswordIsWipedBeforeItsBlockIsFreedWhereverTheJobLetsGo) {
  const struct {
    const char *szRoute;
    void (*pfnRelease)();
  } routes[] = {
      {"a job ends", [] { UpdateInfoFree(-1); }},
      {"the process state is reset", [] { update_detail::ResetProcessState(); }},
      {"a new job replaces an ended one",
       [] {
         Call("/Update/Start", "post", R"({"TransMode":2,"Md5sum":"x"})");
         UpdateInfoFree(-1);
       }},
  };
  for (const auto &route : routes) {
    SCOPED_TRACE(route.szRoute);
    FillJob();
    g_tUpdatInfo.nStatus = 0;
    route.pfnRelease();
    EXPECT_EQ(g_freedState.load(), 1) << "0: never freed, 2: freed unwiped";
    g_watched.store(nullptr);
    UpdateInfo &job = g_tUpdatInfo;
    EXPECT_EQ(job.szFilePath, nullptr);
    EXPECT_EQ(job.nMd5sum, nullptr);
    EXPECT_EQ(job.szServer, nullptr);
    EXPECT_EQ(job.szUserName, nullptr);
    EXPECT_EQ(job.szPassword, nullptr);
  }
}

}  // namespace
}  // namespace update_test
