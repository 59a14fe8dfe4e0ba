// The update job: one step a second on the main thread, from stopping the other
// modules through download, digest check and board-type choice to installation.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "update/internal.h"

namespace {

using update_detail::FormatCommand;
using update_detail::RunCommand;
using update_detail::UpdateFile;

// Commands of the job fit this buffer whole or are not run at all: a command cut
// short could run something other than what was meant.
constexpr std::size_t kJobCommandSize = 128;
using JobCommand = std::array<char, kJobCommandSize>;

constexpr char kKillModules[] =
    "killall zelt_boardsystem zelt_ptz zelt_record zelt_filemanage zelt_alarm zelt_mediaserver "
    "zelt_smartserver";
constexpr int kMaxStalledChecks = 30;
constexpr unsigned int kDigestTimeoutMs = 5000;

void RemoveUpdateFile() { unlink(UpdateFile()); }

// A job that fails once the download may have begun: the download target goes (for a
// local-file job too, which never used it: the camera has always cleared it there) and
// the job ends with -1. False, for the step that ends with it.
bool FailJob() {
  RemoveUpdateFile();
  UpdateInfoFree(-1);
  return false;
}

std::string Quoted(const char *text) { return Common_ShellQuote(text != nullptr ? text : ""); }

// The tftp client fetches szFilePath from szServer (and port) into the update file.
bool TftpCommand(const UpdateInfo &job, JobCommand &command) {
  const std::string file = Quoted(job.szFilePath);
  const std::string server = Quoted(job.szServer);
  if (job.nServerPort > 0)
    return FormatCommand(command.data(), command.size(), "tftp -g -l %s -r %s %s %d", UpdateFile(),
                         file.c_str(), server.c_str(), job.nServerPort);
  return FormatCommand(command.data(), command.size(), "tftp -g -l %s -r %s %s", UpdateFile(),
                       file.c_str(), server.c_str());
}

// ftpget logs in with user name and password only when both are given, else
// anonymously.
bool FtpCommand(const UpdateInfo &job, JobCommand &command) {
  std::string password;
  std::string login;
  if (job.szUserName != nullptr && job.szPassword != nullptr) {
    password = Quoted(job.szPassword);
    login = " -u " + Quoted(job.szUserName) + " -p " + password;
  }
  const std::string port = job.nServerPort > 0 ? " -P " + std::to_string(job.nServerPort) : "";
  const bool fits = FormatCommand(command.data(), command.size(), "ftpget%s%s %s %s %s",
                                  login.c_str(), port.c_str(), Quoted(job.szServer).c_str(),
                                  UpdateFile(), Quoted(job.szFilePath).c_str());
  explicit_bzero(password.data(), password.size());
  explicit_bzero(login.data(), login.size());
  return fits;
}

// Phase 0: the other modules stop and the file is fetched (inside this step).
// False when the job has ended.
bool StartTransfer(UpdateInfo &job) {
  std::printf("[Update] kill some modules ,ready to update\n");
  std::fflush(stdout);
  RunCommand(kKillModules);
  // The modules just stopped are the ones that fed the watchdog, a feed at a time, each
  // an open of the device. A feed between the job's accept and this point started the
  // watchdog again (an open starts it), or held the device so that the accept could not
  // switch it off; stopped, it would then reset the camera in the middle of the
  // download. Now that nothing feeds it, it is switched off once more.
  Watchdog_Disable();
  job.nUpdateStatus.nPartial = kPhaseTransfer;
  // The milestones of a job carry the log's millisecond stamps: where an update spends
  // its time can be read from the log alone.
  LOG_DEBUG("modules stopped\n");

  if (job.nTransMode == kTransLocalFile) {
    job.nUpdateStatus.nPartial = kPhaseFilePresent;
    return true;
  }
  // Nothing has been fetched yet: a job refused here leaves the download target as it
  // was.
  if ((job.nTransMode != kTransTftp && job.nTransMode != kTransFtp) || job.szFilePath == nullptr ||
      job.szServer == nullptr) {
    UpdateInfoFree(-1);
    return false;
  }
  JobCommand command{};
  const bool fits =
      job.nTransMode == kTransTftp ? TftpCommand(job, command) : FtpCommand(job, command);
  if (!fits) {
    LOG_ERR("download command longer than %zu characters, update refused\n", kJobCommandSize - 1);
    UpdateInfoFree(-1);
    return false;
  }
  RunCommand(command.data());
  explicit_bzero(command.data(), command.size());
  LOG_DEBUG("download command ended\n");
  job.nUpdateStatus.nPartial = kPhaseDownloaded;
  return true;
}

// Phase 2: an announced size with an empty file means the download has not arrived.
// False when the step ends here.
bool CheckDownload(UpdateInfo &job) {
  struct stat st {};
  const long long size = stat(UpdateFile(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (size == 0 && job.nFileSize > 0) {
    if (++job.nUpdateStatus.nFailCnt > kMaxStalledChecks) {
      LOG_ERR("g_tUpdatInfo.nUpdateStatus.nFailCnt = %d\n", job.nUpdateStatus.nFailCnt);
      return FailJob();
    }
    return false;
  }
  job.nUpdateStatus.nProgress = 50;
  job.nUpdateStatus.nPartProgress = 100;
  job.nUpdateStatus.nPartial = kPhaseFilePresent;
  return true;
}

const char *PackageFile(const UpdateInfo &job) {
  return job.nTransMode == kTransLocalFile ? job.szFilePath : UpdateFile();
}

// Phase 3: the file's MD5 digest against the expected one. False when the job ended.
bool CheckDigest(UpdateInfo &job) {
  const char *file = PackageFile(job);
  if (job.nMd5sum == nullptr || file == nullptr) return FailJob();
  JobCommand command{};
  if (!FormatCommand(command.data(), command.size(), "md5sum %s | awk '{print $1}'",
                     Quoted(file).c_str())) {
    LOG_ERR("digest command longer than %zu characters, update refused\n", kJobCommandSize - 1);
    return FailJob();
  }
  char output[128] = {};
  if (update_detail::Seams().pfnExeCmd(command.data(), kDigestTimeoutMs, output, sizeof(output)) !=
      0) {
    LOG_ERR("Get Md5 Fail!!!!!!!!!!\n");
    return FailJob();
  }
  // Compared over the length of the expected text only, as the camera always has: a
  // client's digest in capitals matches, and so does a shortened one, even an empty one.
  if (Common_StrnCaseCmp(output, job.nMd5sum, static_cast<int>(std::strlen(job.nMd5sum))) != 0) {
    LOG_ERR("buf = %s\ng_tUpdatInfo.nMd5sum = %s\n", output, job.nMd5sum);
    return FailJob();
  }
  LOG_DEBUG("package digest agrees\n");
  job.nUpdateStatus.nPartial = kPhaseDigestOk;
  return true;
}

// Phase 4: the package task starts for the board this device is.
bool CreateTask(UpdateInfo &job) {
  unsigned int boardType = 0;
  const char *chip = GetChipSerial();
  if (chip != nullptr && chip[0] != '\0') {
    char digits[5] = {};
    std::memcpy(digits, chip, 4);
    boardType = static_cast<unsigned int>(std::strtoul(digits, nullptr, 16));
  }
  ZELT_UpdateServer_SetBoardType(boardType);
  const int handle = ZELT_UpdateServer_CreateUpgrade(PackageFile(job));
  if (handle < 0) {
    LOG_ERR("lUpgradeHandle error!!!!!!!!!!\n");
    const char *refusal = ZELT_UpdateServer_GetSignatureRefusal();
    if (refusal[0] != '\0') LOG_ERR("package signature refused: %s\n", refusal);
    return FailJob();
  }
  LOG_DEBUG("package validated, installing\n");
  job.lUpgradeHandle = handle;
  job.nUpdateStatus.nPartial = kPhaseInstalling;
  return true;
}

// Phase 5: following the package task to its end.
void FollowTask(UpdateInfo &job) {
  const int state = ZELT_UpdateServer_GetUpgradeState(job.lUpgradeHandle);
  LOG_ERR("ZELT_UpdateServer_GetUpgradeState = %d!!!!!!!!!!!!!!\n", state);
  if (state == 1) {
    ZELT_UpdateServer_DestroyUpgrade(job.lUpgradeHandle);
    job.lUpgradeHandle = -1;
    job.nUpdateStatus.nPartial = kPhaseFinished;
    job.nUpdateStatus.nProgress = 100;
    job.nUpdateStatus.nPartProgress = 100;
    RemoveUpdateFile();
    UpdateInfoFree(0);
  } else if (state == 3 || state == -1) {
    // The package that failed to install stays at the download target: only the
    // failures before installation clear it.
    UpdateInfoFree(-1);
  }
}

}  // namespace

int Update_Thread() {
  CommonLockGuard guard(g_UpdateLock);
  UpdateInfo &job = g_tUpdatInfo;
  if (job.nStatus == 0) return 0;

  if (job.nUpdateStatus.nPartial == kPhaseAccepted && !StartTransfer(job)) return 0;
  if (job.nUpdateStatus.nPartial == kPhaseDownloaded && !CheckDownload(job)) return 0;

  if (job.nUpdateStatus.nResult == kResultCancelled) {
    LOG_ERR("Cancel update!!!!!!!!!!!!!!\n");
    RemoveUpdateFile();
    UpdateInfoFree(-2);
    return 0;
  }
  if (job.nUpdateStatus.nPartial == kPhaseFilePresent && !CheckDigest(job)) return 0;
  if (job.nUpdateStatus.nPartial == kPhaseDigestOk && !CreateTask(job)) return 0;
  if (job.nUpdateStatus.nPartial == kPhaseInstalling) FollowTask(job);
  return 0;
}

int UpdateInfoFree(int result) {
  CommonLockGuard guard(g_UpdateLock);
  UpdateInfo &job = g_tUpdatInfo;
  update_detail::ReleaseJobTexts(job, "UpdateInfoFree");
  if (job.lUpgradeHandle != -1) {
    ZELT_UpdateServer_DestroyUpgrade(job.lUpgradeHandle);
    job.lUpgradeHandle = -1;
  }
  job.nStatus = 0;
  job.nUpdateStatus.nResult = result;
  Watchdog_Enable();
  return 0;
}
