// Discovery, network and MAC changes, the factory endpoint and bad requests against
// the real service on three devices, from the client side of one bridge.
#include <gtest/gtest.h>

#include <set>

#include "testenv/suites/update_system/system_util.h"

namespace update_system_test {
namespace {

constexpr int kDevices = 3;

class Discovery : public SandboxSuite<kDevices> {
 protected:
  // Maps an answer's source address back to its 1-based device number by scanning devices 1 to
  // kDevices; it returns 0 when no device has that address, which the broadcast test treats as an
  // answer from an unknown sender.
  static int DeviceOf(const std::string &addr) {
    for (int i = 1; i <= kDevices; ++i) {
      if (Sandbox::DevAddr(i) == addr) return i;
    }
    return 0;
  }
  // Prints "ZC" and the number zero-padded to ten digits, so 2 gives "ZC0000000002": twelve
  // characters plus the terminator, which fits the 16-byte buffer.
  static std::string Serial(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "ZC%010d", i);
    return text;
  }
  // The discovery answer of a device that the core module has told everything.
  static void ExpectFullAnswer(const Doc &d, int i) {
    // Each field is checked separately with EXPECT, so one wrong value still lets the rest be
    // reported; the clock field is left to ExpectDateTime.
    EXPECT_EQ(0, d.Int("Header/Code"));
    EXPECT_EQ("Broadcast", d.Str("Header/SendType"));
    EXPECT_EQ("Activated", d.Str("Data/Status"));
    EXPECT_EQ(Serial(i), d.Str("Data/SerialNumber"));
    EXPECT_EQ(Sandbox::DevAddr(i), d.Str("Data/Ipv4"));
    EXPECT_EQ("255.255.255.0", d.Str("Data/Netmask"));
    EXPECT_EQ("10.231.0.1", d.Str("Data/Gateway"));
    EXPECT_EQ(Sandbox::DevMac(i), d.Str("Data/Mac"));
    EXPECT_EQ(10008, d.Int("Data/UpdatePort"));
    EXPECT_EQ(3, d.Int("Data/TranMask"));
    EXPECT_EQ(80, d.Int("Data/HttpPort"));
    EXPECT_EQ(443, d.Int("Data/HttpsPort"));
    EXPECT_EQ(8000, d.Int("Data/OnvifPort"));
    EXPECT_EQ(1, d.Int("Data/RtspEnable"));
    EXPECT_EQ(554, d.Int("Data/RtspPort"));
    EXPECT_EQ(8080, d.Int("Data/RtspHttpPort"));
    EXPECT_EQ("Camera-01", d.Str("Data/DeviceName"));
    EXPECT_EQ("IPC-Z1", d.Str("Data/ProductName"));
    EXPECT_EQ("IMX335", d.Str("Data/SensorModel"));
    EXPECT_EQ(1, d.Int("Data/IsOfIr"));
    EXPECT_EQ("2.8-12mm", d.Str("Data/szLensType"));
    EXPECT_EQ("V5.2.1 build 261216", d.Str("Data/Version"));
    EXPECT_EQ(4321, d.Int("Data/SvnNumber"));
    EXPECT_EQ("2026-12-01", d.Str("Data/ProductDate"));
    ExpectDateTime(d);
  }
  // Checks that the answer's clock is a 14-character run of digits and that its first six
  // characters equal the first six of the host's "date +%Y%m%d", which is the host's year and
  // month.
  static void ExpectDateTime(const Doc &d) {
    const std::string when = d.Str("Data/DateTime");
    // An ASSERT here returns from this helper only, which keeps the substr below from running on a
    // string of the wrong length.
    ASSERT_EQ(14u, when.size()) << when;
    EXPECT_EQ(std::string::npos, when.find_first_not_of("0123456789")) << when;
    // The device shares the host's clock.
    const std::string today = Shell("date +%Y%m%d");
    EXPECT_EQ(today.substr(0, 6), when.substr(0, 6)) << when;
  }
  // Discovery over framed TCP to device i.
  static Doc Discover(int i) { return Framed(*box_, i, Request("Get", "/Update/Discovery")); }
};

// A framed discovery with request id 0x1234 is broadcast once, and exactly one answer per device
// is expected within the wait given to Collect.
TEST_F(Discovery, FramedBroadcastFindsEveryDevice) {
  ClientUdp client(*box_);
  ASSERT_TRUE(
      client.SendTo("255.255.255.255", FrameDatagram(Request("Get", "/Update/Discovery"), 0x1234)));
  const std::vector<Datagram> answers = client.Collect(kDevices, 15000);
  ASSERT_EQ(static_cast<size_t>(kDevices), answers.size());
  // The set catches duplicates: three answers from one device would pass the count check above but
  // leave fewer than kDevices entries here.
  std::set<int> seen;
  for (const Datagram &a : answers) {
    const int i = DeviceOf(a.from);
    ASSERT_NE(0, i) << a.from;
    seen.insert(i);
    EXPECT_EQ("255.255.255.255", a.to);
    // The answer comes from the service port and is itself broadcast, not sent back to the client
    // alone.
    EXPECT_EQ(kPort, a.fromPort);
    ModuleHead head{};
    const Doc d = Unframe(a.bytes, &head);
    ASSERT_TRUE(d.ok()) << a.bytes;
    // Only the reply bit of uSeqFlag is tested; other bits in the flag are ignored.
    EXPECT_EQ(MODULE_REPLY_FLAG, head.uSeqFlag & MODULE_REPLY_FLAG);
    // The request id from the datagram frame must be echoed unchanged in the reply head.
    EXPECT_EQ(0x1234, head.uRequestId);
    SCOPED_TRACE("device " + std::to_string(i));
    ExpectFullAnswer(d, i);
  }
  EXPECT_EQ(static_cast<size_t>(kDevices), seen.size());
  // Building the full answer must have made each device ask its core module for these four
  // resources. The match is on the exact request text, so key order and spacing matter.
  for (int i = 1; i <= kDevices; ++i) {
    const std::string record = box_->CoreRecord(i);
    for (const char *uri :
         {"/Core/Version", "/Webserver/Port", "/Onvif/Port", "/MediaServer/Rtsp/Attribute"}) {
      EXPECT_NE(std::string::npos,
                record.find(R"({"Header":{"Uri":")" + std::string(uri) + R"(","Method":"Get"}})"))
          << uri;
    }
  }
}

// The same broadcast as plain HTTP text is answered as an HTTP 200 whose body holds the fields at
// top level, without the Header/Data wrapping of framed answers.
TEST_F(Discovery, HttpBroadcastIsAnsweredInHttp) {
  ClientUdp client(*box_);
  ASSERT_TRUE(client.SendTo("255.255.255.255", "GET /Update/Discovery HTTP/1.1\r\n\r\n"));
  const std::vector<Datagram> answers = client.Collect(kDevices, 15000);
  ASSERT_EQ(static_cast<size_t>(kDevices), answers.size());
  for (const Datagram &a : answers) {
    const int i = DeviceOf(a.from);
    EXPECT_EQ("255.255.255.255", a.to);
    const HttpAnswer http = ParseHttp(a.bytes);
    EXPECT_EQ(200, http.status) << a.bytes;
    const Doc body = http.Body();
    EXPECT_EQ(Serial(i), body.Str("SerialNumber")) << http.body;
    EXPECT_EQ(Sandbox::DevMac(i), body.Str("Mac")) << http.body;
  }
}

// Upper-case method and mixed-case URI still reach the discovery resource, so matching ignores
// letter case; the HTTP request to the same device must agree on serial and address.
TEST_F(Discovery, TcpInBothFramingsAndAnyLetterCase) {
  const Doc framed = Framed(*box_, 2, Request("GET", "/update/DISCOVERY"));
  SCOPED_TRACE(framed.Text());
  ExpectFullAnswer(framed, 2);
  const HttpAnswer http = Http(*box_, 2, "GET", "/Update/Discovery");
  EXPECT_EQ(200, http.status) << http.head;
  EXPECT_EQ(Serial(2), http.Body().Str("SerialNumber")) << http.body;
  EXPECT_EQ(Sandbox::DevAddr(2), http.Body().Str("Ipv4")) << http.body;
}

// The resource list must start with Discovery, carry Updating at index 4 and ModifyMac at index 5,
// and have no seventh entry.
TEST_F(Discovery, ResourceListTransModeAndRefusals) {
  const Doc list = Framed(*box_, 1, Request("Get", "/Update/"));
  EXPECT_EQ(0, list.Int("Header/Code"));
  EXPECT_EQ("/Update/Discovery", list.StrAt("Data/ResList", 0, "Uri")) << list.Text();
  EXPECT_EQ("Updating", list.StrAt("Data/ResList", 4, "Label"));
  EXPECT_EQ("ModifyMac", list.StrAt("Data/ResList", 5, "Label"));
  EXPECT_EQ("<absent>", list.StrAt("Data/ResList", 6, "Uri"));
  const Doc mask = Framed(*box_, 1, Request("Get", "/Update/TransMode"));
  EXPECT_EQ(138, mask.Int("Data/TransModeMask"));
  // A known resource under the wrong method and an unknown resource both get the same bare
  // refusal, compared as exact text.
  EXPECT_EQ(R"({"Header":{"Code":-1}})",
            Framed(*box_, 1, Request("Post", "/Update/Discovery")).Text());
  EXPECT_EQ(R"({"Header":{"Code":-1}})",
            Framed(*box_, 1, Request("Get", "/Update/Nothing")).Text());
  // The factory resource needs a TCP connection: over UDP it is an unknown resource,
  // answered to the sender alone.
  ClientUdp client(*box_);
  // The factory resource is sent over UDP to device 1 alone, with request id 7.
  ASSERT_TRUE(client.SendTo(Sandbox::DevAddr(1), FrameDatagram(Request("Put", kBurnUri), 7)));
  Datagram d;
  ASSERT_TRUE(client.Receive(&d, 15000));
  // Unlike discovery answers, this refusal is sent to the client's own address rather than
  // broadcast.
  EXPECT_EQ(Sandbox::ClientAddr(), d.to);
  ModuleHead head{};
  EXPECT_EQ(R"({"Header":{"Code":-1}})", Unframe(d.bytes, &head).Text());
}

// The core module of device 3 is stopped and the service restarted, so the service comes up with
// no core data to report.
TEST_F(Discovery, WithoutTheCoreModuleAndAfterItReturns) {
  ASSERT_TRUE(box_->Core(3, "stop"));
  ASSERT_TRUE(box_->Service(3, "kill"));
  ASSERT_TRUE(box_->Service(3, "start"));
  // Without the core module, the answer still carries the address, MAC and clock, but not the
  // status "Activated", the serial or any of the fields listed below.
  const Doc bare = Discover(3);
  SCOPED_TRACE(bare.Text());
  EXPECT_EQ(0, bare.Int("Header/Code"));
  EXPECT_EQ("Unactivated", bare.Str("Data/Status"));
  EXPECT_FALSE(bare.Has("Data/SerialNumber"));  // no security chip either
  EXPECT_EQ(Sandbox::DevAddr(3), bare.Str("Data/Ipv4"));
  EXPECT_EQ(Sandbox::DevMac(3), bare.Str("Data/Mac"));
  for (const char *member : {"Data/HttpPort", "Data/HttpsPort", "Data/OnvifPort", "Data/RtspEnable",
                             "Data/RtspPort", "Data/RtspHttpPort", "Data/ProductName",
                             "Data/DeviceName", "Data/Version", "Data/SvnNumber"}) {
    EXPECT_FALSE(bare.Has(member)) << member;
  }
  ExpectDateTime(bare);

  // Back with a web-server answer lacking the HTTPS port (code 200 counts as success)
  // and an ONVIF answer with code 1 (no success): both slots stay unreported.
  ASSERT_TRUE(box_->CoreScript(
      3, R"({"/Webserver/Port":{"Reply":{"Header":{"Code":200},"Data":{"HttpPort":8081}}},
            "/Onvif/Port":{"Reply":{"Header":{"Code":1},"Data":{"OnvifPort":9}}}})"));
  // After the core module starts again, discovery is polled for up to 60 seconds because the
  // fuller answer appears only once the service has had the scripted replies.
  ASSERT_TRUE(box_->Core(3, "start"));
  Doc back;
  EXPECT_TRUE(WaitUntil(
      [&] {
        back = Discover(3);
        return back.Str("Data/Status") == "Activated" && back.Int("Data/HttpPort") == 8081;
      },
      std::chrono::seconds(60)))
      << back.Text();
  // Resources not named in the script still give their usual values, as the RTSP port and product
  // name show.
  EXPECT_EQ(Serial(3), back.Str("Data/SerialNumber"));
  EXPECT_FALSE(back.Has("Data/HttpsPort"));
  EXPECT_FALSE(back.Has("Data/OnvifPort"));
  EXPECT_EQ(554, back.Int("Data/RtspPort"));
  EXPECT_EQ("IPC-Z1", back.Str("Data/ProductName"));
  // The empty script clears the scripted replies for later tests.
  ASSERT_TRUE(box_->CoreScript(3, "{}"));
}

// A network reconfiguration sent to device 2 over UDP; its answer is a broadcast, so
// it arrives whatever address the device has afterwards.
Doc NetConfig(const Sandbox &box, const std::string &to, const std::string &data,
              const std::string &headers = "") {
  // Sends the request with request id 3 and waits up to 30000 for one datagram; without one it
  // returns a default Doc, so the caller's field checks fail instead of reading a stale answer.
  ClientUdp client(box);
  EXPECT_TRUE(
      client.SendTo(to, FrameDatagram(Request("Put", "/Update/NetConfig", data, headers), 3)));
  Datagram d;
  if (!client.Receive(&d, 30000)) return Doc();
  ModuleHead head{};
  return Unframe(d.bytes, &head);
}

TEST_F(Discovery, NetConfigChangesTheRunningInterfaceOfTheRightDeviceOnly) {
  std::string mac = Sandbox::DevMac(2);
  // The MAC is sent in upper case, so the device must compare it without regard to letter case.
  for (auto &c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Doc changed =
      NetConfig(*box_, Sandbox::DevAddr(2),
                R"({"Mac":")" + mac +
                    R"(","Ipv4":"10.231.0.52","Netmask":"255.255.255.0","Gateway":"10.231.0.2"})");
  SCOPED_TRACE(changed.Text());
  EXPECT_EQ(0, changed.Int("Header/Code"));
  EXPECT_EQ("Broadcast", changed.Str("Header/SendType"));
  // With no security chip the status stays "Unactivated" even though the change succeeds.
  EXPECT_EQ("Unactivated", changed.Str("Data/Status"));  // no security chip
  EXPECT_EQ("10.231.0.52", changed.Str("Data/Ipv4"));
  EXPECT_EQ("10.231.0.2", changed.Str("Data/Gateway"));
  // The change is checked inside the device itself: the address on eth0 and the default route.
  EXPECT_NE(std::string::npos, box_->Dev(2, "ip -o -4 addr show eth0").find("inet 10.231.0.52/24"));
  // The exact route text, including the trailing space before the newline, is what "ip route"
  // prints.
  EXPECT_EQ("default via 10.231.0.2 dev eth0 \n", box_->Dev(2, "ip route show default"));

  // Another device's MAC: nothing changes, the refusal goes to the sender alone.
  const Doc foreign = NetConfig(
      *box_, "10.231.0.52",
      R"({"Mac":"02:5a:00:00:00:99","Ipv4":"10.231.0.77","Netmask":"255.255.255.0","Gateway":"10.231.0.9"})");
  // A MAC of no device gets the bare refusal, and the address of device 2 must stay as it was.
  EXPECT_EQ(R"({"Header":{"Code":-1}})", foreign.Text());
  EXPECT_NE(std::string::npos, box_->Dev(2, "ip -o -4 addr show eth0").find("inet 10.231.0.52/24"));

  // Back to where it was.
  const Doc back =
      NetConfig(*box_, "10.231.0.52",
                R"({"Mac":")" + Sandbox::DevMac(2) +
                    R"(","Ipv4":"10.231.0.12","Netmask":"255.255.255.0","Gateway":"10.231.0.1"})");
  EXPECT_EQ("10.231.0.12", back.Str("Data/Ipv4")) << back.Text();
  EXPECT_EQ("default via 10.231.0.1 dev eth0 \n", box_->Dev(2, "ip route show default"));
}

// With the "Permanent" header, the new settings go to the core module as a Put on the eth0
// resource with DHCP off, instead of being applied by the service.
TEST_F(Discovery, PermanentNetConfigGoesThroughTheCoreModule) {
  const std::string data =
      R"({"Mac":")" + Sandbox::DevMac(2) +
      R"(","Ipv4":"10.231.0.62","Netmask":"255.255.255.0","Gateway":"10.231.0.3"})";
  const Doc stored = NetConfig(*box_, Sandbox::DevAddr(2), data, R"("Permanent":"1")");
  EXPECT_EQ(0, stored.Int("Header/Code")) << stored.Text();
  EXPECT_NE(
      std::string::npos,
      box_->CoreRecord(2).find(
          R"({"Header":{"Uri":"/Network/NetAttr/Eth/0","Method":"Put"},"Data":{"EthName":"eth0","EnableDhcp":0,"IpAddrV4":"10.231.0.62","IpMaskV4":"255.255.255.0","GatewayV4":"10.231.0.3"}})"))
      << box_->CoreRecord(2);
  // The core module applies stored settings itself; the running interface is as it was.
  EXPECT_NE(std::string::npos, box_->Dev(2, "ip -o -4 addr show eth0").find("inet 10.231.0.12/24"));

  // When the core module refuses, the running interface is changed instead.
  ASSERT_TRUE(box_->CoreScript(2, R"({"/Network/NetAttr/Eth/0":{"Reply":{"Header":{"Code":1}}}})"));
  // With the core module scripted to answer Code 1, the same request changes the running
  // interface, and the answer reports the new address.
  const Doc fallback = NetConfig(*box_, Sandbox::DevAddr(2), data, R"("Permanent":"1")");
  EXPECT_EQ("10.231.0.62", fallback.Str("Data/Ipv4")) << fallback.Text();
  EXPECT_NE(std::string::npos, box_->Dev(2, "ip -o -4 addr show eth0").find("inet 10.231.0.62/24"));
  // The script is cleared before the address is changed back.
  ASSERT_TRUE(box_->CoreScript(2, "{}"));
  const Doc back =
      NetConfig(*box_, "10.231.0.62",
                R"({"Mac":")" + Sandbox::DevMac(2) +
                    R"(","Ipv4":"10.231.0.12","Netmask":"255.255.255.0","Gateway":"10.231.0.1"})");
  EXPECT_EQ("10.231.0.12", back.Str("Data/Ipv4")) << back.Text();
}

// A MAC change is forwarded only when the given serial equals the device's serial exactly.
TEST_F(Discovery, SetMacNeedsTheDevicesSerialNumber) {
  // Counts every occurrence of the ModifyMac resource in the core record of device 2, so a refused
  // request can be shown to have sent nothing.
  const auto modifyMacs = [] {
    const std::string record = box_->CoreRecord(2);
    int n = 0;
    for (auto at = record.find("/Network/Functions/ModifyMac"); at != std::string::npos;
         at = record.find("/Network/Functions/ModifyMac", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(Serial(2), Discover(2).Str("Data/SerialNumber"));
  const int before = modifyMacs();
  // The serial differs from the device's only in letter case and is still refused, so unlike URIs
  // the serial comparison is case-sensitive.
  const Doc wrong = Framed(
      *box_, 2,
      Request("Put", "/Update/SetMac",
              R"({"EthName":"eth0","MacAddr":"02:5a:00:00:00:77","SerialNumber":"zc0000000002"})"));
  EXPECT_EQ(-1, wrong.Int("Header/Code")) << wrong.Text();
  // Even a refusal reports the device's real serial.
  EXPECT_EQ(Serial(2), wrong.Str("Data/SerialNumber"));
  EXPECT_EQ(before, modifyMacs());

  // With the right serial, the change reaches the core module as a single-entry MacInfo list.
  const Doc right =
      Framed(*box_, 2,
             Request("Put", "/Update/SetMac",
                     R"({"EthName":"eth0","MacAddr":"02:5a:00:00:00:77","SerialNumber":")" +
                         Serial(2) + "\"}"));
  EXPECT_EQ(0, right.Int("Header/Code")) << right.Text();
  EXPECT_EQ(Serial(2), right.Str("Data/SerialNumber"));
  EXPECT_NE(
      std::string::npos,
      box_->CoreRecord(2).find(
          R"({"Header":{"Uri":"/Network/Functions/ModifyMac","Method":"Put"},"Data":{"MacInfo":[{"EthName":"eth0","MacAddr":"02:5a:00:00:00:77"}]}})"));

  // A core refusal (Code 1) turns the answer into -1.
  ASSERT_TRUE(
      box_->CoreScript(2, R"({"/Network/Functions/ModifyMac":{"Reply":{"Header":{"Code":1}}}})"));
  EXPECT_EQ(-1,
            Framed(*box_, 2,
                   Request("Put", "/Update/SetMac",
                           R"({"EthName":"eth0","MacAddr":"02:5a:00:00:00:78","SerialNumber":")" +
                               Serial(2) + "\"}"))
                .Int("Header/Code"));
  ASSERT_TRUE(box_->CoreScript(2, "{}"));
}

// The factory resource uses Digest-style challenges: each challenge brings a fresh 20-character
// nonce and an 8-character opaque.
TEST_F(Discovery, FactoryEndpointChallengesAndAcceptsTheDigest) {
  // The first attempt after start-up is challenged, whatever it carries.
  const Doc first =
      Framed(*box_, 1, BurnRequest("Admin", "whatever", std::string(20, '0'), "00000000"));
  EXPECT_EQ(401, first.Int("Header/Code")) << first.Text();
  // Lower-case method and URI still reach the factory resource.
  const Doc challenge = Framed(*box_, 1, Request("put", "/update/crypto/burn"));
  SCOPED_TRACE(challenge.Text());
  EXPECT_EQ(401, challenge.Int("Header/Code"));
  EXPECT_EQ("Unauthorized", challenge.Str("Header/Describe"));
  EXPECT_EQ(2, challenge.Int("Header/Auth/Method"));
  EXPECT_EQ(kBurnRealm, challenge.Str("Header/Auth/Digest/Realm"));
  const std::string nonce = challenge.Str("Header/Auth/Digest/Nonce");
  const std::string opaque = challenge.Str("Header/Auth/Digest/Opaque");
  EXPECT_EQ(20u, nonce.size());
  EXPECT_EQ(8u, opaque.size());
  // The nonce from the first refused attempt differs from this one, so every challenge issues a
  // new nonce.
  EXPECT_NE(first.Str("Header/Auth/Digest/Nonce"), nonce);
  // Other methods and resources under it get the empty reply, not a challenge.
  EXPECT_EQ(R"({"Header":{"Code":0}})", Framed(*box_, 1, Request("Get", kBurnUri)).Text());
  // Over HTTP the challenge is a 401 with the Digest parameters.
  const HttpAnswer http = Http(*box_, 1, "PUT", kBurnUri);
  // Over HTTP the challenge is a status 401, and its realm appears in the response head.
  EXPECT_EQ(401, http.status) << http.head;
  EXPECT_NE(std::string::npos, http.head.find("Burn@Update.x")) << http.head;

  // GTEST_SKIP ends the test here; only the challenge checks above run.
  if (BurnPasswordBase().empty()) {
    GTEST_SKIP() << "the service's factory password base is not known to this build";
  }
  // The HTTP challenge above made a new nonce: take a fresh one.
  const Doc fresh = Framed(*box_, 1, Request("Put", kBurnUri));
  const std::string n = fresh.Str("Header/Auth/Digest/Nonce");
  const std::string o = fresh.Str("Header/Auth/Digest/Opaque");
  // The password is derived from the base and the nonce, so it is only valid with this nonce.
  const std::string password = FactoryPassword(BurnPasswordBase(), n);
  // Two rounds with the same nonce both succeed, so a success does not use up the nonce.
  for (int round = 0; round < 2; ++round) {
    const Doc ok = Framed(*box_, 1, BurnRequest("Admin", password, n, o));
    EXPECT_EQ(200, ok.Int("Header/Code")) << ok.Text();
    EXPECT_EQ("Burn OK", ok.Str("Header/Describe"));
  }
  // The user name differs only in letter case and is challenged again with a new nonce.
  const Doc admin = Framed(*box_, 1, BurnRequest("admin", password, n, o));
  EXPECT_EQ(401, admin.Int("Header/Code")) << admin.Text();
  EXPECT_NE(n, admin.Str("Header/Auth/Digest/Nonce"));
  // The password is never logged.
  EXPECT_EQ(std::string::npos, box_->Syslog(1).find(password));
}

TEST_F(Discovery, BadRequestsDoNotHurtTheService) {
  // The pid is taken first, so the end of the test can show the service was never restarted.
  const std::string pid = box_->ServicePid(1);
  // No job has run on this device: a job URI of any length the port accepts reads the
  // empty record, and an unknown one gets the refusal.
  const Doc job = Framed(*box_, 1, Request("Get", "/Update/Updating/" + std::string(7000, '7')));
  // A 7000-character job URI is still accepted and reads the empty job record.
  EXPECT_EQ(0, job.Int("Header/Code")) << job.Text();
  EXPECT_EQ(0, job.Int("Data/Partial")) << job.Text();
  EXPECT_EQ(R"({"Header":{"Code":-1}})",
            Framed(*box_, 1, Request("Get", "/" + std::string(7000, 'x'))).Text());
  // A request of 10,000 characters is past what the port accepts: the connection ends
  // without an answer and the service goes on.
  EXPECT_EQ("<none>", Framed(*box_, 1, Request("Get", "/" + std::string(10000, 'x'))).Text());
  // Over HTTP the reader refuses such a request line; whatever it answers, if
  // anything, is no success.
  const HttpAnswer http = Http(*box_, 1, "GET", "/" + std::string(10000, 'x'));
  // Only success is ruled out, since the reader may drop the line or answer with an error.
  EXPECT_NE(200, http.status);
  // Datagrams that are neither framed nor HTTP get no answer.
  ClientUdp client(*box_);
  ASSERT_TRUE(client.SendTo(Sandbox::DevAddr(1), "abc"));
  ASSERT_TRUE(client.SendTo(Sandbox::DevAddr(1), "no method here\n"));
  Datagram d;
  // Neither datagram may bring an answer within the shorter 2000 wait; any bytes that do arrive
  // are printed.
  EXPECT_FALSE(client.Receive(&d, 2000)) << d.bytes;
  // A framed head announcing nothing closes the connection without a reply.
  const int fd = Connect(*box_, 1, 20);
  ASSERT_GE(fd, 0);
  ModuleHead head{};
  // The value-initialized head is all zeros except the magic, so it announces no content at all.
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  ASSERT_TRUE(SendAll(fd, std::string(reinterpret_cast<const char *>(&head), sizeof head)));
  // An empty read to the end means the service closed the connection without sending anything.
  EXPECT_EQ("", ReadToEnd(fd));
  close(fd);
  // Still the same process, still answering.
  EXPECT_EQ(pid, box_->ServicePid(1));
  // "kill -0" succeeds only while the process exists, which checks on the device that the pid is
  // still alive.
  EXPECT_EQ("alive\n", box_->Dev(1, "kill -0 " + pid + " && echo alive"));
  EXPECT_EQ(0, Discover(1).Int("Header/Code"));
}

}  // namespace
}  // namespace update_system_test
