// The camera's own update service, run in the test's process on loopback: its
// dispatcher on a free TCP port, its job stepped by a thread as the main loop steps it,
// its download run by /bin/sh (busybox tftp, fetching from updatectl's TFTP server),
// its package manager installing into a scratch directory, and a stand-in security chip
// that names the board the tests' packages are built for. Nothing on the host outside
// the scratch directory is touched: the command that stops the camera's other modules
// is only recorded, since on a host it would end unrelated processes by name.
//
// The service keeps its state in process globals, so one of these runs at a time.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "package/package.h"
#include "secchip/secchip.h"
#include "testenv/support/test_support.h"
#include "update/internal.h"
#include "update/update.h"

namespace updatectl_test {

class ServiceCamera {
 public:
  // The board type the tests' packages are built for (BuildLogoPackage).
  static constexpr unsigned kBoard = 0x1234;

  explicit ServiceCamera(const std::string &dir) : dir_(dir) {}
  ~ServiceCamera() { Stop(); }
  ServiceCamera(const ServiceCamera &) = delete;
  ServiceCamera &operator=(const ServiceCamera &) = delete;

  bool Start() {
    State &s = Shared();
    {
      std::lock_guard guard(s.lock);
      s.dir = dir_;
      s.commands.clear();
    }
    static Logger *logger = [] {
      Logger *made = nullptr;
      Common_Log_Create(&made, "Update", kLogDebug);
      Common_Log_SetDefault(made);
      return made;
    }();
    (void)logger;
    static const SecChipOps ops{ChipOpen, ChipIoctl, ChipClose};
    SecChip_SetOps(&ops);

    for (const char *sub : {"/cfg", "/tar", "/unpack", "/installed"})
      ::mkdir((dir_ + sub).c_str(), 0755);
    updateFile_ = dir_ + "/updatefile";
    watchdog_ = dir_ + "/watchdog";
    seams_ = update_detail::DefaultSeams();
    seams_.pfnSysCmd = RunShell;
    seams_.szUpdateFile = updateFile_.c_str();
    seams_.szWatchdog = watchdog_.c_str();
    // No core module: the device information stays unknown and the serial number is
    // the chip's.
    seams_.nCorePort = test_support::FreePort(SOCK_STREAM);
    update_detail::SetSeams(&seams_);

    UpdataEnvironment env;
    env.szCfgDir = dir_ + "/cfg";
    env.szDefaultTarDir = dir_ + "/tar";
    env.szUnpackRoot = dir_ + "/unpack";
    env.szFlashToolFile = dir_ + "/update.flash";
    env.pfnOpenItemFile = OpenItem;
    env.pfnCommitItemFile = CommitItem;
    env.pfnRunCommand = RecordOnly;
    Updata_SetEnvironment(env);

    update_detail::ResetProcessState();
    Update_Service_Init();
    for (int attempt = 0; attempt < 20; ++attempt) {
      g_tModuleServer.nTcpPort = test_support::FreePort(SOCK_STREAM);
      if (Update_Tcp_Start(&g_tModuleServer) == 0 && g_tModuleServer.nTcpSock >= 0) {
        running_ = true;
        loop_ = std::thread([this] { MainLoop(); });
        return true;
      }
      Update_Server_Stop(&g_tModuleServer);
      g_tModuleServer.nStop = 0;
    }
    return false;
  }

  void Stop() {
    if (!running_.exchange(false)) return;
    if (loop_.joinable()) loop_.join();
    Update_Server_Stop(&g_tModuleServer);
    if (g_tUpdatInfo.nStatus != 0) UpdateInfoFree(-1);
    update_detail::ResetProcessState();
    update_detail::SetSeams(nullptr);
    Updata_SetEnvironment(UpdataEnvironment{});
    SecChip_SetOps(nullptr);
  }

  int Port() const { return g_tModuleServer.nTcpPort; }
  // A copy of what the download left, taken as soon as it ended: the job removes the
  // file once the package is installed.
  std::string Downloaded() const { return dir_ + "/downloaded"; }
  // Where the package's file items were installed: under installed/ by their names.
  std::string Installed(const std::string &name) const { return dir_ + "/installed/" + name; }
  // The shell commands the job ran (or recorded), in order.
  std::vector<std::string> Commands() {
    std::lock_guard guard(Shared().lock);
    return Shared().commands;
  }

 private:
  struct State {
    std::mutex lock;
    std::string dir;
    std::vector<std::string> commands;
  };
  static State &Shared() {
    static State state;
    return state;
  }
  static std::string Dir() {
    std::lock_guard guard(Shared().lock);
    return Shared().dir;
  }

  static int RecordOnly(const char *command) {
    std::lock_guard guard(Shared().lock);
    Shared().commands.push_back(command);
    return 0;
  }
  // The download runs for real (busybox provides tftp and ftpget on the host); the
  // stop of the other modules is recorded only.
  static int RunShell(const char *command) {
    RecordOnly(command);
    const std::string text = command;
    if (text.rfind("tftp ", 0) != 0 && text.rfind("ftpget ", 0) != 0) return 0;
    const std::string dir = Dir();
    const std::string line = "busybox " + text + " >'" + dir + "/download.log' 2>&1";
    const int rc = std::system(line.c_str());
    std::system(("cp -f '" + std::string(update_detail::UpdateFile()) + "' '" + dir +
                 "/downloaded' 2>/dev/null")
                    .c_str());
    return rc;
  }

  // File items land under installed/ whatever absolute path the package names.
  static std::string Redirected(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return Dir() + "/installed/" + (slash != nullptr ? slash + 1 : path);
  }
  static FILE *OpenItem(const char *path) { return std::fopen(Redirected(path).c_str(), "wb+e"); }
  static int CommitItem(const char *temp, const char *path, int keep) {
    const std::string from = Redirected(temp);
    if (keep == 0) return std::remove(from.c_str());
    return std::rename(from.c_str(), Redirected(path).c_str());
  }

  // A chip behind the plain driver: the board type in bytes 10 and 11 of the user
  // information, and a lot number.
  static int ChipOpen(const char *path, int) {
    return std::strcmp(path, "/dev/alpu_encry") == 0 ? 1000 : -1;
  }
  static int ChipIoctl(int, unsigned long request, void *arg) {
    auto *out = static_cast<unsigned char *>(arg);
    if (request == 0x0F03) {
      std::memset(out, 0x55, 20);
      out[10] = static_cast<unsigned char>(kBoard >> 8);
      out[11] = static_cast<unsigned char>(kBoard & 0xFF);
      return 0;
    }
    if (request == 0x0F05) {
      static const unsigned char lot[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
      std::memcpy(out, lot, 8);
      return 0;
    }
    return -1;
  }
  static int ChipClose(int) { return 0; }

  // The camera steps its job once a second; here a step follows the last at once
  // after a short pause, so that a push takes a few seconds, not tens.
  void MainLoop() {
    while (running_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Update_Thread();
    }
  }

  std::string dir_;
  std::string updateFile_, watchdog_;
  update_detail::UpdateSeams seams_{};
  std::atomic<bool> running_{false};
  std::thread loop_;
};

}  // namespace updatectl_test
