// The service under strain while a job runs: many requests at once, clients that go
// away mid-request, a kill in the middle of an installation and a restart. Also prints
// the figures of the closing note: memory of the idle service and its peak during a
// 64 MiB update, and discovery answers per second from one client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testenv/suites/update_system/system_util.h"

namespace update_system_test {
namespace {

class Robust : public SandboxSuite<> {
 protected:
  static std::string Served(const std::string &tag, size_t size = 300000) {
    const PackageFiles files = MakePackage(work_, tag, {0x1234}, size);
    EXPECT_TRUE(WriteFile(box_->TftpDir() + "/" + tag + ".pkg", ReadFile(files.package)));
    return TftpJob(tag + ".pkg", Md5Of(files.package), FileSize(files.package), 0);
  }
  static std::string Ftp(const std::string &tag, size_t size, int port) {
    const PackageFiles files = MakePackage(work_, tag, {0x1234}, size);
    EXPECT_TRUE(WriteFile(box_->FtpAnonDir() + "/" + tag + ".pkg", ReadFile(files.package)));
    return R"({"TransMode":8,"FilePath":")" + tag + R"(.pkg","FileSize":)" +
           std::to_string(FileSize(files.package)) + R"(,"Md5sum":")" + Md5Of(files.package) +
           R"(","FtpServer":"10.231.0.1","FtpPort":)" + std::to_string(port) + "}";
  }
  // A line of the service's /proc status as the device sees it ("VmRSS" -> kB).
  static long Status(const std::string &field) {
    const std::string line =
        box_->Dev(1, "grep '^" + field + ":' /proc/" + box_->ServicePid(1) + "/status");
    return std::atol(line.c_str() + field.size() + 1);
  }
};

TEST_F(Robust, ManyRequestsAndBrokenClientsWhileAJobRuns) {
  // A download of several seconds from the slow server.
  const std::string uri = Start(*box_, 1, Ftp("busy", 4 * 1024 * 1024, 2121));
  ASSERT_NE("", uri);
  ASSERT_TRUE(WaitUntil([] { return box_->Dev(1, "test -s /dev/updatefile && echo y") == "y\n"; },
                        std::chrono::seconds(60)));

  // Clients that leave in the middle: half an HTTP request, half a framed head, a
  // framed head whose payload never comes.
  for (const std::string &part :
       {std::string("POST /Update/Start HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"TransMo"),
        std::string("yelk\x10\x00", 6),
        FrameDatagram(Request("Get", "/Update/Discovery"), 0).substr(0, 30)}) {
    const int fd = Connect(*box_, 1, 20);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, part));
    close(fd);
  }

  std::atomic<int> answered{0}, discovery{0}, status{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 50; ++k) {
    clients.emplace_back([&, k] {
      const bool discover = k % 2 == 0;
      const Doc reply = Framed(
          *box_, 1, discover ? Request("Get", "/Update/Discovery") : Request("Get", uri), 180000);
      if (reply.Int("Header/Code") == 0) {
        ++answered;
        if (discover && reply.Str("Data/Ipv4") == Sandbox::DevAddr(1)) ++discovery;
        if (!discover && reply.Has("Data/Partial")) ++status;
      }
    });
  }
  for (auto &t : clients) t.join();
  EXPECT_EQ(50, answered.load());
  EXPECT_EQ(25, discovery.load());
  EXPECT_EQ(25, status.load());

  const JobState end = WaitJob(*box_, 1, uri, 300);
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);
}

TEST_F(Robust, KilledMidInstallAndStartedAgain) {
  ASSERT_TRUE(WriteFile(box_->DevDir(1) + "/upflash.delay", "5"));
  const std::string uri = Start(*box_, 1, Served("killed"));
  ASSERT_NE("", uri);
  ASSERT_TRUE(WaitUntil([&] { return Poll(*box_, 1, uri).partial == kPhaseInstalling; },
                        std::chrono::seconds(120)));
  const std::string before = box_->ServicePid(1);
  ASSERT_TRUE(box_->Service(1, "kill"));
  ASSERT_TRUE(box_->Service(1, "start"));
  EXPECT_NE(before, box_->ServicePid(1));
  // Discovery at once, and a new process knows no job.
  EXPECT_EQ(Sandbox::DevAddr(1),
            Framed(*box_, 1, Request("Get", "/Update/Discovery")).Str("Data/Ipv4"));
  std::remove((box_->DevDir(1) + "/upflash.delay").c_str());
  // The flash tool of the killed job may still be finishing in the command server.
  const std::string next = Start(*box_, 1, Served("afterkill"));
  ASSERT_NE("", next);
  const JobState end = WaitJob(*box_, 1, next, 300);
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);
}

TEST_F(Robust, FiguresMemoryAndDiscoveryRate) {
  // Memory: the idle service, then its peak over a 64 MiB update.
  ASSERT_TRUE(box_->Service(1, "stop"));
  ASSERT_TRUE(box_->Service(1, "start"));
  sleep(2);
  const long idle = Status("VmRSS");
  const std::string uri = Start(*box_, 1, Ftp("big", 64u * 1024 * 1024, 21));
  ASSERT_NE("", uri);
  long peak = 0;
  const JobState end = WaitJob(*box_, 1, uri, 600,
                               [&](const JobState &) { peak = std::max(peak, Status("VmHWM")); });
  EXPECT_EQ(7, end.partial);
  EXPECT_EQ(0, end.status);
  peak = std::max(peak, Status("VmHWM"));
  std::printf("figure: service RSS idle %ld kB, peak (VmHWM) during a 64 MiB update %ld kB\n", idle,
              peak);
  RecordProperty("rss_idle_kb", std::to_string(idle));
  RecordProperty("rss_peak_64mib_update_kb", std::to_string(peak));

  // Discovery answers per second: one client, one request at a time, for 5 s.
  ClientUdp client(*box_);
  int answers = 0;
  const std::int64_t start = Common_MonotonicMs();
  for (int id = 1; Common_MonotonicMs() - start < 5000; ++id) {
    if (!client.SendTo(Sandbox::DevAddr(1),
                       FrameDatagram(Request("Get", "/Update/Discovery"), id & 0xFFFF)))
      break;
    Datagram d;
    if (client.Receive(&d, 3000)) ++answers;
  }
  const double seconds = static_cast<double>(Common_MonotonicMs() - start) / 1000.0;
  std::printf("figure: %d discovery answers in %.1f s from one client (%.0f per second)\n", answers,
              seconds, answers / seconds);
  RecordProperty("discovery_answers_per_second", std::to_string(answers / seconds));
  EXPECT_GT(answers, 0);
}

}  // namespace
}  // namespace update_system_test
