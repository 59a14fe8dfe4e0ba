// Helpers of the service's tests: the seams turned to recorders and stand-ins, a
// stand-in security chip, and requests through the dispatcher. The core-module
// stand-in is testenv/coremodule's, served in-process.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "json/json.h"
#include "secchip/secchip.h"
#include "testenv/coremodule/in_process.h"
#include "testenv/support/test_support.h"
#include "update/internal.h"
#include "update/update.h"

namespace update_test {

// ---- Command runners ----------------------------------------------------------------
struct CommandLog {
  // This one lock guards every member below; RecordExe takes it while reading them and SysCommands
  // while copying the list.
  std::mutex lock;
  std::vector<std::string> sys;  // through the command server
  std::vector<std::string> exe;  // with captured output
  std::string exeOutput;         // what the captured-output runner answers
  int exeResult = 0;
  // When true, RecordExe still records the command and then runs it through Common_Exe_Cmd.
  bool exeReal = false;  // run captured-output commands for real
};
// One log per test program, shared by all tests; SetUp clears it before each test.
inline CommandLog &Commands() {
  static CommandLog log;
  return log;
}
inline int RecordSys(const char *command) {
  std::lock_guard guard(Commands().lock);
  // Nothing runs: each command is only recorded, and 0 reports it as succeeded to the caller.
  Commands().sys.push_back(command);
  return 0;
}
inline int RecordExe(const char *command, unsigned int timeout, char *buffer, int size) {
  CommandLog &log = Commands();
  {
    std::lock_guard guard(log.lock);
    log.exe.push_back(command);
    if (!log.exeReal) {
      // Copies the configured output, cut to fit the caller's buffer with its terminator, and
      // answers exeResult instead of running anything.
      std::snprintf(buffer, static_cast<std::size_t>(size), "%s", log.exeOutput.c_str());
      return log.exeResult;
    }
  }
  // The real runner is called after the guard's scope closes, so a slow command does not hold the
  // lock against the recorders.
  return Common_Exe_Cmd(command, timeout, buffer, size);
}
inline std::vector<std::string> SysCommands() {
  std::lock_guard guard(Commands().lock);
  // Returns a copy, so a test can examine the list without holding the lock.
  return Commands().sys;
}

// ---- Clock ------------------------------------------------------------------------
inline std::atomic<std::int64_t> &Clock() {
  // SetUp sets this back to 100000 before every test; a test moves time by storing a new value,
  // and every seam that reads the monotonic clock sees it.
  static std::atomic<std::int64_t> seconds{100000};
  return seconds;
}
inline std::int64_t FakeClock() { return Clock().load(); }

// ---- Network information of "eth0" --------------------------------------------------
struct FakeNet {
  std::mutex lock;
  std::string address = "192.168.1.20", netmask = "255.255.255.0", gateway = "192.168.1.1",
              mac = "00:12:34:ab:cd:ef";
  bool noMac = false;
};
inline FakeNet &Net() {
  static FakeNet net;
  return net;
}
// The interface name and the int argument are ignored; each non-null out pointer gets a fresh
// COMMON_STRDUP copy, and the result is always 0.
inline int FakeNetInfo(const char *, int, char **address, char **netmask, char **gateway,
                       char **mac) {
  FakeNet &net = Net();
  std::lock_guard guard(net.lock);
  if (address != nullptr) *address = COMMON_STRDUP(net.address.c_str());
  if (netmask != nullptr) *netmask = COMMON_STRDUP(net.netmask.c_str());
  if (gateway != nullptr) *gateway = COMMON_STRDUP(net.gateway.c_str());
  // With noMac set, *mac is left as the caller had it.
  if (mac != nullptr && !net.noMac) *mac = COMMON_STRDUP(net.mac.c_str());
  return 0;
}

// ---- Security chip --------------------------------------------------------------------
// A chip behind the plain driver "/dev/alpu_encry": user information with the board
// type in bytes 10 and 11, and a lot number.
struct FakeChip {
  // While false, ChipOpen fails for every path.
  bool present = false;
  bool lotFails = false;
  unsigned char board[2] = {0, 0};
  unsigned char lot[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
  // Counts every ChipOpen call, failed ones included.
  int opens = 0;
};
inline FakeChip &Chip() {
  static FakeChip chip;
  return chip;
}
inline int ChipOpen(const char *path, int) {
  ++Chip().opens;
  // Opens succeed only when present is set and the path is exactly "/dev/alpu_encry"; the answer
  // is then 1000.
  return Chip().present && std::strcmp(path, "/dev/alpu_encry") == 0 ? 1000 : -1;
}
inline int ChipIoctl(int, unsigned long request, void *arg) {
  auto *out = static_cast<unsigned char *>(arg);
  if (request == 0x0F03) {
    // Fills 20 bytes with 0x55 and then puts board[0] and board[1] at bytes 10 and 11.
    std::memset(out, 0x55, 20);
    out[10] = Chip().board[0];
    out[11] = Chip().board[1];
    return 0;
  }
  if (request == 0x0F05) {
    // lotFails makes only this read fail, so the board read can still succeed.
    if (Chip().lotFails) return -1;
    std::memcpy(out, Chip().lot, 8);
    return 0;
  }
  // Any other request fails.
  return -1;
}
inline int ChipClose(int) { return 0; }

// ---- Files ----------------------------------------------------------------------------
using test_support::Exists;
using test_support::ReadFile;
using test_support::ScratchDir;
using test_support::StdoutCapture;
using test_support::WriteFile;

// ---- Documents --------------------------------------------------------------------------
inline JsonPtr Parse(const std::string &text) {
  return JsonPtr(Common_Json_Parse(text.c_str(), nullptr, nullptr));
}
inline std::string Text(JsonNode *tree) {
  if (tree == nullptr) return "<none>";
  JsonText text(Common_Json_ToText(tree, nullptr));
  return text ? text.get() : "<no memory>";
}
// The 12345 start is returned unchanged unless GetNumber writes the code.
inline int Code(JsonNode *answer) {
  int code = 12345;
  update_detail::GetNumber(answer, "Header/Code", &code);
  return code;
}
inline int Number(JsonNode *answer, const char *path) {
  int value = 12345;
  update_detail::GetNumber(answer, path, &value);
  return value;
}
inline std::string Str(JsonNode *answer, const char *path) {
  const char *text = update_detail::GetText(answer, path);
  return text != nullptr ? text : "<absent>";
}
inline bool Has(JsonNode *answer, const char *path) {
  return Common_Json_GetItem(answer, -1, path) != nullptr;
}

// A request document: Header with Uri and Method (and extra header members), Data.
inline JsonPtr Request(const std::string &uri, const std::string &method,
                       const std::string &data = "", const std::string &header = "") {
  // Members are joined as raw text with no escaping, so data and header must already be JSON; for
  // example ("/Update/Start", "post", "{\"TransMode\":2}") gives
  // {"Header":{"Uri":"/Update/Start","Method":"post"},"Data":{"TransMode":2}}.
  std::string text = "{\"Header\":{\"Uri\":\"" + uri + "\",\"Method\":\"" + method + "\"" +
                     (header.empty() ? "" : "," + header) + "}" +
                     (data.empty() ? "" : ",\"Data\":" + data) + "}";
  JsonPtr tree = Parse(text);
  // A malformed text fails the test but still returns the null tree to the caller.
  EXPECT_NE(tree, nullptr) << text;
  return tree;
}

// The dispatcher's answer (null when it stored none); *result gets its result.
inline JsonPtr Call(JsonNode *request, ModuleClient *client = nullptr, int *result = nullptr) {
  JsonNode *reply = nullptr;
  // The handler is called directly, with a null userData and the given client, which may also be
  // null.
  const int rc = static_Update_CallFunctions(client, request, &reply, nullptr);
  if (result != nullptr) *result = rc;
  // The stored reply is owned by the returned JsonPtr from here on.
  return JsonPtr(reply);
}
inline JsonPtr Call(const std::string &uri, const std::string &method, const std::string &data = "",
                    const std::string &header = "") {
  JsonPtr request = Request(uri, method, data, header);
  return Call(request.get());
}

// ---- Fixture -----------------------------------------------------------------------------
// Every test starts from a freshly started service with every seam turned to the
// stand-ins above: no command runs, no chip, the core module on a closed port.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static lambda runs once per test program, so one logger serves every test.
    static Logger *logger = [] {
      Logger *made = nullptr;
      Common_Log_Create(&made, "Update", kLogDebug);
      Common_Log_SetDefault(made);
      return made;
    }();
    (void)logger;
    {
      std::lock_guard guard(Commands().lock);
      Commands().sys.clear();
      Commands().exe.clear();
      Commands().exeOutput.clear();
      Commands().exeResult = 0;
      Commands().exeReal = false;
    }
    Clock() = 100000;
    {
      std::lock_guard guard(Net().lock);
      Net().address = "192.168.1.20";
      Net().netmask = "255.255.255.0";
      Net().gateway = "192.168.1.1";
      Net().mac = "00:12:34:ab:cd:ef";
      Net().noMac = false;
    }
    Chip() = FakeChip{};
    // Static, so the table whose address is passed lives as long as the program.
    static const SecChipOps ops{ChipOpen, ChipIoctl, ChipClose};
    SecChip_SetOps(&ops);

    // Kept as members because seams_ holds their c_str() pointers, which stay valid only while
    // these strings live unchanged.
    updateFile_ = dir_ / "updatefile";
    watchdog_ = dir_ / "watchdog";
    seams_ = update_detail::DefaultSeams();
    seams_.pfnMonotonicSeconds = FakeClock;
    seams_.pfnSysCmd = RecordSys;
    seams_.pfnExeCmd = RecordExe;
    seams_.pfnNetInfo = FakeNetInfo;
    seams_.szUpdateFile = updateFile_.c_str();
    seams_.szWatchdog = watchdog_.c_str();
    // A port from FreePort, so core-module requests fail until UseCore points the seams at a
    // started peer.
    seams_.nCorePort = test_support::FreePort(SOCK_STREAM);
    update_detail::SetSeams(&seams_);

    // Runs before Update_Service_Init, whose memsets would otherwise drop the texts a previous
    // test left behind without freeing them.
    update_detail::ResetProcessState();
    Update_Service_Init();
  }

  void TearDown() override {
    // A job still running is ended as failed, which frees its texts and re-arms the watchdog
    // before the state is reset.
    if (g_tUpdatInfo.nStatus != 0) UpdateInfoFree(-1);
    update_detail::ResetProcessState();
    // Null restores DefaultSeams, so the global no longer points into this fixture's strings after
    // the fixture is destroyed.
    update_detail::SetSeams(nullptr);
    SecChip_SetOps(nullptr);
  }

  // Points the service at a started stand-in core module.
  void UseCore(coremodule::InProcess &peer) {
    // A failure here returns only from UseCore; the calling test goes on.
    ASSERT_TRUE(peer.Start());
    seams_.nCorePort = peer.port();
    // Set again because the service keeps its own copy of the seams, so changing seams_ alone has
    // no effect.
    update_detail::SetSeams(&seams_);
  }

  ScratchDir dir_{"update_test"};
  std::string updateFile_;
  std::string watchdog_;
  update_detail::UpdateSeams seams_{};
};

}  // namespace update_test
