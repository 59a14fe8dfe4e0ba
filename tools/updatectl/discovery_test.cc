#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "tools/updatectl/service_camera.h"
#include "tools/updatectl/test_util.h"
#include "tools/updatectl/updatectl.h"
#include "transport/transport.h"

namespace updatectl {
namespace {

using namespace updatectl_test;

// The id the collectors here are built with; a frame carrying any other id is dropped.
constexpr std::uint16_t kId = 0x4242;
// A sender on the service port, which Take requires of an answer.
const sockaddr_in kCamera = Address("192.0.2.7", kServicePort);

std::string AnswerText(const std::string &mac, int padding = 0) {
  return "{\"Header\":{\"Code\":0,\"SendType\":\"Broadcast\"},\"Data\":{\"Status\":\"Activated\","
         "\"SerialNumber\":\"SN9\",\"Ipv4\":\"192.0.2.7\",\"Mac\":\"" +
         mac + "\",\"DeviceModel\":\"IPC\",\"Version\":\"V1\",\"Copyright\":\"" +
         std::string(static_cast<std::size_t>(padding), 'x') + "\"}}";
}

// The datagrams a camera sends for text, framed as the service frames them.
std::vector<std::vector<std::uint8_t>> Frames(const std::string &text, std::uint16_t id = kId,
                                              bool reply = true) {
  std::vector<std::vector<std::uint8_t>> out;
  // The length counts the terminating zero byte, as Frame does in discovery.
  const int length = static_cast<int>(text.size()) + 1;
  // A count of zero means header and text fit one datagram and no fragment extension is sent;
  // otherwise the count is rounded up.
  const int count = length + 16 <= MODULE_UDP_MAX_DATAGRAM
                        ? 0
                        : (length + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
  // At least one pass, so an unfragmented answer still yields its single datagram.
  for (int i = 0; i < std::max(count, 1); ++i) {
    ModuleHead head{};
    std::memcpy(head.uMagic, MODULE_MAGIC, 4);
    head.uRequestId = id;
    // The low bits carry the fragment index; without the reply flag the datagram reads as a
    // request, which Take drops.
    head.uSeqFlag = static_cast<std::uint16_t>(i | (reply ? MODULE_REPLY_FLAG : 0));
    ModuleFragExt ext{};
    int from = 0, n = length;
    if (count > 0) {
      from = i * MODULE_UDP_FRAG_PAYLOAD;
      n = std::min(MODULE_UDP_FRAG_PAYLOAD, length - from);
      // Take accepts an extension only when uExtLen equals its size.
      head.uExtLen = MODULE_FRAG_EXT_SIZE;
      ext.uIsFrag = 1;
      ext.nTotalLen = length;
      ext.uFragNum = static_cast<std::uint16_t>(count);
      ext.uFragIndex = static_cast<std::uint16_t>(i);
    }
    // Every fragment but the last is full size, and Take checks each length against what the total
    // implies.
    head.nPayloadLen = n;
    std::string d(reinterpret_cast<const char *>(&head), sizeof head);
    if (count > 0) d.append(reinterpret_cast<const char *>(&ext), sizeof ext);
    // Only the last fragment reaches the terminator, since its span ends at text.size() + 1.
    d.append(text.c_str() + from, static_cast<std::size_t>(n));  // the zero byte included
    out.emplace_back(d.begin(), d.end());
  }
  return out;
}

// Fragments arrive out of order and one is repeated; Take marks which indexes it holds, so the
// repeat is ignored and the answer comes out only with the last missing fragment.
TEST(AnswerCollectorTest, WholeAndFragmentedAnswersInAnyOrder) {
  AnswerCollector c(kId);
  auto one = Frames(AnswerText("00:11:22:33:44:55"));
  ASSERT_EQ(one.size(), 1u);
  Camera camera;
  ASSERT_TRUE(CameraFromAnswer(c.Take(one[0], kCamera), "192.0.2.7", &camera));
  EXPECT_EQ(camera.mac, "00:11:22:33:44:55");
  EXPECT_EQ(camera.serial, "SN9");
  EXPECT_EQ(camera.model, "IPC");

  auto three = Frames(AnswerText("00:11:22:33:44:AA", 3000));
  ASSERT_EQ(three.size(), 3u);
  // Incomplete answers return null while the pieces are held.
  EXPECT_EQ(c.Take(three[2], kCamera), nullptr);
  EXPECT_EQ(c.Take(three[0], kCamera), nullptr);
  EXPECT_EQ(c.Take(three[0], kCamera), nullptr);  // a repeat changes nothing
  ASSERT_TRUE(CameraFromAnswer(c.Take(three[1], kCamera), "192.0.2.7", &camera));
  // NormaliseMac lowercases the MAC taken from the answer.
  EXPECT_EQ(camera.mac, "00:11:22:33:44:aa");
}

// Each case gets a fresh collector, so exactly one drop is counted for it.
TEST(AnswerCollectorTest, DropsWhatIsNotAnAnswerToUs) {
  const auto good = Frames(AnswerText("00:11:22:33:44:55"))[0];
  // The header's payload length now runs past the end of the datagram.
  auto truncated = good;
  truncated.resize(good.size() - 20);
  // A first fragment rewritten to announce 10 MiB, with a fragment count to match, so only the
  // kMaxAnswer limit rejects it.
  auto oversized = Frames(AnswerText("00:11:22:33:44:55", 3000))[0];
  ModuleFragExt ext{};
  std::memcpy(&ext, oversized.data() + 16, sizeof ext);
  ext.nTotalLen = 10 * 1024 * 1024;
  ext.uFragNum = static_cast<std::uint16_t>((ext.nTotalLen + 1371) / 1372);
  std::memcpy(oversized.data() + 16, &ext, sizeof ext);
  // Framed correctly but fails to parse, which Take also counts as a drop.
  const std::string notJson = "this is not json";
  const struct {
    const char *name;
    std::vector<std::uint8_t> datagram;
    sockaddr_in from;
  } cases[] = {
      {"other request id", Frames(AnswerText("00:11:22:33:44:55"), 7)[0], kCamera},
      {"a request, not an answer", Frames(AnswerText("00:11:22:33:44:55"), kId, false)[0], kCamera},
      {"from another port", good, Address("192.0.2.7", 53)},
      {"truncated", truncated, kCamera},
      {"oversized", oversized, kCamera},
      {"not json", Frames(notJson)[0], kCamera},
      {"three bytes", {0x79, 0x65, 0x6C}, kCamera},
  };
  for (const auto &c : cases) {
    AnswerCollector collector(kId);
    EXPECT_EQ(collector.Take(c.datagram, c.from), nullptr) << c.name;
    EXPECT_EQ(collector.Dropped(), 1) << c.name;
  }
}

// Each parses, but CameraFromAnswer refuses it: a nonzero code, an unreadable MAC, no MAC at all,
// or an array, which ParseText throws away since it is not an object.
TEST(AnswerCollectorTest, AnswersThatAreNotACamerasAreNotListed) {
  const char *texts[] = {
      "{\"Header\":{\"Code\":-1}}",
      "{\"Header\":{\"Code\":0},\"Data\":{\"Mac\":\"not a mac\"}}",
      "{\"Header\":{\"Code\":0},\"Data\":{\"Ipv4\":\"10.0.0.1\"}}",
      "[1,2,3]",
  };
  for (const char *text : texts) {
    AnswerCollector c(kId);
    Camera camera;
    EXPECT_FALSE(CameraFromAnswer(c.Take(Frames(text)[0], kCamera), "x", &camera)) << text;
  }
}

// Clean turns the escape byte, which is below 0x20, into '?'.
TEST(AnswerCollectorTest, ControlCharactersDoNotReachTheTable) {
  AnswerCollector c(kId);
  const std::string text =
      "{\"Header\":{\"Code\":0},\"Data\":{\"Mac\":\"00:11:22:33:44:55\",\"SerialNumber\":"
      "\"A\\u001b[2JB\"}}";
  Camera camera;
  ASSERT_TRUE(CameraFromAnswer(c.Take(Frames(text)[0], kCamera), "x", &camera));
  EXPECT_EQ(camera.serial.find('\033'), std::string::npos) << camera.serial;
}

// With 1500 ms, requests go at 0 and 500 ms, since 500 + 500 fits; the one at 1500 does not,
// because its answers would arrive after the time is up.
TEST(DiscoverTest, UnicastRequestGetsAFragmentedAnswer) {
  ScratchDir dir;
  ServiceCamera camera(dir.path());
  // The answer needs several datagrams.
  camera.coreVersion = R"({"SerialNumber":"SN0001","Version":"V2.1.0","Status":"Activated",)"
                       R"("Copyright":")" +
                       std::string(4000, 'c') + "\"}";
  ASSERT_TRUE(camera.Start(true));
  DiscoverOptions o;
  o.unicast = "127.0.0.1";
  o.servicePort = camera.Port();
  o.timeoutMs = 1500;
  std::vector<Camera> cameras;
  std::string error;
  ASSERT_EQ(Discover(o, &cameras, &error), 0) << error;
  // The address is read from the answer's Ipv4 or, failing that, from the sender, and both are
  // loopback here.
  ASSERT_EQ(cameras.size(), 1u);  // two requests, one camera: listed once
  EXPECT_EQ(cameras[0].mac, ServiceCamera::kMac);
  EXPECT_EQ(cameras[0].serial, "SN0001");
  EXPECT_EQ(cameras[0].version, "V2.1.0");
  EXPECT_EQ(cameras[0].address, "127.0.0.1");
}

// A camera on loopback that hears every request but answers only those numbered in
// `answered` (from 1), each answer sent `copies` times: lost requests and repeated
// answers without a real network.
class LossyCamera {
 public:
  // Binds loopback with a port chosen by the system and reads it back, so every test case gets its
  // own camera.
  LossyCamera(std::set<int> answered, int copies)
      : answered_(std::move(answered)),
        copies_(copies),
        sock_(UdpSocket("127.0.0.1", std::chrono::milliseconds(100))) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyCamera() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  void Run() {
    std::uint8_t buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got =
          recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &n);
      if (got < static_cast<ssize_t>(sizeof(ModuleHead))) continue;
      ModuleHead head{};
      std::memcpy(&head, buf, sizeof head);
      // Every request heard is counted, from 1, before the check, so a request left unanswered
      // still counts.
      if (answered_.count(++requests_) == 0) continue;
      // Answers echo the request's id, or Discover's collector would drop them; extra copies test
      // that the MAC is listed once.
      for (int c = 0; c < copies_; ++c)
        for (const auto &d : Frames(AnswerText("00:11:22:33:44:55"), head.uRequestId))
          sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
  }

  std::set<int> answered_;
  int copies_;
  int sock_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// With 2000 ms all three scheduled requests fit, since 1500 + 500 ≤ 2000; with 1000 ms only the
// first two do, so a camera that answers only the third is never found.
TEST(DiscoverTest, RepeatedRequestsMakeGoodLossesAndEachCameraIsListedOnce) {
  struct Case {
    const char *what;
    std::set<int> answered;
    int copies, timeoutMs;
    std::size_t found;
    int requests;
  } cases[] = {
      {"the first two requests lost, the third finds it", {3}, 1, 2000, 1, 3},
      {"every request answered twice", {1, 2, 3}, 2, 2000, 1, 3},
      {"a short time leaves no room for a third request", {3}, 1, 1000, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LossyCamera camera(c.answered, c.copies);
    DiscoverOptions o;
    o.unicast = "127.0.0.1";
    o.servicePort = camera.Port();
    o.timeoutMs = c.timeoutMs;
    std::vector<Camera> cameras;
    std::string error;
    ASSERT_EQ(Discover(o, &cameras, &error), 0) << error;
    ASSERT_EQ(cameras.size(), c.found);
    if (c.found > 0) {
      EXPECT_EQ(cameras[0].mac, "00:11:22:33:44:55");
    }
    // Polled because the camera thread may count the last request after Discover has returned.
    EXPECT_TRUE(WaitUntil([&] { return camera.Requests() == c.requests; }, std::chrono::seconds(5)))
        << camera.Requests();
  }
}

// Only exactly 17 characters of colon-separated hex pairs are accepted, and they come back
// lowercased.
TEST(MacTest, Normalises) {
  EXPECT_EQ(NormaliseMac("00:1A:2b:3C:4d:5E"), "00:1a:2b:3c:4d:5e");
  for (const char *bad : {"", "00:1a:2b:3c:4d", "00-1a-2b-3c-4d-5e",
                          "00:1a:2b:3c:4d:5e:", "0g:1a:2b:3c:4d:5e", " 0:1a:2b:3c:4d:5e"})
    EXPECT_EQ(NormaliseMac(bad), "") << bad;
}

// Rendered at a width of 100 columns; 75 seconds shows as 1:15.
TEST(ProgressTest, RendersPhaseInWordsPercentBytesAndTimeLeft) {
  ProgressLine l;
  l.camera = "10.0.0.5";
  l.phase = Phase::kDownloading;
  l.percent = 25;
  l.bytesSent = 1024 * 1024;
  l.bytesTotal = 4 * 1024 * 1024;
  l.secondsLeft = 75;
  const std::string text = ProgressView::Render(l, 100);
  for (const char *part : {"10.0.0.5", "downloading", " 25%", "1.0/4.0 MiB", "1:15 left"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

TEST(BurnTest, FactoryPasswordTakesThreeNonceDigits) {
  // Positions 2, 4 and 6 of the base take the nonce's characters 7, 11 and 19.
  EXPECT_EQ(FactoryPassword("ABCDEFGH", "0123456789abcdefghij"), "AB7DbFjH");
  // A base too short for the three positions comes back unchanged.
  EXPECT_EQ(FactoryPassword("short", "0123456789abcdefghij"), "short");
}

}  // namespace
}  // namespace updatectl
