// The exchanges with the core module, against a stand-in on a loopback port.
#include "update/test_util.h"

namespace update_test {
namespace {

class CoreModuleTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    UseCore(core_);
  }
  coremodule::InProcess core_;
};

constexpr char kVersion[] = R"({"Header":{"Code":0},"Data":{
  "DeviceName":"cam-1","SerialNumber":"SN1","ProductName":"P1","Version":"V1","Status":"Unactivated",
  "LensType":"L1","SvnNumber":11,"IsOfDome":1,"IrisSupport":"yes"}})";

// Each case sets the core's reply, then moves the clock ten seconds so this LoadVersion queries
// again. The rejected replies are Code 1, a Header with no Code, and a Data that is not an object;
// only Code 200 is taken. LoadVersion returns 0 in all four cases, so the result shows only in
// DeviceName and bVersionLoaded.
TEST_F(CoreModuleTest, VersionRepliesWithCode0Or200AreTakenOthersIgnored) {
  const struct {
    const char *szReply;
    bool taken;
  } cases[] = {
      {R"({"Header":{"Code":1},"Data":{"DeviceName":"x"}})", false},
      {R"({"Header":{},"Data":{"DeviceName":"x"}})", false},
      {R"({"Header":{"Code":0},"Data":"DeviceName"})", false},
      {R"({"Header":{"Code":200},"Data":{"DeviceName":"x"}})", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szReply);
    core_.Reply("/Core/Version", c.szReply);
    // Without this step the ten-second cadence would skip the query, and the checks would see the
    // previous case's state.
    Clock() += 10;
    EXPECT_EQ(LoadVersion(), 0);
    EXPECT_EQ(g_tVersionInfo.DeviceName != nullptr, c.taken);
    EXPECT_EQ(bVersionLoaded, c.taken ? 1 : 0);
  }
  // Only the first request is checked: a Get whose body is just a Header with the Uri and Method.
  JsonPtr sent = Parse(core_.Requests().at(0));
  EXPECT_EQ(Text(sent.get()), R"({"Header":{"Uri":"/Core/Version","Method":"Get"}})");
}

// The second reply changes DeviceName, which is taken. ProductName, Version, Status and LensType
// differ too, but they keep their first values. SerialNumber is missing from the reply and keeps
// "SN1".
TEST_F(CoreModuleTest, SetOnceFieldsKeepTheFirstValue) {
  core_.Reply("/Core/Version", kVersion);
  LoadVersion();
  EXPECT_STREQ(g_tVersionInfo.ProductName, "P1");
  EXPECT_STREQ(g_tVersionInfo.LensType, "L1");
  EXPECT_EQ(g_tVersionInfo.SvnNumber, 11);
  EXPECT_EQ(g_tVersionInfo.IsOfDome, 1);
  // The reply gives IrisSupport as the text "yes", so the numeric slot stays 0.
  EXPECT_EQ(g_tVersionInfo.IrisSupport, 0);  // not a number
  EXPECT_EQ(bVersionLoaded, 1);

  core_.Reply("/Core/Version", R"({"Header":{"Code":0},"Data":{
    "DeviceName":"cam-2","ProductName":"P2","Version":"V2","Status":"Activated","LensType":"L2",
    "Brand":""}})");
  Clock() += 10;
  LoadVersion();
  EXPECT_STREQ(g_tVersionInfo.DeviceName, "cam-2");
  EXPECT_STREQ(g_tVersionInfo.SerialNumber, "SN1");  // not in the reply: kept
  EXPECT_STREQ(g_tVersionInfo.ProductName, "P1");
  EXPECT_STREQ(g_tVersionInfo.Version, "V1");
  EXPECT_STREQ(g_tVersionInfo.Status, "Unactivated");
  EXPECT_STREQ(g_tVersionInfo.LensType, "L1");
  EXPECT_STREQ(g_tVersionInfo.Brand, "");  // an empty text is a value
  // Numbers missing from the second reply read back as 0, unlike texts, which keep their old
  // value.
  EXPECT_EQ(g_tVersionInfo.SvnNumber, 0);
  EXPECT_EQ(g_tVersionInfo.IsOfDome, 0);
}

// Trace: a reply with only LensType and SvnNumber leaves the flag at 0. Adding ProductName raises
// it to 1. The same reply again stores nothing new and drops it back to 0.
TEST_F(CoreModuleTest, LoadedFlagCountsTextsStoredByThisLoad) {
  core_.Reply("/Core/Version", R"({"Header":{"Code":0},"Data":{"LensType":"L","SvnNumber":3}})");
  LoadVersion();
  EXPECT_EQ(bVersionLoaded, 0);
  core_.Reply("/Core/Version", R"({"Header":{"Code":0},"Data":{"ProductName":"P"}})");
  Clock() += 10;
  LoadVersion();
  EXPECT_EQ(bVersionLoaded, 1);
  // Nothing new to store: the flag falls back, so the main loop asks again.
  Clock() += 10;
  LoadVersion();
  EXPECT_EQ(bVersionLoaded, 0);
}

// Each query path keeps its own ten-second timer. Trace: the first loads run, the steps at +5 and
// +9 skip both paths, and at +10 Version queries a second time. WebPort was not called at that
// step, so it keeps its own count.
TEST_F(CoreModuleTest, CadenceOfTenSecondsPerQuery) {
  core_.Reply("/Core/Version", kVersion);
  core_.Reply("/Webserver/Port", R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})");
  LoadVersion();
  LoadWebPort();
  for (int advance : {5, 4}) {
    Clock() += advance;
    LoadVersion();
    LoadWebPort();
  }
  EXPECT_EQ(core_.Count("/Core/Version"), 1);
  EXPECT_EQ(core_.Count("/Webserver/Port"), 1);
  Clock() += 1;
  LoadVersion();
  EXPECT_EQ(core_.Count("/Core/Version"), 2);
  // Failed exchanges count as well.
  core_.Stop();
  Clock() += 10;
  LoadWebPort();
  core_.Start();
  // The port is read again after Start and passed through SetSeams, so later exchanges reach the
  // restarted core.
  seams_.nCorePort = core_.port();
  update_detail::SetSeams(&seams_);
  core_.Reply("/Webserver/Port", R"({"Header":{"Code":0},"Data":{"HttpPort":81}})");
  Clock() += 9;
  LoadWebPort();
  EXPECT_EQ(core_.Count("/Webserver/Port"), 1);
  // The first ten seconds of the monotonic clock never query.
  update_detail::ResetCadences();
  Clock() = 9;
  LoadWebPort();
  EXPECT_EQ(core_.Count("/Webserver/Port"), 1);
  Clock() = 10;
  LoadWebPort();
  EXPECT_EQ(core_.Count("/Webserver/Port"), 2);
  EXPECT_EQ(g_ServicePorts.HttpPort, 81);
}

// Every successful reply overwrites its slots. The second web reply has no HttpsPort, so that slot
// returns to -1. The Onvif reply with Code 1 is ignored and 8899 stays.
TEST_F(CoreModuleTest, PortSlotsFollowEachSuccessfulReply) {
  core_.Reply("/Webserver/Port", R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})");
  core_.Reply("/Onvif/Port", R"({"Header":{"Code":200},"Data":{"OnvifPort":8899}})");
  core_.Reply(
      "/MediaServer/Rtsp/Attribute",
      R"({"Header":{"Code":0},"Data":{"Rtsp":{"Enable":1,"RtspPort":554,"HttpPort":8554}}})");
  LoadWebPort();
  LoadOnvifPort();
  LoadRtspAttr();
  EXPECT_EQ(g_ServicePorts.HttpPort, 80);
  EXPECT_EQ(g_ServicePorts.HttpsPort, 443);
  EXPECT_EQ(g_ServicePorts.OnvifPort, 8899);
  EXPECT_EQ(g_ServicePorts.RtspEnable, 1);
  EXPECT_EQ(g_ServicePorts.RtspPort, 554);
  EXPECT_EQ(g_ServicePorts.RtspHttpPort, 8554);

  core_.Reply("/Webserver/Port", R"({"Header":{"Code":0},"Data":{"HttpPort":8080}})");
  core_.Reply("/Onvif/Port", R"({"Header":{"Code":1},"Data":{}})");
  Clock() += 10;
  LoadWebPort();
  LoadOnvifPort();
  EXPECT_EQ(g_ServicePorts.HttpPort, 8080);
  EXPECT_EQ(g_ServicePorts.HttpsPort, -1);
  EXPECT_EQ(g_ServicePorts.OnvifPort, 8899);
}

// A null interface name or address returns -1 before any request is sent. With no reply set up,
// the exchange fails with -1. With a Code 0 reply it returns 0 and sends the MacInfo array shown.
TEST_F(CoreModuleTest, ModifyMacRequest) {
  EXPECT_EQ(ModifyMac("eth0", nullptr), -1);
  EXPECT_EQ(ModifyMac(nullptr, "00:11:22:33:44:55"), -1);
  EXPECT_TRUE(core_.Requests().empty());

  EXPECT_EQ(ModifyMac("eth0", "00:11:22:33:44:55"), -1);  // 404 from the stand-in
  core_.Reply("/Network/Functions/ModifyMac", R"({"Header":{"Code":0}})");
  EXPECT_EQ(ModifyMac("eth0", "00:11:22:33:44:55"), 0);
  EXPECT_EQ(core_.Requests().back(),
            R"({"Header":{"Uri":"/Network/Functions/ModifyMac","Method":"Put"},)"
            R"("Data":{"MacInfo":[{"EthName":"eth0","MacAddr":"00:11:22:33:44:55"}]}})");
}

// Only the IPv4 address is given, so netmask and gateway are left out of Data. Even all-null
// arguments send a request, which makes the count 2. With the core stopped, the call returns -1.
TEST_F(CoreModuleTest, SetNetAttrSendsOnlyTheValuesGiven) {
  core_.Reply("/Network/NetAttr/Eth/0", R"({"Header":{"Code":200}})");
  EXPECT_EQ(SetNetAttr("10.0.0.5", nullptr, nullptr), 0);
  EXPECT_EQ(core_.Requests().back(),
            R"({"Header":{"Uri":"/Network/NetAttr/Eth/0","Method":"Put"},)"
            R"("Data":{"EthName":"eth0","EnableDhcp":0,"IpAddrV4":"10.0.0.5"}})");
  EXPECT_EQ(SetNetAttr(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(core_.Count("/Network/NetAttr/Eth/0"), 2);
  core_.Stop();
  EXPECT_EQ(SetNetAttr("10.0.0.5", "255.0.0.0", "10.0.0.1"), -1);
}

// With no core running, both loads still return 0 and the globals keep their start values:
// DeviceName null, HttpPort -1, flag 0.
TEST_F(CoreModuleTest, NoCoreModuleChangesNothing) {
  core_.Stop();
  EXPECT_EQ(LoadVersion(), 0);
  EXPECT_EQ(LoadWebPort(), 0);
  EXPECT_EQ(g_tVersionInfo.DeviceName, nullptr);
  EXPECT_EQ(g_ServicePorts.HttpPort, -1);
  EXPECT_EQ(bVersionLoaded, 0);
}

// ---- Watchdog and chip ---------------------------------------------------------------

using DeviceTest = UpdateTest;

// With the device file present and empty, Enable prints no failure and writes nothing. Once the
// file is unlinked, Disable still returns 0, while Enable returns -1 and prints exactly one
// failure line.
TEST_F(DeviceTest, WatchdogOpensTheDeviceAndWritesNothing) {
  WriteFile(watchdog_, "");
  EXPECT_EQ(Watchdog_Disable(), 0);
  {
    StdoutCapture out;
    EXPECT_EQ(Watchdog_Enable(), 0);
    EXPECT_EQ(out.Finish().find("watchdog open failed"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(watchdog_), "");
  ::unlink(watchdog_.c_str());
  StdoutCapture out;
  EXPECT_EQ(Watchdog_Disable(), 0);
  EXPECT_EQ(Watchdog_Enable(), -1);
  EXPECT_EQ(out.Finish(), "watchdog open failed\n");
}

// With no chip present the serial is null. With board bytes AB and 01 it starts with "ab01" in
// lower-case hex, followed by the lot digits. A second call returns the same pointer without
// opening the chip again. After a reset with the lot read failing, the lot digits are all zeros.
TEST_F(DeviceTest, ChipSerialIsBoardTypeAndLotReadOnce) {
  EXPECT_EQ(GetChipSerial(), nullptr);
  Chip().present = true;
  Chip().board[0] = 0xAB;
  Chip().board[1] = 0x01;
  const char *serial = GetChipSerial();
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "ab01a0a1000c69a5a6a7");
  const int opens = Chip().opens;
  EXPECT_EQ(GetChipSerial(), serial);
  EXPECT_EQ(Chip().opens, opens);

  update_detail::ResetChipSerial();
  Chip().lotFails = true;
  EXPECT_STREQ(GetChipSerial(), "ab010000000000000000");
}

}  // namespace
}  // namespace update_test
