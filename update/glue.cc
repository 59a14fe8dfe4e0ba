// The layer between the update job and the package manager, and the board-type
// override "boardtype.txt" beside a package.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "package/package.h"
#include "update/internal.h"

namespace {

// Used only while g_UpdateLock is held.
struct UpgradeGlue {
  UpdataSvrMgr *pMgr;
  unsigned int uBoardType;  // the chip's, handed on when no override applies
  int nTaskCount;
  int nMaxProgress;
};
UpgradeGlue g_tGlue;

UpdataSvrMgr *Manager() {
  if (g_tGlue.pMgr == nullptr) g_tGlue.pMgr = UpdataSvrMgr::GetUpdataItem();
  return g_tGlue.pMgr;
}

constexpr int kBoardFileBufSize = 260;
constexpr int kBoardFileReadMax = 250;
constexpr char kBoardFileName[] = "boardtype.txt";

// The number between the first two "#" of text: at most its first four hex digits. A
// character that is neither "#" nor a hex digit ends the scan without a number.
bool ScanBoardType(const char *text, unsigned int *boardType) {
  const std::size_t length = std::strlen(text);
  std::size_t start = 0;
  bool open = false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '#') {
      if (!open) {
        open = true;
        start = i + 1;
        continue;
      }
      unsigned int value = 0;
      for (std::size_t k = start; k < i && k < start + 4; ++k) {
        const char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        value =
            value * 16 + static_cast<unsigned int>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
      }
      *boardType = value;
      return true;
    }
    if (!std::isxdigit(c)) return false;
  }
  return false;
}

// The board type named by "boardtype.txt" in the package's directory, if any.
bool BoardTypeOverride(const char *path, unsigned int *boardType) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  // The file's name and then its text share one buffer.
  char buffer[kBoardFileBufSize] = {};
  const std::size_t dirLength = static_cast<std::size_t>(slash - path) + 1;
  if (dirLength + sizeof(kBoardFileName) > sizeof(buffer)) {
    LOG_WARN("package directory too long for %s, no board-type override\n", kBoardFileName);
    return false;
  }
  std::memcpy(buffer, path, dirLength);
  std::memcpy(buffer + dirLength, kBoardFileName, sizeof(kBoardFileName));
  FILE *file = std::fopen(buffer, "r");
  if (file == nullptr) return false;
  std::memset(buffer, 0, sizeof(buffer));
  const std::size_t got = std::fread(buffer, 1, kBoardFileReadMax, file);
  std::fclose(file);
  if (got == 0 || std::strlen(buffer) <= 2) return false;
  return ScanBoardType(buffer, boardType);
}

// The current task's status: true with its state, after the highest progress has been
// brought up to date; false, after the line that says so, when it cannot be read.
bool ReadTaskStatus(UpdataSvrMgr *mgr, int handle, int *state) {
  int percent = 0;
  if (mgr->GetTaskStatus(handle, state, &percent) != 1) {
    std::printf("[UPDATE]Get status err\n");
    std::fflush(stdout);
    return false;
  }
  if (percent > g_tGlue.nMaxProgress) g_tGlue.nMaxProgress = percent;
  return true;
}

}  // namespace

void ZELT_UpdateServer_SetBoardType(unsigned int boardType) {
  if (Manager() == nullptr) return;
  g_tGlue.uBoardType = boardType;
}

int ZELT_UpdateServer_CreateUpgrade(const char *path) {
  if (path == nullptr) return -1;
  UpdataSvrMgr *mgr = Manager();
  if (mgr == nullptr) {
    std::printf("mgr  = NULL ");
    std::fflush(stdout);
    return -1;
  }
  if (g_tGlue.nTaskCount < 0) g_tGlue.nTaskCount = 0;
  if (g_tGlue.nTaskCount != 0) {
    std::printf("error:update =%d\n", g_tGlue.nTaskCount);
    std::fflush(stdout);
    return -1;
  }
  g_tGlue.nTaskCount = 1;
  g_tGlue.nMaxProgress = 0;

  unsigned int boardType = 0;
  mgr->SetBoardType(BoardTypeOverride(path, &boardType) ? boardType : g_tGlue.uBoardType);

  const int handle = mgr->CreateTaskFile(path);
  if (handle < 0 && --g_tGlue.nTaskCount < 0) g_tGlue.nTaskCount = 0;
  return handle;
}

const char *ZELT_UpdateServer_GetSignatureRefusal() {
  UpdataSvrMgr *mgr = g_tGlue.pMgr;
  return mgr == nullptr ? "" : mgr->SignatureRefusal();
}

int ZELT_UpdateServer_GetUpgradeState(int handle) {
  UpdataSvrMgr *mgr = Manager();
  if (mgr == nullptr || g_tGlue.nTaskCount <= 0) return -1;
  int state = 0;
  if (!ReadTaskStatus(mgr, handle, &state)) return -1;
  if (state == -1) return 3;
  if (state == 0) return 1;
  return 2;
}

int ZELT_UpdateServer_GetUpgradeProgress(int handle) {
  UpdataSvrMgr *mgr = Manager();
  // Without a manager the progress is 0, not the -1 of a missing task: a status request
  // then shows an update that has not begun rather than an error.
  if (mgr == nullptr) return 0;
  if (g_tGlue.nTaskCount <= 0) return -1;
  int state = 0;
  if (!ReadTaskStatus(mgr, handle, &state)) return -1;
  return g_tGlue.nMaxProgress;
}

int ZELT_UpdateServer_DestroyUpgrade(int handle) {
  if (g_tGlue.pMgr == nullptr || g_tGlue.nTaskCount <= 0) return 0;
  const int result = g_tGlue.pMgr->DestroyTask(handle);
  if (--g_tGlue.nTaskCount < 0) g_tGlue.nTaskCount = 0;
  return result;
}

namespace update_detail {
bool ScanBoardTypeForTest(const char *text, unsigned int *boardType) {
  return ScanBoardType(text, boardType);
}
void ResetGlue() {
  g_tGlue.uBoardType = 0;
  g_tGlue.nTaskCount = 0;
  g_tGlue.nMaxProgress = 0;
}
}  // namespace update_detail
