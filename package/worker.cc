// The worker "DoUpdate": installs the items of the current task one after the other.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/base.h"
#include "common/log.h"
#include "package/internal.h"
#include "package/package.h"

using updata_detail::ItemStream;
using updata_detail::PathWord;
using updata_detail::RunCommand;

namespace {
constexpr const char *kOp = "DoUpdate";
constexpr UpdataFoldedFacts kTypeFacts = Updata_FoldTypeFacts();
}  // namespace

void *UpdataSvrMgr::UpdataThread(ThreadHandle, void *manager) {
  auto *self = static_cast<UpdataSvrMgr *>(manager);
  if (self == nullptr) {
    std::printf("[%s.%d]\n", "UpdataThread", __LINE__);
    return nullptr;
  }
  if (self->DoUpdate() < 0) {
    std::printf("[%s.%d]\n", "UpdataThread", __LINE__);
    self->m_iState = 0;
  }
  std::printf("[%s.%d]\n", "UpdataThread", __LINE__);
  std::fflush(stdout);
  return nullptr;
}

int UpdataSvrMgr::DoUpdate() {
  std::printf("[%s.%d] m_uPackageOffsetsNum = %d\n", kOp, __LINE__,
              static_cast<int>(m_uPackageOffsetsNum));
  for (std::uint32_t i = 0; i < m_uPackageOffsetsNum; ++i) {
    const std::uint32_t offset = m_pPackageOffsets[i];
    unsigned char raw[kUpdataItemHeaderSize];
    const unsigned char *header = raw;
    const unsigned char *data = nullptr;
    if (m_bFromFile) {
      std::size_t n = 0;
      if (fseeko(m_pFile.get(), static_cast<off_t>(offset), SEEK_SET) == 0)
        n = std::fread(raw, 1, sizeof raw, m_pFile.get());
      if (n < sizeof raw) {
        UPDATA_ERR(kOp, "[%d/%d]Read file failed lRet = %d %d\n", static_cast<int>(i),
                   static_cast<int>(m_uPackageOffsetsNum), static_cast<int>(n),
                   static_cast<int>(kUpdataItemHeaderSize));
        return -1;
      }
    } else {
      header = m_pPackage + offset;
      data = header + kUpdataItemHeaderSize;
    }
    UpdataItemHeader item{};
    UpdataItemHeader_Decode(header, &item);
    if (item.uMagicNumber != kUpdataItemMagic) {
      UPDATA_ERR(kOp, "uMagicNumber = %x\n", item.uMagicNumber);
      return -1;
    }
    // The package was validated before the worker started; a header that differs now
    // (length, type, digest, the no-check flag) describes data nobody checked.
    if (std::memcmp(header, m_aItemHeader[i], kUpdataItemHeaderSize) != 0) {
      UPDATA_ERR(kOp, "package [%d] changed since validation : item header differs\n",
                 static_cast<int>(i));
      return -1;
    }
    m_uCurItem = i;
    m_uCurSize = item.uLength;
    UPDATA_INF(kOp, "package [%d] type = %d\n", static_cast<int>(i),
               static_cast<int>(item.UpdataType));
    if (InstallItem(item, data) != 0) return -1;
    LOG_DEBUG("package [%d] installed\n", static_cast<int>(i));
    m_uDoneSize += item.uLength;
  }
  // Configuration is only removed once every item is in place: a half-updated device
  // keeps its settings. The removal is flushed like every item before it: the job
  // reports success as soon as the worker ends, and a power cut a moment later must
  // not bring the old settings back under the new firmware.
  if (m_bClearCfg) {
    RunCommand("rm -rf " + PathWord(Updata_GetEnvironment().szCfgDir) + "/*");
    RunCommand("sync");
  }
  return 0;
}

int UpdataSvrMgr::InstallItem(const UpdataItemHeader &item, const unsigned char *data) {
  const UpdataTypeFacts type = Updata_TypeFacts(kTypeFacts, item.UpdataType);
  switch (type.eInstall) {
    case UpdataInstall::kMtd:
      return InstallMtd(type.uMtd, item, data);
    case UpdataInstall::kMtdByIndex:
      if (item.uMtdIndex == 0) {
        m_bPartProgress = 0;
        return 0;
      }
      // An index beyond the devices the flash writer knows reaches it all the same: its
      // refusal fails the task, which is how such a package has always ended.
      return InstallMtd(item.uMtdIndex - 1, item, data);
    case UpdataInstall::kMtdByName:
      return InstallMtdByName(item, data);
    case UpdataInstall::kFile:
      return InstallFileOrArchive(item, data, false);
    case UpdataInstall::kArchive:
      return InstallFileOrArchive(item, data, true);
    case UpdataInstall::kFlashTool:
      return InstallFlashTool(item, data);
    case UpdataInstall::kNothingMtd:
      m_bPartProgress = 0;
      return 0;
    case UpdataInstall::kNothing:
    case UpdataInstall::kSignature:
      return 0;
  }
  return 0;
}

bool UpdataSvrMgr::CheckedWhileInstalled(const UpdataItemHeader &item) const {
  return m_bFromFile && item.uNoCheck == 0 && item.uLength != 0;
}

void UpdataSvrMgr::PrintChanged() const {
  UPDATA_ERR(kOp, "package [%d] check failed while installing : data changed since validation\n",
             static_cast<int>(m_uCurItem));
}

int UpdataSvrMgr::InstallMtd(std::uint32_t device, const UpdataItemHeader &item,
                             const unsigned char *data) {
  m_bPartProgress = 0;
  const UpdataEnvironment &env = Updata_GetEnvironment();
  int ret = -1;
  if (m_bFromFile) {
    // The image is digested as the writer reads it; the verdict comes only once it is
    // on flash, and a mismatch then fails the task (the partition holds what was read).
    ItemStream verify;
    const bool check = CheckedWhileInstalled(item);
    FILE *source =
        check ? verify.Open(m_pFile.get(), item.uLength, updata_detail::kUpdataRereadWindow,
                            updata_detail::kUpdataItemStreamBuffer)
              : m_pFile.get();
    if (source != nullptr && env.pfnWriteFileMtd != nullptr)
      ret = env.pfnWriteFileMtd(device, source, item.uLength, 0, 0);
    if (ret == 0 && check && !verify.Verified(item.aMd5)) {
      PrintChanged();
      return -1;
    }
  } else if (env.pfnWriteMtd != nullptr) {
    ret = env.pfnWriteMtd(device, data, static_cast<int>(item.uLength), 0, 0);
  }
  if (ret != 0) {
    UPDATA_ERR(kOp, "Write mtd err : UpdataType = %d\n", static_cast<int>(item.UpdataType));
    return -1;
  }
  return 0;
}

int UpdataSvrMgr::InstallMtdByName(const UpdataItemHeader &item, const unsigned char *data) {
  m_bPartProgress = 0;
  if (item.uPathLen == 0) return 0;
  // Partition names are short; a name field longer than the item or than any name the
  // MTD table can hold is a name that cannot be read, and the item stays unwritten.
  if (item.uPathLen > item.uLength || item.uPathLen >= kUpdataPathAreaSize) {
    UPDATA_ERR(kOp, "partition name len %u invalid (item len %u)\n", item.uPathLen, item.uLength);
    return 0;
  }
  CommonPtr<char> name(static_cast<char *>(COMMON_MALLOC(static_cast<int>(item.uPathLen) + 1)));
  if (!name) return 0;
  std::memset(name.get(), 0, item.uPathLen + 1);
  // The digest covers the name and the image: both come through the checking stream.
  ItemStream verify;
  const bool check = CheckedWhileInstalled(item);
  FILE *source = nullptr;
  if (m_bFromFile) {
    source = check ? verify.Open(m_pFile.get(), item.uLength, updata_detail::kUpdataRereadWindow,
                                 updata_detail::kUpdataItemStreamBuffer)
                   : m_pFile.get();
    if (source == nullptr) {
      PrintChanged();
      return -1;
    }
    if (std::fread(name.get(), 1, item.uPathLen, source) != item.uPathLen) return 0;
  } else {
    std::memcpy(name.get(), data, item.uPathLen);
  }
  const unsigned image = item.uLength - item.uPathLen;
  const UpdataEnvironment &env = Updata_GetEnvironment();
  int ret = -1;
  if (m_bFromFile) {
    if (env.pfnWriteFileMtdByName != nullptr)
      ret = env.pfnWriteFileMtdByName(name.get(), source, image, 0, 0);
    // The line gives the item's whole length, name included, not the image's.
    std::printf("#Flash_WriteFileMtd (%s -> %d)\n", name.get(), static_cast<int>(item.uLength));
    if (ret == 0 && check && !verify.Verified(item.aMd5)) {
      PrintChanged();
      return -1;
    }
  } else {
    if (env.pfnWriteMtdByName != nullptr)
      ret = env.pfnWriteMtdByName(name.get(), data + item.uPathLen, static_cast<int>(image), 0, 0);
    std::printf("#Flash_WriteMtd (%s-> %d)\n", name.get(), static_cast<int>(item.uLength));
  }
  if (ret != 0) {
    UPDATA_ERR(kOp, "Write mtd err : UpdataType = %d\n", static_cast<int>(item.UpdataType));
    return -1;
  }
  return 0;
}

// Copies size payload bytes to target, from the package stream (in copy-buffer pieces)
// or from memory (in one write); returns the bytes written.
std::uint64_t UpdataSvrMgr::CopyPayload(FILE *target, FILE *from, const unsigned char *data,
                                        std::uint64_t size, unsigned char *buffer) {
  if (!m_bFromFile) return size == 0 ? 0 : std::fwrite(data, 1, size, target);
  if (buffer == nullptr || from == nullptr) return 0;
  std::uint64_t copied = 0;
  while (copied < size) {
    const std::size_t piece = size - copied < kUpdataCopyBufSize
                                  ? static_cast<std::size_t>(size - copied)
                                  : kUpdataCopyBufSize;
    const std::size_t got = std::fread(buffer, 1, piece, from);
    if (got != piece) {
      UPDATA_ERR(kOp, "read faild %d - > %d /%d/%d\n", static_cast<int>(piece),
                 static_cast<int>(got), static_cast<int>(size), static_cast<int>(copied));
      break;
    }
    if (std::fwrite(buffer, 1, piece, target) != piece) {
      UPDATA_ERR(kOp, "write faild %d - > %d  /%d/%d\n", static_cast<int>(piece),
                 static_cast<int>(piece), static_cast<int>(size), static_cast<int>(copied));
      break;
    }
    copied += piece;
  }
  return copied;
}

namespace {
// Closes a written target; data that could not be flushed was not written.
bool CloseTarget(FILE *target) { return std::fclose(target) == 0; }

// Reads and drops n bytes of from, through buffer: bytes that are not installed but
// still count for the digest.
bool Skip(FILE *from, std::uint64_t n, unsigned char *buffer, std::size_t size) {
  while (n > 0) {
    const std::size_t piece = n < size ? static_cast<std::size_t>(n) : size;
    if (std::fread(buffer, 1, piece, from) != piece) return false;
    n -= piece;
  }
  return true;
}

// The file a target path stands for: through symbolic links, so that putting the new
// file in place replaces the file a link points to and leaves the link as it was.
std::string ResolvedTarget(const std::string &target) {
  char *real = realpath(target.c_str(), nullptr);
  if (real == nullptr) return target;
  std::string resolved = real;
  std::free(real);
  return resolved;
}
}  // namespace

int UpdataSvrMgr::InstallFileOrArchive(const UpdataItemHeader &item, const unsigned char *data,
                                       bool archive) {
  m_bPartProgress = 1;
  m_iPartStep = 1;
  m_iPartPercent = 0;
  // File tasks read the path field into the area ahead of the copy buffer.
  ByteBuf buffer;
  std::string target;
  const bool fromFile = m_bFromFile != 0;
  const bool check = CheckedWhileInstalled(item);
  ItemStream verify;
  FILE *from = nullptr;
  bool ready = item.uPathLen <= item.uLength;
  const std::uint64_t payload = ready ? item.uLength - item.uPathLen : 0;
  if (ready && fromFile) {
    buffer.reset(new (std::nothrow) unsigned char[kUpdataPathAreaSize + kUpdataCopyBufSize]);
    from = check
               ? verify.Open(m_pFile.get(), item.uLength, 0, updata_detail::kUpdataItemStreamBuffer)
               : m_pFile.get();
    ready = buffer != nullptr && from != nullptr;
    if (ready && item.uPathLen <= kUpdataPathAreaSize) {
      ready = std::fread(buffer.get(), 1, item.uPathLen, from) == item.uPathLen;
    } else if (ready && archive) {
      // The archive's field is not used: pass over it without holding it.
      ready = Skip(from, item.uPathLen, buffer.get() + kUpdataPathAreaSize, kUpdataCopyBufSize);
    } else if (ready) {
      UPDATA_ERR(kOp, "file path len %u too long\n", item.uPathLen);
      ready = false;
    }
  }
  if (ready && !archive) {
    // The path must end inside its field; anything else would be read past it.
    const unsigned char *field = fromFile ? buffer.get() : data;
    if (field == nullptr || std::memchr(field, 0, item.uPathLen) == nullptr) {
      UPDATA_ERR(kOp, "file path not terminated in its field (len %u)\n", item.uPathLen);
      ready = false;
    } else {
      target = reinterpret_cast<const char *>(field);
    }
  }
  m_iPartStep = 2;
  // A file or archive that cannot be opened, read or written does not fail the task:
  // the item counts as handled and the next one is installed, as cameras have always
  // done. Only data that changed since validation fails it.
  int result = 0;
  if (ready) {
    m_iPartPercent = 0;
    const UpdataEnvironment &env = Updata_GetEnvironment();
    // A file goes in place only once all of it is written and its digest holds: until
    // then the old file stays as it was.
    if (archive) target = m_szTarPath;
    const std::string finalPath = archive ? target : ResolvedTarget(target);
    const std::string writtenTo = archive ? target : finalPath + ".part";
    FILE *out =
        archive ? std::fopen(target.c_str(), "wb+e") : env.pfnOpenItemFile(writtenTo.c_str());
    if (out == nullptr) {
      UPDATA_ERR(kOp, "open file failed [%s]\n", target.c_str());
    } else {
      unsigned char *copy = buffer ? buffer.get() + kUpdataPathAreaSize : nullptr;
      const unsigned char *source = data != nullptr ? data + item.uPathLen : nullptr;
      std::uint64_t written = CopyPayload(out, from, source, payload, copy);
      // A file's data is on the storage before its new name is: the "sync" after the
      // item makes the rename durable, and a cut before it leaves the old file.
      if (!archive && written == payload && env.pfnFlushItemFile(out) != 0) written = 0;
      if (!CloseTarget(out)) written = 0;
      const bool changed = written == payload && check && !verify.Verified(item.aMd5);
      if (written != payload || changed) {
        if (changed) {
          PrintChanged();
          result = -1;
        } else {
          UPDATA_ERR(kOp, "Channel logo /tar write failed : %d, %d\n", static_cast<int>(written),
                     static_cast<int>(payload));
        }
        if (archive) {
          m_iPartStep = 3;
          m_iPartPercent = 0;
          RunCommand("rm -rf " + PathWord(target));
        } else {
          env.pfnCommitItemFile(writtenTo.c_str(), finalPath.c_str(), 0);
        }
      } else if (archive) {
        m_iPartPercent = 50;
        m_iPartStep = 2;
        RunCommand("tar -xzvf " + PathWord(target) + " -C " + PathWord(env.szUnpackRoot));
        m_iPartStep = 3;
        m_iPartPercent = 0;
        RunCommand("rm -rf " + PathWord(target));
      } else if (env.pfnCommitItemFile(writtenTo.c_str(), finalPath.c_str(), 1) != 0) {
        UPDATA_ERR(kOp, "Channel logo /tar write failed : %d, %d\n", 0, static_cast<int>(payload));
        env.pfnCommitItemFile(writtenTo.c_str(), finalPath.c_str(), 0);
      }
    }
  }
  RunCommand("sync");
  // The second figure is 9 for files and archives alike: the line is the one field logs
  // have always shown.
  std::printf("%d ---- %d \n", static_cast<int>(item.UpdataType), 9);
  m_iPartStep = 4;
  return result;
}

int UpdataSvrMgr::InstallFlashTool(const UpdataItemHeader &item, const unsigned char *data) {
  const UpdataEnvironment &env = Updata_GetEnvironment();
  FILE *out = std::fopen(env.szFlashToolFile.c_str(), "wb+e");
  m_bPartProgress = 1;
  m_iPartStep = 1;
  m_iPartPercent = 0;
  if (out == nullptr) {
    m_iPartStep = 4;
    return 0;
  }
  CommonPtr<unsigned char> buffer;
  ItemStream verify;
  const bool check = CheckedWhileInstalled(item);
  FILE *from = nullptr;
  if (m_bFromFile) {
    buffer.reset(static_cast<unsigned char *>(COMMON_MALLOC(static_cast<int>(kUpdataCopyBufSize))));
    from = check
               ? verify.Open(m_pFile.get(), item.uLength, 0, updata_detail::kUpdataItemStreamBuffer)
               : m_pFile.get();
  }
  std::uint64_t written = CopyPayload(out, from, data, item.uLength, buffer.get());
  buffer.reset();
  if (!CloseTarget(out)) written = 0;
  m_iPartStep = 3;
  m_iPartPercent = 0;
  // The flash tool gets the image only once its digest holds.
  const bool changed = written == item.uLength && check && !verify.Verified(item.aMd5);
  if (changed) PrintChanged();
  const std::string file = PathWord(env.szFlashToolFile);
  if (written == item.uLength && !changed)
    RunCommand(PathWord(env.szFlashTool) + " " + file + ";rm " + file + ";");
  else
    RunCommand("rm " + file + ";");
  m_iPartStep = 4;
  return changed ? -1 : 0;
}
