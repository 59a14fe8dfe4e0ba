// Starting an update job, and reading or cancelling it through its URI.
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "update/internal.h"

namespace update_detail {
namespace {

char *CopyText(JsonNode *request, const char *path) {
  const char *text = GetText(request, path);
  return text != nullptr ? Common_Strdup(text, "StartJob", __LINE__) : nullptr;
}

// Every owned text of the record goes before the record is cleared (an ended job has
// already released them; this only guards against a leak).
void ClearJob(UpdateInfo &job) {
  ReleaseJobTexts(job, "StartJob");
  std::memset(&job, 0, sizeof(job));
  job.nTransMode = -1;
  job.lUpgradeHandle = -1;
}

// The sequence number in bits 0 to 7, the wall-clock seconds modulo 32768 in bits 16
// to 30: ids differ between jobs started in the same second.
int NextUpdateId() {
  g_nUpdateSeq = (g_nUpdateSeq + 1) % 256;
  std::int64_t seconds = 0;
  Common_GetTimeOfDay(&seconds, nullptr);
  return g_nUpdateSeq + 65536 * static_cast<int>(seconds % 32768);
}

}  // namespace

JsonNode *StartJob(JsonNode *request, const char * /*uri*/, const char * /*method*/, int *code) {
  CommonLockGuard guard(g_UpdateLock);
  UpdateInfo &job = g_tUpdatInfo;
  LOG_INFO("g_tUpdatInfo.nStatus = %d\n", job.nStatus);
  if (job.nStatus != 0) {
    // The phase of the job that is running.
    LOG_ERR("Updating[%d]!!!!\n", job.nUpdateStatus.nPartial);
    *code = kCodeFailed;
    return nullptr;
  }

  ClearJob(job);
  int mode = -1;
  if (GetNumber(request, "/Data/TransMode", &mode)) job.nTransMode = mode;
  if (job.nTransMode != kTransTftp && job.nTransMode != kTransFtp &&
      job.nTransMode != kTransLocalFile) {
    LOG_ERR("nTransMode[%d] not support!!!!\n", job.nTransMode);
    *code = kCodeFailed;
    return nullptr;
  }
  job.nMd5sum = CopyText(request, "/Data/Md5sum");
  job.szFilePath = CopyText(request, "/Data/FilePath");
  GetNumber(request, "/Data/FileSize", &job.nFileSize);

  JsonPtr answer(NewAnswer(true));
  std::snprintf(job.szUri, sizeof(job.szUri), "%s%d", kUriJobPrefix, NextUpdateId());
  if (answer) {
    PutNumber(answer.get(), "Header/Code", 0);
    PutNumber(answer.get(), "Data/Timeout", kJobTimeoutS);
    PutText(answer.get(), "Data/Uri", job.szUri);
  }

  if (job.nTransMode == kTransTftp) {
    job.szServer = CopyText(request, "/Data/TftpServer");
    GetNumber(request, "/Data/TftpPort", &job.nServerPort);
  } else if (job.nTransMode == kTransFtp) {
    job.szServer = CopyText(request, "/Data/FtpServer");
    GetNumber(request, "/Data/FtpPort", &job.nServerPort);
    job.szUserName = CopyText(request, "/Data/UserName");
    job.szPassword = CopyText(request, "/Data/Password");
  }

  if (answer) {
    JsonText text(Common_Json_ToText(answer.get(), nullptr));
    LOG_INFO("pJsonOut:%s \n", text ? text.get() : "");
  }
  Watchdog_Disable();
  job.nStatus = 1;
  *code = 0;
  return answer.release();
}

JsonNode *JobStatus(JsonNode * /*request*/, const char *uri, const char *method, int *code) {
  CommonLockGuard guard(g_UpdateLock);
  UpdateInfo &job = g_tUpdatInfo;
  // Only as many characters as the job's URI holds are compared.
  if (Common_StrnCaseCmp(uri, job.szUri, static_cast<int>(strnlen(job.szUri, kUpdateUriSize))) !=
      0) {
    *code = kCodeFailed;
    return nullptr;
  }
  UpdateStatus &status = job.nUpdateStatus;
  if (Common_StrCaseCmp(method, "delete") == 0) {
    if (status.nPartial == kPhaseFinished && job.nStatus == 0) {
      *code = kCodeOk;
    } else {
      // The next job step sees the order and ends the job.
      *code = kCodeCancelUnfinished;
      status.nResult = kResultCancelled;
    }
    Watchdog_Enable();
    return nullptr;
  }
  if (Common_StrCaseCmp(method, "get") != 0) {
    *code = kCodeFailed;
    return nullptr;
  }
  if (status.nPartial == kPhaseInstalling && job.nStatus != 0) {
    status.nPartProgress = ZELT_UpdateServer_GetUpgradeProgress(job.lUpgradeHandle);
    status.nProgress = status.nPartProgress / 2 + 50;
  }
  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  PutNumber(answer.get(), "Header/Code", 0);
  PutNumber(answer.get(), "Data/Partial", status.nPartial);
  PutNumber(answer.get(), "Data/Progress", status.nProgress);
  PutNumber(answer.get(), "Data/PartProgress", status.nPartProgress);
  PutNumber(answer.get(), "Data/Status", status.nResult);
  *code = 0;
  return answer.release();
}

}  // namespace update_detail
