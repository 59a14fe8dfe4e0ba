// The long waits, in a program of their own so they run beside the others: a download
// that leaves no file ends the job about 31 s later, and meanwhile a factory nonce
// grows old enough to be refused.
#include <gtest/gtest.h>

#include "testenv/suites/update_system/system_util.h"

namespace system_test {
namespace {

TEST(UpdateStall, DownloadLeavingNoFileFailsAfterTheStallLimitAndOldNoncesExpire) {
  Sandbox box;
  ASSERT_TRUE(box.Up(1));

  // A challenge now; its nonce is older than 30 s when the stalled job has ended.
  const Doc challenge = Framed(box, 1, Request("Put", kBurnUri));
  ASSERT_EQ(401, challenge.Int("Header/Code")) << challenge.Text();
  const std::string nonce = challenge.Str("Header/Auth/Digest/Nonce");
  const std::string opaque = challenge.Str("Header/Auth/Digest/Opaque");
  const std::int64_t challenged = Common_MonotonicMs();

  const std::string uri = Start(box, 1, TftpJob("missing.pkg", "00", 123456, 0));
  ASSERT_NE("", uri);
  // Phase 2 holds while the file stays empty; no time is asserted, only the outcome.
  JobState end = WaitJob(box, 1, uri, 240);
  EXPECT_EQ(-1, end.status);
  EXPECT_EQ(2, end.partial);
  EXPECT_EQ(1, SyslogCountAtLeast(box, 1, "g_tUpdatInfo.nUpdateStatus.nFailCnt = 31", 1));
  EXPECT_EQ("gone\n", box.Dev(1, "test -e /dev/updatefile || echo gone"));
  std::printf("stalled job ended %.1f s after it was started\n",
              static_cast<double>(Common_MonotonicMs() - challenged) / 1000.0);

  // A job announcing no size never stalls: it goes straight on to the digest check.
  const std::string quick = Start(box, 1, TftpJob("missing.pkg", "00", 0, 0));
  ASSERT_NE("", quick);
  end = WaitJob(box, 1, quick, 60);
  EXPECT_EQ(-1, end.status);

  if (BurnPasswordBase().empty()) {
    GTEST_SKIP() << "the service's factory password base is not known to this build";
  }
  while (Common_MonotonicMs() - challenged < 32000) usleep(200000);
  const Doc late = Framed(
      box, 1, BurnRequest("Admin", FactoryPassword(BurnPasswordBase(), nonce), nonce, opaque));
  EXPECT_EQ(401, late.Int("Header/Code")) << late.Text();
  EXPECT_NE(nonce, late.Str("Header/Auth/Digest/Nonce"));
}

}  // namespace
}  // namespace system_test
