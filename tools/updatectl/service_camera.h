// The camera's own update service, run in the test's process on loopback: its
// dispatcher on a free TCP port, its job stepped by a thread as the main loop steps it,
// its download run by /bin/sh (busybox tftp, fetching from updatectl's TFTP server),
// its package manager installing into a scratch directory, and a stand-in security chip
// that names the board the tests' packages are built for. Nothing on the host outside
// the scratch directory is touched: the command that stops the camera's other modules
// is only recorded, since on a host it would end unrelated processes by name.
//
// What the service cannot be made to do by its inputs alone is injected at its seams:
//   - a camera that takes only so many jobs (maxJobs): later starts get the service's
//     own busy answer, code -1, before they reach it;
//   - a download that arrives one byte short (corruptDownload), as a damaged transfer;
//   - an installation held in its first file write (holdInstall) until a cancel
//     request arrives or the camera stops, so a test can act while the job installs;
//   - a main loop that does not step the job (stepJobs false), so a job accepted
//     through Occupy() keeps the camera busy.
//
// The service keeps its state in process globals, so one of these runs at a time.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "package/package.h"
#include "secchip/secchip.h"
#include "testenv/coremodule/in_process.h"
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

  // Faults and settings; set before Start.
  unsigned board = kBoard;       // the board type the chip reports
  int maxJobs = 1000;            // starts after this many are refused as busy
  bool corruptDownload = false;  // the download loses its last byte
  bool holdInstall = false;      // the first file write waits for a cancel or Stop
  bool stepJobs = true;          // the main loop steps the job
  // When set, the "Data" of the core module's answer to "/Core/Version": the device
  // information the camera reports (else there is no core module and the serial
  // number is the chip's).
  std::string coreVersion;

  static constexpr char kMac[] = "00:1a:2b:3c:4d:5e";

  // udp: the discovery server on the same port as well.
  bool Start(bool udp = false) {
    Shared_ &s = Shared();
    {
      std::lock_guard guard(s.lock);
      static_cast<State &>(s) = State{};
      s.dir = dir_;
      s.board = board;
      s.maxJobs = maxJobs;
      s.corrupt = corruptDownload;
      s.hold = holdInstall;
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
    seams_.pfnNetInfo = NetInfo;
    seams_.szUpdateFile = updateFile_.c_str();
    seams_.szWatchdog = watchdog_.c_str();
    seams_.nCorePort = test_support::FreePort(SOCK_STREAM);
    if (!coreVersion.empty()) {
      if (!core_.Start()) return false;
      core_.Reply("/Core/Version", R"({"Header":{"Code":200},"Data":)" + coreVersion + "}");
      seams_.nCorePort = core_.port();
    }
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
    g_tModuleServer.pfnHandler = Handle;
    for (int attempt = 0; attempt < 20; ++attempt) {
      g_tModuleServer.nTcpPort = test_support::FreePort(SOCK_STREAM);
      g_tModuleServer.nUdpPort = g_tModuleServer.nTcpPort;
      if (udp) Update_Udp_Start(&g_tModuleServer);
      if (Update_Tcp_Start(&g_tModuleServer) == 0 && g_tModuleServer.nTcpSock >= 0 &&
          (!udp || g_tModuleServer.nUdpSock >= 0)) {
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
    Release();
    if (loop_.joinable()) loop_.join();
    Update_Server_Stop(&g_tModuleServer);
    update_detail::ResetProcessState();
    update_detail::SetSeams(nullptr);
    Updata_SetEnvironment(UpdataEnvironment{});
    SecChip_SetOps(nullptr);
    core_.Stop();
  }

  int Port() const { return g_tModuleServer.nTcpPort; }
  // The serial number the camera reports without a core module: its chip's board
  // type and lot number.
  std::string Serial() const {
    const char *serial = GetChipSerial();
    return serial != nullptr ? serial : "";
  }

  // Requests the camera received, by kind.
  struct Seen {
    int starts = 0, deletes = 0, polls = 0;
    int fileSize = -1;  // announced by the last start
  };
  Seen Snapshot() {
    std::lock_guard guard(Shared().lock);
    return Shared().seen;
  }
  // The job record as the service holds it.
  UpdateStatus JobStatus() {
    CommonLockGuard guard(g_UpdateLock);
    return g_tUpdatInfo.nUpdateStatus;
  }
  bool JobActive() {
    CommonLockGuard guard(g_UpdateLock);
    return g_tUpdatInfo.nStatus != 0;
  }
  // A job accepted straight through the dispatcher, as another client's would be.
  bool Occupy() {
    JsonPtr request(Common_Json_Parse(
        R"({"Header":{"Uri":"/Update/Start","Method":"post"},"Data":{"TransMode":2,)"
        R"("FilePath":"other.pkg","TftpServer":"127.0.0.1","FileSize":10,"Md5sum":"x"}})",
        nullptr, nullptr));
    JsonNode *reply = nullptr;
    static_Update_CallFunctions(nullptr, request.get(), &reply, nullptr);
    JsonPtr answer(reply);
    int code = -1;
    update_detail::GetNumber(answer.get(), "Header/Code", &code);
    return code == 0;
  }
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
    std::string dir;
    std::vector<std::string> commands;
    unsigned board = kBoard;
    int maxJobs = 1000;
    bool corrupt = false;
    bool hold = false;
    Seen seen;
  };
  struct Shared_ : State {
    std::mutex lock;
    std::condition_variable released;
  };
  static Shared_ &Shared() {
    static Shared_ state;
    return state;
  }
  static void Release() {
    std::lock_guard guard(Shared().lock);
    Shared().hold = false;
    Shared().released.notify_all();
  }

  // The service's own handler, behind a counter of what was asked and the busy fault.
  static int Handle(ModuleClient *client, JsonNode *request, JsonNode **reply, void *user) {
    const char *uriText = update_detail::GetText(request, "Header/Uri");
    const char *methodText = update_detail::GetText(request, "Header/Method");
    std::string uri = uriText != nullptr ? uriText : "", method = methodText ? methodText : "";
    for (std::string *text : {&uri, &method})
      for (char &c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool updating = uri.rfind("/update/updating/", 0) == 0;
    bool cancel = false;
    {
      std::lock_guard guard(Shared().lock);
      Seen &seen = Shared().seen;
      if (uri == "/update/start" && method == "post")
        update_detail::GetNumber(request, "Data/FileSize", &seen.fileSize);
      if (uri == "/update/start" && method == "post" && ++seen.starts > Shared().maxJobs) {
        *reply = update_detail::CodeAnswer(-1);
        return 0;
      }
      if (updating && method == "get") ++seen.polls;
      if (updating && method == "delete") {
        ++seen.deletes;
        cancel = true;
      }
    }
    const int rc = static_Update_CallFunctions(client, request, reply, user);
    // The held installation goes on once the service has taken the cancel.
    if (cancel) Release();
    return rc;
  }

  static int NetInfo(const char *, int, char **address, char **netmask, char **gateway,
                     char **mac) {
    if (address != nullptr) *address = COMMON_STRDUP("127.0.0.1");
    if (netmask != nullptr) *netmask = COMMON_STRDUP("255.0.0.0");
    if (gateway != nullptr) *gateway = COMMON_STRDUP("127.0.0.1");
    if (mac != nullptr) *mac = COMMON_STRDUP(kMac);
    return 0;
  }
  static std::string Dir() {
    std::lock_guard guard(Shared().lock);
    return Shared().dir;
  }
  static unsigned Board() {
    std::lock_guard guard(Shared().lock);
    return Shared().board;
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
    bool corrupt = false;
    {
      std::lock_guard guard(Shared().lock);
      corrupt = Shared().corrupt;
    }
    struct stat st {};
    if (corrupt && stat(update_detail::UpdateFile(), &st) == 0 && st.st_size > 0)
      (void)::truncate(update_detail::UpdateFile(), st.st_size - 1);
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
      out[10] = static_cast<unsigned char>(Board() >> 8);
      out[11] = static_cast<unsigned char>(Board() & 0xFF);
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
      if (stepJobs) Update_Thread();
    }
    // A job still running ends here, in the thread that stepped it: the package task
    // holds its manager's lock from its creation to its end, and only the thread that
    // took it may let it go.
    CommonLockGuard guard(g_UpdateLock);
    if (g_tUpdatInfo.nStatus != 0) UpdateInfoFree(-1);
  }

  std::string dir_;
  std::string updateFile_, watchdog_;
  update_detail::UpdateSeams seams_{};
  std::atomic<bool> running_{false};
  std::thread loop_;
  coremodule::InProcess core_;
};

}  // namespace updatectl_test
