// The update service itself: its process state and one-second main loop, the
// dispatcher of the /Update resources on port 10008, the update job that fetches,
// verifies and installs a package, the device information taken from the core
// module, the factory Digest endpoint and the watchdog switch.
#pragma once

#include <cstdint>

#include "common/thread.h"
#include "transport/transport.h"
#include "update/protocol.h"

struct JsonNode;

// ---- Update job ------------------------------------------------------------------
struct UpdateStatus {
  std::int32_t nPartial;       // job phase (UpdatePhase)
  std::int32_t nProgress;      // overall percent
  std::int32_t nPartProgress;  // percent of the current part
  std::int32_t nResult;        // 0 success, -1 failure, -2 cancelled (or asked to cancel)
  std::int32_t nFailCnt;       // stalled download checks
};

inline constexpr int kUpdateUriSize = 64;

struct UpdateInfo {
  std::int32_t nStatus;  // 1 from the accepted start until the job ends
  std::int32_t nTransMode;
  char *szFilePath;  // owned texts (Common_Strdup) or null
  std::int32_t nFileSize;
  char *nMd5sum;
  char *szServer;
  std::int32_t nServerPort;
  char *szUserName;
  char *szPassword;
  char szUri[kUpdateUriSize];
  UpdateStatus nUpdateStatus;
  std::int32_t lUpgradeHandle;
};

extern UpdateInfo g_tUpdatInfo;
extern LockHandle g_UpdateLock;  // recursive; guards g_tUpdatInfo and the manager calls
extern int g_nUpdateSeq;         // 8-bit sequence number of the update ids

// One step of the job; the main loop calls it once a second. Returns 0.
int Update_Thread();
// Ends the job with result (0, -1, -2): texts freed, task destroyed, watchdog re-armed.
int UpdateInfoFree(int result);
// 4 hex digits of the board type and 16 of the lot number from the security chip, read
// once per process; null while the chip cannot be read.
const char *GetChipSerial();

// The layer between the job and the package manager.
void ZELT_UpdateServer_SetBoardType(unsigned int boardType);
int ZELT_UpdateServer_CreateUpgrade(const char *path);
// Why the last CreateUpgrade was refused for the package's signature; empty when it
// was not (always in a build without a signing key).
const char *ZELT_UpdateServer_GetSignatureRefusal();
int ZELT_UpdateServer_GetUpgradeState(int handle);
int ZELT_UpdateServer_GetUpgradeProgress(int handle);
int ZELT_UpdateServer_DestroyUpgrade(int handle);

// ---- Device information from the core module ------------------------------------
struct DeviceVersionInfo {
  char *DeviceName;
  char *ProductName;
  char *DeviceType;
  char *DeviceModel;
  char *Web;
  char *Tel;
  char *Copyright;
  char *Manufacturer;
  char *Brand;
  char *Country;
  char *City;
  char *Customer;
  char *SensorModel;
  char *Version;
  std::int32_t SvnNumber;
  char *HardVersion;
  char *BuildDate;
  char *ProductDate;
  char *SerialNumber;
  char *Status;
  std::int32_t LensSupport;
  char *LensDrvType;
  char *LensType;
  std::int32_t IrisSupport;
  char *IrisType;
  std::int32_t IsOfDome;
  std::int32_t IsOfIr;
};

// -1 in a slot: not reported.
struct ServicePorts {
  std::int32_t HttpPort;
  std::int32_t HttpsPort;
  std::int32_t RtspEnable;
  std::int32_t RtspPort;
  std::int32_t RtspHttpPort;
  std::int32_t OnvifPort;
};

// A periodic query runs at most once in any 10 seconds of the monotonic clock.
struct QueryCadence {
  std::int64_t now;
  std::int64_t last;
};

extern DeviceVersionInfo g_tVersionInfo;
extern ServicePorts g_ServicePorts;
extern int bVersionLoaded;
extern LockHandle g_VersionLock;  // "Update_version_lock"

inline constexpr const char *kCoreModuleHost = "127.0.0.1";
inline constexpr int kCoreModulePort = 10009;
inline constexpr int kCoreModuleTimeoutMs = 3000;

int LoadVersion();
int LoadWebPort();
int LoadOnvifPort();
int LoadRtspAttr();
// 0 when the core module took the change, else -1 (nothing sent for a null argument).
int ModifyMac(const char *ethName, const char *macAddr);
int SetNetAttr(const char *ipv4, const char *netmask, const char *gateway);

// ---- Requests ---------------------------------------------------------------------
// The ModuleHandler of port 10008 (TCP and UDP).
int static_Update_CallFunctions(ModuleClient *client, JsonNode *request, JsonNode **reply,
                                void *userData);
// The factory endpoint "/Update/Crypto/Burn": -1 when it is not its request.
int Update_crypto_CallFunctions(ModuleClient *client, JsonNode *request, JsonNode **reply,
                                void *userData);

// ---- Watchdog -----------------------------------------------------------------------
int Watchdog_Disable();
int Watchdog_Enable();

// ---- Service ------------------------------------------------------------------------
// The record of the servers on port 10008.
extern ModuleServer g_tModuleServer;

// Start-up after the logger: the records cleared, the locks made, the server record
// filled. Returns 0.
int Update_Service_Init();
// Starts the UDP and then the TCP server; their results are not examined.
void Update_Service_StartServers();
// The main loop; never returns.
[[noreturn]] void Update_Service_Run();
