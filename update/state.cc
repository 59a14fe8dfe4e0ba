// The process state of the service, its start-up and its one-second main loop.
#include <sys/shm.h>

#include <atomic>
#include <cstring>

#include "common/common.h"
#include "update/internal.h"

UpdateInfo g_tUpdatInfo;
LockHandle g_UpdateLock = nullptr;
int g_nUpdateSeq = 0;
DeviceVersionInfo g_tVersionInfo;
ServicePorts g_ServicePorts = {-1, -1, -1, -1, -1, -1};
int bVersionLoaded = 0;
LockHandle g_VersionLock = nullptr;
ModuleServer g_tModuleServer;

namespace update_detail {
namespace {

std::int64_t RealMonotonicSeconds() {
  std::int64_t seconds = 0;
  Common_GetMonotonicTime(&seconds, nullptr);
  return seconds;
}

// MySys_Cmd names the command in its log line when the command server's table is
// missing, and an FTP command carries the user's password. Asking for the table first
// keeps such a command out of the log: the table, once made, outlives its server.
int QuietSysCmd(const char *command) {
  SysCmdShm shm{};
  if (SystemSemIn(&shm) != 0) {
    LOG_ERR("command service not available, command not run\n");
    return -1;
  }
  SystemSemOut(shm.iSemId);
  shmdt(shm.pSlots);
  return MySys_Cmd(command);
}

UpdateSeams g_seams = DefaultSeams();

}  // namespace

UpdateSeams DefaultSeams() {
  return UpdateSeams{
      .pfnMonotonicSeconds = RealMonotonicSeconds,
      .pfnSysCmd = QuietSysCmd,
      .pfnExeCmd = Common_Exe_Cmd,
      .pfnNetInfo = Common_GetLocalNetInfo,
      .szUpdateFile = "/dev/updatefile",
      .szWatchdog = "/dev/watchdog",
      .szCoreHost = kCoreModuleHost,
      .nCorePort = kCoreModulePort,
  };
}

void ReleaseJobTexts(UpdateInfo &job, const char *tag) {
  if (job.szPassword != nullptr) explicit_bzero(job.szPassword, std::strlen(job.szPassword));
  for (char **text :
       {&job.szFilePath, &job.nMd5sum, &job.szServer, &job.szUserName, &job.szPassword}) {
    Common_Free(*text, tag, __LINE__);
    *text = nullptr;
  }
}

void SetSeams(const UpdateSeams *seams) { g_seams = seams != nullptr ? *seams : DefaultSeams(); }

const UpdateSeams &Seams() { return g_seams; }

void ResetProcessState() {
  ResetChipSerial();
  ResetCadences();
  ResetGlue();
  for (char **text :
       {&g_tVersionInfo.DeviceName,  &g_tVersionInfo.ProductName,  &g_tVersionInfo.DeviceType,
        &g_tVersionInfo.DeviceModel, &g_tVersionInfo.Web,          &g_tVersionInfo.Tel,
        &g_tVersionInfo.Copyright,   &g_tVersionInfo.Manufacturer, &g_tVersionInfo.Brand,
        &g_tVersionInfo.Country,     &g_tVersionInfo.City,         &g_tVersionInfo.Customer,
        &g_tVersionInfo.SensorModel, &g_tVersionInfo.Version,      &g_tVersionInfo.HardVersion,
        &g_tVersionInfo.BuildDate,   &g_tVersionInfo.ProductDate,  &g_tVersionInfo.SerialNumber,
        &g_tVersionInfo.Status,      &g_tVersionInfo.LensDrvType,  &g_tVersionInfo.LensType,
        &g_tVersionInfo.IrisType}) {
    Common_Free(*text, "ResetProcessState", __LINE__);
    *text = nullptr;
  }
  ReleaseJobTexts(g_tUpdatInfo, "ResetProcessState");
  std::atomic_ref<int>(bVersionLoaded).store(0);
}

}  // namespace update_detail

int Update_Service_Init() {
  std::memset(&g_tUpdatInfo, 0, sizeof(g_tUpdatInfo));
  g_tUpdatInfo.nTransMode = -1;
  g_tUpdatInfo.lUpgradeHandle = -1;
  std::memset(&g_tVersionInfo, 0, sizeof(g_tVersionInfo));
  g_ServicePorts = {-1, -1, -1, -1, -1, -1};
  g_nUpdateSeq = 0;

  if (g_UpdateLock == nullptr) Common_Lock_Create(&g_UpdateLock, nullptr);
  if (g_VersionLock == nullptr) Common_Lock_Create(&g_VersionLock, "Update_version_lock");

  std::memset(&g_tModuleServer, 0, sizeof(g_tModuleServer));
  g_tModuleServer.nTcpPort = kUpdatePort;
  g_tModuleServer.nUdpPort = kUpdatePort;
  g_tModuleServer.pfnHandler = static_Update_CallFunctions;
  return 0;
}

void Update_Service_StartServers() {
  // A server that cannot start leaves the other one and the main loop running.
  Update_Udp_Start(&g_tModuleServer);
  Update_Tcp_Start(&g_tModuleServer);
}

void Update_Service_Run() {
  for (;;) {
    if (std::atomic_ref<int>(bVersionLoaded).load(std::memory_order_relaxed) == 0) LoadVersion();
    Common_Sleep(1, 0);
    Update_Thread();
  }
}
