// The /Update resources through the dispatcher: which row answers, and what.
#include <regex>

#include "update/test_util.h"

namespace update_test {
namespace {

using DispatcherTest = UpdateTest;

// One row of the table test: a request's URI and method, the Header/Code the answer must carry,
// and a Data member that proves which resource answered.
struct RowCase {
  const char *szUri;
  const char *szMethod;
  int nCode;
  const char *szMember;  // a Data member the answer must carry, or null
};

// Rows are matched with case-insensitive compares, so any spelling of a known URI and method
// reaches the same resource, while a wrong method or a near-miss URI falls through every row to
// the short -1 answer.
TEST_F(DispatcherTest, RowsByUriAndMethodInAnyLetterCase) {
  // "/Update" and "/update/" both reach the resource list through the row's two spellings;
  // "/Updat" fails because whole URIs are compared, not prefixes; "/Update/TransMode" with put
  // fails because that row takes only get.
  const RowCase cases[] = {
      {"/Update", "get", 0, "Data/ResList"},
      {"/update/", "GET", 0, "Data/ResList"},
      {"/UPDATE/TRANSMODE", "Get", 0, "Data/TransModeMask"},
      {"/Update/TransMode", "put", -1, nullptr},
      {"/Update/Discovery", "post", -1, nullptr},
      {"/Update/SetMac", "get", -1, nullptr},
      {"/Update/NetConfig", "post", -1, nullptr},
      {"/Update/Start", "get", -1, nullptr},
      {"/Update/Other", "get", -1, nullptr},
      {"/Updat", "get", -1, nullptr},
      {"/", "get", -1, nullptr},
  };
  // The trace names the failing row, since every row shares one test body.
  for (const RowCase &c : cases) {
    SCOPED_TRACE(std::string(c.szUri) + " " + c.szMethod);
    JsonPtr answer = Call(c.szUri, c.szMethod);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Code(answer.get()), c.nCode);
    if (c.szMember != nullptr) {
      EXPECT_TRUE(Has(answer.get(), c.szMember)) << Text(answer.get());
    } else {
      // The short answer: Header/Code only.
      EXPECT_EQ(Text(answer.get()), "{\"Header\":{\"Code\":" + std::to_string(c.nCode) + "}}");
    }
  }
}

// The resource list comes from its own fixed table, not the routing table, so its six entries and
// their order are checked here apart from routing.
TEST_F(DispatcherTest, ResourceListAndTransModeMask) {
  JsonPtr list = Call("/Update", "Get");
  ASSERT_NE(list, nullptr);
  JsonNode *items = Common_Json_GetItem(list.get(), -1, "Data/ResList");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->nArrayCount, 6);
  const char *uris[] = {"/Update/Discovery", "/Update/NetConfig",     "/Update/TransMode",
                        "/Update/Start",     "/Update/Updating/<Id>", "/Update/SetMac"};
  const char *labels[] = {"Discovery",   "NetConfig", "TransMode",
                          "StartUpdate", "Updating",  "ModifyMac"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Str(items->pArrays[i], "Uri"), uris[i]);
    EXPECT_EQ(Str(items->pArrays[i], "Label"), labels[i]);
    EXPECT_TRUE(Has(items->pArrays[i], "Describe"));
  }
  // 138 is 0x8A, bits 1, 3 and 7 set; the TransMode entry's description names those bits tftpA,
  // ftpA and local file.
  EXPECT_EQ(Text(Call("/Update/TransMode", "GET").get()),
            "{\"Header\":{\"Code\":0},\"Data\":{\"TransModeMask\":138}}");
}

// With no text Uri the dispatcher returns -1 before it looks at any route and leaves no answer; a
// number Uri counts as missing too.
TEST_F(DispatcherTest, RequestWithoutUriIsNotAnswered) {
  int result = 0;
  JsonPtr noUri = Parse("{\"Header\":{\"Method\":\"get\"}}");
  EXPECT_EQ(Call(noUri.get(), nullptr, &result), nullptr);
  EXPECT_EQ(result, -1);
  JsonPtr numberUri = Parse("{\"Header\":{\"Uri\":5,\"Method\":\"get\"}}");
  EXPECT_EQ(Call(numberUri.get(), nullptr, &result), nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(static_Update_CallFunctions(nullptr, nullptr, nullptr, nullptr), -1);
  // Without a reply slot the answer is built and dropped.
  JsonPtr request = Request("/Update", "get");
  // A null reply slot still gives 0: the answer is built and deleted inside the dispatcher.
  EXPECT_EQ(static_Update_CallFunctions(nullptr, request.get(), nullptr, nullptr), 0);
}

// With no core module and no chip, discovery still answers 0 from the network settings alone and
// leaves out every member that only the core module supplies.
TEST_F(DispatcherTest, DiscoveryWithCoreModuleDownAndNoChip) {
  JsonPtr answer = Call("/update/discovery", "GET");
  ASSERT_NE(answer, nullptr);
  JsonNode *a = answer.get();
  EXPECT_EQ(Code(a), 0);
  EXPECT_EQ(Str(a, "Header/SendType"), "Broadcast");
  EXPECT_EQ(Str(a, "Data/Status"), "Unactivated");
  EXPECT_FALSE(Has(a, "Data/SerialNumber"));
  EXPECT_EQ(Str(a, "Data/Ipv4"), "192.168.1.20");
  EXPECT_EQ(Str(a, "Data/Netmask"), "255.255.255.0");
  EXPECT_EQ(Str(a, "Data/Gateway"), "192.168.1.1");
  EXPECT_EQ(Str(a, "Data/Mac"), "00:12:34:ab:cd:ef");
  EXPECT_EQ(Number(a, "Data/UpdatePort"), 10008);
  EXPECT_EQ(Number(a, "Data/TranMask"), 3);
  for (const char *port : {"Data/HttpPort", "Data/HttpsPort", "Data/OnvifPort", "Data/RtspEnable",
                           "Data/RtspPort", "Data/RtspHttpPort"})
    EXPECT_FALSE(Has(a, port)) << port;
  EXPECT_FALSE(Has(a, "Data/DeviceName"));
  EXPECT_FALSE(Has(a, "Data/Version"));
  // DateTime has exactly 14 digits, so its form is checked rather than a value that changes each
  // second.
  EXPECT_TRUE(std::regex_match(Str(a, "Data/DateTime"), std::regex("[0-9]{14}")));
}

// The chip's board bytes start the serial number; the rest of the expected text is fixed by the
// fake chip, so the test compares the whole string.
TEST_F(DispatcherTest, DiscoveryTakesTheChipSerialWhenTheCoreModuleHasNone) {
  Chip().present = true;
  Chip().board[0] = 0x0a;
  Chip().board[1] = 0x1b;
  JsonPtr answer = Call("/Update/Discovery", "get");
  EXPECT_EQ(Str(answer.get(), "Data/SerialNumber"), "0a1ba0a1000c69a5a6a7");
  // A serial number alone does not make the device activated.
  EXPECT_EQ(Str(answer.get(), "Data/Status"), "Unactivated");
}

// When the core module answers, its serial number wins over the chip's, and ports and identity
// from four separate core resources are merged into one discovery answer.
TEST_F(DispatcherTest, DiscoveryWithCoreModuleReportsIdentityAndPorts) {
  coremodule::InProcess core;
  UseCore(core);
  core.Reply("/Core/Version",
             R"({"Header":{"Code":200},"Data":{"DeviceName":"cam","SerialNumber":"SN1",
                 "ProductName":"P","Status":"Activated","LensType":"L","IsOfIr":1,"SvnNumber":7,
                 "Version":"V1.2"}})");
  core.Reply("/Webserver/Port", R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})");
  core.Reply("/Onvif/Port", R"({"Header":{"Code":0},"Data":{"OnvifPort":8000}})");
  core.Reply("/MediaServer/Rtsp/Attribute",
             R"({"Header":{"Code":0},"Data":{"Rtsp":{"Enable":1,"RtspPort":554}}})");
  Chip().present = true;
  JsonPtr answer = Call("/Update/Discovery", "get");
  JsonNode *a = answer.get();
  EXPECT_EQ(Str(a, "Data/SerialNumber"), "SN1");
  EXPECT_EQ(Str(a, "Data/Status"), "Activated");
  EXPECT_EQ(Number(a, "Data/HttpPort"), 80);
  EXPECT_EQ(Number(a, "Data/HttpsPort"), 443);
  EXPECT_EQ(Number(a, "Data/OnvifPort"), 8000);
  EXPECT_EQ(Number(a, "Data/RtspEnable"), 1);
  EXPECT_EQ(Number(a, "Data/RtspPort"), 554);
  // Only Enable and RtspPort are sent back, so RtspHttpPort must stay absent rather than appear as
  // 0.
  EXPECT_FALSE(Has(a, "Data/RtspHttpPort"));
  EXPECT_EQ(Str(a, "Data/DeviceName"), "cam");
  // The lens type comes back under the name szLensType; the plain LensType name must not appear.
  EXPECT_EQ(Str(a, "Data/szLensType"), "L");
  EXPECT_FALSE(Has(a, "Data/LensType"));
  EXPECT_EQ(Number(a, "Data/IsOfIr"), 1);
  EXPECT_EQ(Number(a, "Data/SvnNumber"), 7);
  EXPECT_EQ(Str(a, "Data/Version"), "V1.2");
  EXPECT_FALSE(Has(a, "Data/Brand"));

  // Five seconds later a second discovery asks the core module nothing new.
  Clock() += 5;
  // Five seconds on, the counts still being 1 show that the earlier core answers are reused rather
  // than asked for again.
  Call("/Update/Discovery", "get");
  EXPECT_EQ(core.Count("/Core/Version"), 1);
  EXPECT_EQ(core.Count("/Webserver/Port"), 1);
}

// ---- Update jobs ----------------------------------------------------------------------

int JobId(JsonNode *answer) {
  // A job URI is "/Update/Updating/" and a decimal id; anything else gives -1, which tests use as
  // "no id".
  std::smatch m;
  const std::string uri = Str(answer, "Data/Uri");
  if (!std::regex_match(uri, m, std::regex("/Update/Updating/([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

// A TFTP start (TransMode 2) with every field the job record keeps, reused by the tests that only
// need a start to succeed.
const char kTftpStart[] =
    R"({"TransMode":2,"FilePath":"fw.bin","FileSize":10,"Md5sum":"abc","TftpServer":"10.0.0.2","TftpPort":69})";

// An accepted start answers with the job's URI and a 60-second timeout, and copies each request
// field into the shared job record, with no upgrade handle yet (-1) and phase 0.
TEST_F(DispatcherTest, StartAcceptedFillsTheJobRecord) {
  JsonPtr answer = Call("/update/start", "POST", kTftpStart);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Code(answer.get()), 0);
  EXPECT_EQ(Number(answer.get(), "Data/Timeout"), 60);
  EXPECT_GT(JobId(answer.get()), 0);
  EXPECT_EQ(Str(answer.get(), "Data/Uri"), g_tUpdatInfo.szUri);
  EXPECT_EQ(g_tUpdatInfo.nStatus, 1);
  EXPECT_EQ(g_tUpdatInfo.nTransMode, 2);
  EXPECT_STREQ(g_tUpdatInfo.szFilePath, "fw.bin");
  EXPECT_STREQ(g_tUpdatInfo.szServer, "10.0.0.2");
  EXPECT_STREQ(g_tUpdatInfo.nMd5sum, "abc");
  EXPECT_EQ(g_tUpdatInfo.nServerPort, 69);
  EXPECT_EQ(g_tUpdatInfo.nFileSize, 10);
  EXPECT_EQ(g_tUpdatInfo.lUpgradeHandle, -1);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartial, 0);
}

// A second start while a job runs is refused with -1, logs "Updating[", and leaves the running
// job's URI, status and server as they were.
TEST_F(DispatcherTest, StartRefusedWhileAJobRunsAndForUnsupportedModes) {
  ASSERT_EQ(Code(Call("/Update/Start", "post", kTftpStart).get()), 0);
  const std::string uri = g_tUpdatInfo.szUri;
  {
    StdoutCapture out;
    EXPECT_EQ(Code(Call("/Update/Start", "post", kTftpStart).get()), -1);
    EXPECT_NE(out.Finish().find("Updating["), std::string::npos);
  }
  EXPECT_EQ(g_tUpdatInfo.szUri, uri);
  EXPECT_EQ(g_tUpdatInfo.nStatus, 1);
  EXPECT_STREQ(g_tUpdatInfo.szServer, "10.0.0.2");
  // Clears the job so the unsupported-mode cases start from an idle record.
  UpdateInfoFree(-1);

  for (const char *data : {R"({"TransMode":4})", R"({"TransMode":"2"})", "{}"}) {
    SCOPED_TRACE(data);
    StdoutCapture out;
    EXPECT_EQ(Code(Call("/Update/Start", "post", data).get()), -1);
    // A mode that is not a number, or is missing, is logged as -1; only the unsupported number 4
    // is logged as itself.
    const std::string mode = std::string(data) == R"({"TransMode":4})" ? "4" : "-1";
    EXPECT_NE(out.Finish().find("nTransMode[" + mode + "] not support!!!!"), std::string::npos);
    EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
  }
}

// The job record keeps the real FTP password from the original request, while both log lines (recv
// call input and "Update <") print only the blanked copy.
TEST_F(DispatcherTest, FtpPasswordNeverReachesTheLog) {
  StdoutCapture out;
  JsonPtr answer =
      Call("/Update/Start", "post",
           R"({"TransMode":8,"FilePath":"f","Md5sum":"x","FtpServer":"h","UserName":"u",
               "Password":"pw-Xy7q","Nested":{"password":"pw-Xy7q"}})");
  EXPECT_EQ(Code(answer.get()), 0);
  EXPECT_STREQ(g_tUpdatInfo.szPassword, "pw-Xy7q");
  EXPECT_STREQ(g_tUpdatInfo.szUserName, "u");
  const std::string text = out.Finish();
  EXPECT_NE(text.find("recv call input:"), std::string::npos);
  EXPECT_NE(text.find("Update <"), std::string::npos);
  EXPECT_EQ(text.find("pw-Xy7q"), std::string::npos);
}

// A lookup by name finds only the first of two members that differ in letter case;
// every one of them must be emptied, where it stands, at any depth.
TEST_F(DispatcherTest, EveryPasswordMemberIsEmptiedInTheLoggedCopy) {
  // Each case pairs a request with the exact text its logged copy must print.
  const struct {
    const char *szRequest;
    const char *szLogged;
  } cases[] = {
      {R"({"Data":{"UserName":"u","Password":"a","password":"SECRET"}})",
       R"({"Data":{"UserName":"u","Password":"","password":""}})"},
      {R"({"PASSWORD":"SECRET","A":[{"pAssword":"SECRET","Password":"SECRET"},"SECRET-kept"],)"
       R"("B":{"C":{"password":"SECRET","Password":"SECRET"}}})",
       R"({"PASSWORD":"","A":[{"pAssword":"","Password":""},"SECRET-kept"],)"
       R"("B":{"C":{"password":"","Password":""}}})"},
      // A value that is not a text gives way to an empty text in the same place.
      {R"({"Password":{"Inner":"SECRET"},"x":1,"password":123456,"PassWord":["SECRET"]})",
       R"({"Password":"","x":1,"password":"","PassWord":""})"},
      {R"({"Passwords":"kept","Pass":"kept","Data":{"Password":""}})",
       R"({"Passwords":"kept","Pass":"kept","Data":{"Password":""}})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szRequest);
    JsonPtr request = Parse(c.szRequest);
    ASSERT_NE(request, nullptr);
    JsonPtr logged = update_detail::LoggableCopy(request.get());
    ASSERT_NE(logged, nullptr);
    // The expected text keeps members in their original order, which shows a replaced member is
    // relinked where it stood rather than appended at the end.
    EXPECT_EQ(Text(logged.get()), c.szLogged);
    // The request itself stays as it came.
    JsonPtr again = Parse(c.szRequest);
    // The request is compared with a fresh parse of the same text, so any change LoggableCopy made
    // to the original, rather than its duplicate, would show here.
    EXPECT_EQ(Text(request.get()), Text(again.get()));
  }

  // Through the dispatcher: both logged forms of a start request.
  StdoutCapture out;
  // Two members differing only in case: a name lookup would blank only the first and leave
  // "pw-SECRET" in the log.
  JsonPtr answer =
      Call("/Update/Start", "post",
           R"({"TransMode":8,"FilePath":"f","Md5sum":"x","FtpServer":"h","UserName":"u",
               "Password":"a","password":"pw-SECRET"})");
  EXPECT_EQ(Code(answer.get()), 0);
  const std::string text = out.Finish();
  EXPECT_NE(text.find("recv call input:"), std::string::npos);
  EXPECT_NE(text.find("Update <"), std::string::npos);
  EXPECT_EQ(text.find("pw-SECRET"), std::string::npos) << text;
}

// An id holds a counter in its low byte, zeros in bits 8 to 15 and bit 31, and the current seconds
// modulo 32768 in bits 16 to 30; for example counter 5 at 40000 seconds gives (7232 << 16) | 5.
TEST_F(DispatcherTest, UpdateIdsCountUpInTheLowByteAndCarryTheTime) {
  std::int64_t before = 0;
  Common_GetTimeOfDay(&before, nullptr);
  const int first = JobId(Call("/Update/Start", "post", kTftpStart).get());
  UpdateInfoFree(-1);
  const int second = JobId(Call("/Update/Start", "post", kTftpStart).get());
  UpdateInfoFree(-1);
  std::int64_t after = 0;
  Common_GetTimeOfDay(&after, nullptr);
  ASSERT_GT(first, 0);
  EXPECT_EQ(second & 0xFF, (first + 1) & 0xFF);
  for (int id : {first, second}) {
    EXPECT_EQ(id & 0x8000FF00, 0);
    const int seconds = (id >> 16) & 0x7FFF;
    // The seconds are read before and after both starts, so either value is accepted if a second
    // boundary falls between.
    EXPECT_TRUE(seconds == before % 32768 || seconds == after % 32768) << seconds;
  }
  // The sequence wraps from 255 to 0.
  g_nUpdateSeq = 255;
  // With the counter at 255, the next id's low byte is 0.
  EXPECT_EQ(JobId(Call("/Update/Start", "post", kTftpStart).get()) & 0xFF, 0);
}

// The Updating row matches by prefix with any method, so every check here reaches the job-status
// resource, which itself compares the full URI and the method.
TEST_F(DispatcherTest, JobStatusAndCancel) {
  // Before the first job every Updating URI matches the empty job URI.
  JsonPtr early = Call("/Update/Updating/77", "get");
  EXPECT_EQ(Text(early.get()),
            "{\"Header\":{\"Code\":0},\"Data\":{\"Partial\":0,\"Progress\":0,\"PartProgress\":0,"
            "\"Status\":0}}");

  ASSERT_EQ(Code(Call("/Update/Start", "post", kTftpStart).get()), 0);
  const std::string uri = g_tUpdatInfo.szUri;
  // PUT on the right URI without upload data is refused; a wrong id and the bare
  // "/Update/Updating" are refused as well, and none of these touch the job's result.
  EXPECT_EQ(Code(Call(uri, "PUT").get()), -1);
  EXPECT_EQ(Code(Call("/Update/Updating/1", "get").get()), -1);
  EXPECT_EQ(Code(Call("/Update/Updating", "delete").get()), -1);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, 0);

  {
    // No watchdog device here: the re-arm reports it.
    StdoutCapture out;
    // Cancel fails with -103 when the watchdog cannot be re-armed, yet the job's status becomes -2
    // while the record still counts as running (nStatus 1).
    EXPECT_EQ(Code(Call(uri, "DELETE").get()), -103);
    EXPECT_NE(out.Finish().find("watchdog open failed"), std::string::npos);
  }
  JsonPtr status = Call(uri, "Get");
  EXPECT_EQ(Code(status.get()), 0);
  EXPECT_EQ(Number(status.get(), "Data/Status"), -2);
  EXPECT_EQ(g_tUpdatInfo.nStatus, 1);

  // A finished job: delete is answered 0 and changes nothing.
  UpdateInfoFree(0);
  // Marks the job finished by hand so that cancel sees a completed job.
  g_tUpdatInfo.nUpdateStatus.nPartial = kPhaseFinished;
  EXPECT_EQ(Code(Call(uri, "delete").get()), 0);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, 0);
}

// ---- MAC change -------------------------------------------------------------------------

TEST_F(DispatcherTest, SetMacOnlyWithTheDevicesSerialNumber) {
  // A MAC change is forwarded only when the request's serial number equals the one the device
  // holds, case included, and both EthName and MacAddr are given.
  coremodule::InProcess core;
  UseCore(core);
  core.Reply("/Network/Functions/ModifyMac", R"({"Header":{"Code":200}})");
  const char kChange[] = R"({"EthName":"eth0","MacAddr":"00:11:22:33:44:55","SerialNumber":"SN1"})";

  // The device does not know its serial number yet: refused, even with a chip.
  Chip().present = true;
  JsonPtr refused = Call("/Update/SetMac", "put", kChange);
  // Without a stored serial number the answer has an empty Data, even with a chip present.
  EXPECT_EQ(Text(refused.get()), "{\"Header\":{\"Code\":-1},\"Data\":{}}");

  g_tVersionInfo.SerialNumber = COMMON_STRDUP("SN1");
  for (const char *data :
       {R"({"EthName":"eth0","MacAddr":"00:11:22:33:44:55","SerialNumber":"sn1"})",
        R"({"EthName":"eth0","SerialNumber":"SN1"})",
        R"({"MacAddr":"00:11:22:33:44:55","SerialNumber":"SN1"})"}) {
    SCOPED_TRACE(data);
    JsonPtr answer = Call("/Update/SetMac", "PUT", data);
    EXPECT_EQ(Code(answer.get()), -1);
    // A refused change still tells the caller the device's own serial number.
    EXPECT_EQ(Str(answer.get(), "Data/SerialNumber"), "SN1");
  }
  // No refused request reached the core module.
  EXPECT_TRUE(core.Requests().empty());

  JsonPtr allowed = Call("/Update/SetMac", "Put", kChange);
  EXPECT_EQ(Code(allowed.get()), 0);
  ASSERT_EQ(core.Requests().size(), 1u);
  JsonPtr sent = Parse(core.Requests()[0]);
  JsonNode *info = Common_Json_GetItem(sent.get(), 0, "Data/MacInfo");
  EXPECT_EQ(Str(info, "EthName"), "eth0");
  EXPECT_EQ(Str(info, "MacAddr"), "00:11:22:33:44:55");

  core.Reply("/Network/Functions/ModifyMac", R"({"Header":{"Code":1}})");
  // The core module's code 200 maps to 0; any other code, here 1, gives -1.
  EXPECT_EQ(Code(Call("/Update/SetMac", "Put", kChange).get()), -1);
}

// ---- Network reconfiguration ----------------------------------------------------------

struct NetCase {
  // One network case: the request Data, the gateway the fake network reports before the call, and
  // the exact shell commands expected in order.
  const char *szName;
  std::string szData;
  const char *szCurrentGateway;
  std::vector<std::string> commands;
};

// Each field acts only if present and usable: a MAC that is not the device's (compared
// case-insensitively) refuses everything; an invalid address skips ifconfig but not the gateway;
// an equal gateway runs nothing; a missing gateway skips the delete.
TEST_F(DispatcherTest, NetConfigRunsOnlyWhatTheRequestAsks) {
  const NetCase cases[] = {
      {"foreign MAC",
       R"({"Mac":"00:12:34:ab:cd:00","Ipv4":"10.0.0.5","Netmask":"255.0.0.0","Gateway":"10.0.0.1"})",
       "192.168.1.1",
       {}},
      {"invalid address, new gateway",
       R"({"Mac":"00:12:34:AB:CD:EF","Ipv4":"10.0.0","Netmask":"255.0.0.0","Gateway":"10.0.0.254"})",
       "10.0.0.1",
       {"route del default gw '10.0.0.1'", "route add default gw '10.0.0.254'"}},
      {"address only",
       R"({"Mac":"00:12:34:ab:cd:ef","Ipv4":"10.0.0.5","Netmask":"255.255.255.0"})",
       "10.0.0.1",
       {"ifconfig eth0 '10.0.0.5' netmask '255.255.255.0'"}},
      {"no gateway yet",
       R"({"Mac":"00:12:34:ab:cd:ef","Gateway":"10.0.0.1"})",
       "",
       {"route add default gw '10.0.0.1'"}},
      {"same gateway", R"({"Mac":"00:12:34:ab:cd:ef","Gateway":"10.0.0.1"})", "10.0.0.1", {}},
      {"hostile gateway",
       R"({"Mac":"00:12:34:ab:cd:ef","Gateway":"1.1.1.1; reboot 'x'"})",
       "",
       {"route add default gw '1.1.1.1; reboot '\\''x'\\'''"}},
      {"gateway too long for a command",
       R"({"Mac":"00:12:34:ab:cd:ef","Gateway":")" + std::string(1020, '9') + "\"}",
       "10.0.0.1",
       {}},
  };
  for (const NetCase &c : cases) {
    SCOPED_TRACE(c.szName);
    {
      std::lock_guard guard(Net().lock);
      Net().gateway = c.szCurrentGateway;
    }
    {
      std::lock_guard guard(Commands().lock);
      Commands().sys.clear();
    }
    JsonPtr answer = Call("/Update/NetConfig", "put", c.szData);
    EXPECT_EQ(SysCommands(), c.commands);
    // Only the foreign MAC case is answered -1.
    EXPECT_EQ(Code(answer.get()), std::string(c.szName) == "foreign MAC" ? -1 : 0);
  }
}

// Without a local MAC to compare, the request is refused with the short answer and no command
// runs.
TEST_F(DispatcherTest, NetConfigWithoutLocalMacChangesNothing) {
  {
    std::lock_guard guard(Net().lock);
    Net().noMac = true;
  }
  JsonPtr answer = Call("/Update/NetConfig", "put", R"({"Mac":"","Gateway":"10.0.0.9"})");
  EXPECT_EQ(Text(answer.get()), "{\"Header\":{\"Code\":-1}}");
  EXPECT_TRUE(SysCommands().empty());
}

// A permanent change goes to the core module first; if it is accepted no command runs and the
// answer has the discovery shape, with status and serial number from the chip.
TEST_F(DispatcherTest, NetConfigPermanentGoesToTheCoreModuleFirst) {
  coremodule::InProcess core;
  UseCore(core);
  core.Reply("/Network/NetAttr/Eth/0", R"({"Header":{"Code":0}})");
  const char kData[] =
      R"({"Mac":"00:12:34:ab:cd:ef","Ipv4":"10.0.0.5","Netmask":"255.0.0.0","Gateway":"10.0.0.1"})";
  Chip().present = true;
  JsonPtr stored = Call("/Update/NetConfig", "put", kData, R"("Permanent":"1")");
  EXPECT_EQ(Code(stored.get()), 0);
  EXPECT_TRUE(SysCommands().empty());
  ASSERT_EQ(core.Count("/Network/NetAttr/Eth/0"), 1);
  JsonPtr sent = Parse(core.Requests()[0]);
  EXPECT_EQ(Str(sent.get(), "Data/IpAddrV4"), "10.0.0.5");
  EXPECT_EQ(Str(sent.get(), "Data/IpMaskV4"), "255.0.0.0");
  EXPECT_EQ(Str(sent.get(), "Data/GatewayV4"), "10.0.0.1");
  // The answer names the device by its chip only.
  EXPECT_EQ(Str(stored.get(), "Header/SendType"), "Broadcast");
  EXPECT_EQ(Str(stored.get(), "Data/Status"), "Activated");
  EXPECT_EQ(Str(stored.get(), "Data/SerialNumber"), "0000a0a1000c69a5a6a7");
  EXPECT_EQ(Str(stored.get(), "Data/Ipv4"), "192.168.1.20");
  EXPECT_EQ(Str(stored.get(), "Data/Mac"), "00:12:34:ab:cd:ef");

  // The core module refuses: the running interface changes instead. "0" is not
  // permanent at all.
  core.Reply("/Network/NetAttr/Eth/0", R"({"Header":{"Code":-1}})");
  // "0" skips the core module altogether, so its count rises only for the refused "1": two calls
  // in all.
  for (const char *permanent : {R"("Permanent":"1")", R"("Permanent":"0")"}) {
    SCOPED_TRACE(permanent);
    {
      std::lock_guard guard(Commands().lock);
      Commands().sys.clear();
    }
    JsonPtr changed = Call("/Update/NetConfig", "put", kData, permanent);
    EXPECT_EQ(Code(changed.get()), 0);
    const std::vector<std::string> expected{"ifconfig eth0 '10.0.0.5' netmask '255.0.0.0'",
                                            "route del default gw '192.168.1.1'",
                                            "route add default gw '10.0.0.1'"};
    EXPECT_EQ(SysCommands(), expected);
  }
  EXPECT_EQ(core.Count("/Network/NetAttr/Eth/0"), 2);
}

// The crypto handler leaves this request unanswered, and no routing row matches it, so the
// dispatcher falls back to the short -1 answer.
TEST_F(DispatcherTest, CryptoOverUdpGetsTheShortAnswer) {
  JsonPtr answer = Call("/Update/Crypto/Burn", "Put");
  EXPECT_EQ(Text(answer.get()), "{\"Header\":{\"Code\":-1}}");
}

}  // namespace
}  // namespace update_test
