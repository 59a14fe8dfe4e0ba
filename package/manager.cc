// The manager instance, task handles, status and destruction.
#include <cstdio>
#include <cstring>
#include <new>

#include "package/internal.h"
#include "package/package.h"

UpdataSvrMgr *UpdataSvrMgr::theUpdataManager = nullptr;

UpdataSvrMgr::UpdataSvrMgr() { Common_Lock_Create(&m_hLock, "Update_lock"); }

// Frees only what was created: the thread handle first, which per the class's contract waits for a
// running worker, then the lock and the MD5 context.
UpdataSvrMgr::~UpdataSvrMgr() {
  if (m_hThread != nullptr) Common_Thread_Destroy(&m_hThread);
  if (m_hLock != nullptr) Common_Lock_Destroy(&m_hLock);
  if (m_pMd5 != nullptr) Common_Md5_Destroy(&m_pMd5);
}

// Built lazily on first call; an instance whose lock could not be created is deleted, so the
// pointer stays null and a later call tries again.
UpdataSvrMgr *UpdataSvrMgr::GetUpdataItem() {
  if (theUpdataManager == nullptr) {
    auto *manager = new (std::nothrow) UpdataSvrMgr();
    if (manager != nullptr && manager->m_hLock == nullptr) {
      delete manager;
      manager = nullptr;
    }
    theUpdataManager = manager;
  }
  if (theUpdataManager == nullptr) {
    UPDATA_ERR("GetUpdataItem", "GetMgrItem err\n");
  }
  return theUpdataManager;
}

void UpdataSvrMgr::ReleaseUpdataItem() {
  delete theUpdataManager;
  theUpdataManager = nullptr;
}

void UpdataSvrMgr::SetBoardType(unsigned int boardType) { m_uBoardType = boardType; }

// Handles count down from 0x7FFFFFFF, so the first task gets 0x7FFFFFFE; from 0 the next handle
// wraps back to 0x7FFFFFFF.
int UpdataSvrMgr::NextHandle() const { return m_iHandle - 1 < 0 ? 0x7FFFFFFF : m_iHandle - 1; }

void UpdataSvrMgr::ResetProgress() {
  m_uTotalSize = 0;
  m_uCurSize = 0;
  m_uDoneSize = 0;
  m_bPartProgress = 0;
}

// On success the task lock stays held by this thread until DestroyTask releases it, which keeps
// other threads from creating a task meanwhile.
int UpdataSvrMgr::TakeTask(const char *op, bool fromFile) {
  if (fromFile) std::printf("[%d/%s]pthread_mutex_trylock\n", __LINE__, op);
  // Another thread's task holds the lock until its DestroyTask.
  if (Common_Lock_TryLock(m_hLock) != 0) {
    UPDATA_ERR(op, "Updata task create now%s", fromFile ? "\n" : "");
    return -1;
  }
  if (fromFile) std::printf("[%d/%s]pthread_mutex_trylock over\n", __LINE__, op);
  // The lock is recursive, so the owning thread gets here while its task still exists.
  if (m_bTaskExist) {
    UPDATA_ERR(op, "Updata now%s", fromFile ? "\n" : "");
    Common_Lock_Unlock(m_hLock);
    return -1;
  }
  return 0;
}

int UpdataSvrMgr::StartWorker(const char *op, bool fromFile) {
  // The state is set before the thread starts, so a worker that fails at once can lower it without
  // being overwritten; the handle and task flag change only once the thread exists.
  m_iState = 1;
  int ret = Common_Thread_Create(&m_hThread, "DoUpdate", 0, 0, UpdataThread, this);
  if (ret != 0) {
    UPDATA_ERR(op, "UpdataThread create err : ret = %d%s", ret, fromFile ? "\n" : "");
    return -1;
  }
  m_bTaskExist = 1;
  m_iHandle = NextHandle();
  if (fromFile) UPDATA_INF(op, "update handle = %x\n", m_iHandle);
  return m_iHandle;
}

int UpdataSvrMgr::GetTaskStatus(int handle, int *state, int *percent) {
  static constexpr const char *kOp = "GetTaskStatus";
  if (handle != m_iHandle) {
    UPDATA_ERR(kOp, "Handle is not valid\n");
    return 0;
  }
  if (!m_bTaskExist) {
    UPDATA_ERR(kOp, "Handle is not exist\n");
    return 0;
  }
  int s = 0;
  int p = 0;
  const std::uint64_t total = m_uTotalSize;
  const std::uint64_t done = m_uDoneSize;
  // Order matters: failure wins over everything, an empty total means nothing to install, and only
  // a matching done total yields state 0 with 100.
  if (m_iState == 0) {
    s = -1;
  } else if (total == 0) {
    s = 1;
  } else if (done == total) {
    p = 100;
  } else {
    s = 2;
    std::uint64_t value = 0;
    int share = 0;
    // When the current item's share is unknown, only finished items count; e.g. total 1000, done
    // 400, current item 200 at share 50 gives (40000 + 10000) / 1000 = 50.
    if (ItemPercent(&share) != 0) {
      value = done * 100 / total;
    } else {
      value = (done * 100 + m_uCurSize * static_cast<std::uint64_t>(share)) / total;
    }
    // 100 is kept for a finished task; a reading that mixes old and new figures must
    // not claim it.
    p = value >= 100 ? 99 : static_cast<int>(value);
  }
  if (state != nullptr) *state = s;
  if (percent != nullptr) *percent = p;
  return 1;
}

// The current item's share (0..100) of its own length; -1 when the flash writer cannot
// tell.
int UpdataSvrMgr::ItemPercent(int *share) const {
  int step = 0;
  int percent = 0;
  // The worker's own figures replace the flash writer's while m_bPartProgress is set.
  if (m_bPartProgress) {
    step = m_iPartStep;
    percent = m_iPartPercent;
  } else {
    auto progress = Updata_GetEnvironment().pfnGetProgress;
    if (progress == nullptr || progress(&step, &percent) != 0) return -1;
  }
  auto atLeastOne = [](int v) { return v < 1 ? 1 : v; };
  // Steps 2, 3 and 4 fill 0..30, 30..70 and 70..100 of the item; e.g. step 3 at 50 % gives 30 + 20
  // = 50. A started step counts at least 1; unknown steps count 0.
  switch (step) {
    case 0:
      *share = 100;
      break;
    case 2:
      *share = atLeastOne(percent * 3 / 10);
      break;
    case 3:
      *share = 30 + atLeastOne(percent * 4 / 10);
      break;
    case 4:
      *share = 70 + atLeastOne(percent * 3 / 10);
      break;
    default:
      *share = 0;
      break;
  }
  if (*share > 100) *share = 100;
  if (*share < 0) *share = 0;
  return 0;
}

int UpdataSvrMgr::DestroyTask(int handle) {
  static constexpr const char *kOp = "DestroyTask";
  if (handle != m_iHandle) {
    UPDATA_ERR(kOp, "Handle is not valid\n");
    return 0;
  }
  if (!m_bTaskExist) {
    UPDATA_ERR(kOp, "Handle is not exist\n");
    return 0;
  }
  // The worker is waited for before its file, buffers and offsets are released, and the lock is
  // freed last so no new task starts mid-cleanup.
  Common_Thread_Destroy(&m_hThread);
  m_pFile.reset();
  m_pReadBuf.reset();
  m_pPackageOffsets.reset();
  m_pPackage = nullptr;
  m_bTaskExist = 0;
  ResetProgress();
  Common_Lock_Unlock(m_hLock);
  return 1;
}
