// Task creation: validation of a package file or a package in memory, then the start
// of the worker.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "package/internal.h"
#include "package/package.h"

namespace {

// The wording of a check's message differs slightly between the two sources.
struct Wording {
  const char *op;
  const char *nl;  // line end after the messages that carry one in a file task
  bool fromFile;
};
constexpr Wording kFileWording{"CreateTaskFile", "\n", true};
constexpr Wording kMemoryWording{"CreateTask", "", false};

// The header tests common to both sources, in their fixed order.
int CheckHeader(const UpdataPackageHeader &h, const Wording &w) {
  if (h.uPackMagic != kUpdataPackMagic) {
    UPDATA_ERR(w.op, "Updata packed err : magic = 0x%x%s", h.uPackMagic, w.nl);
    return -1;
  }
  if (h.uPackageNum < 1 || h.uPackageNum > kUpdataMaxItems) {
    UPDATA_ERR(w.op, "Updata package num err : num = %d%s", static_cast<int>(h.uPackageNum), w.nl);
    return -1;
  }
  if (h.uTypeMark == 0) {
    UPDATA_ERR(w.op, "Updata package type mark err : mark = 0x%x%s", h.uTypeMark, w.nl);
    return -1;
  }
  if (h.uBoardNum < 1 || h.uBoardNum > kUpdataMaxBoards) {
    UPDATA_ERR(w.op, "Updata package boardnum  err : num = %d%s", static_cast<int>(h.uBoardNum),
               w.nl);
    return -1;
  }
  return 0;
}

// A list of count 4-byte entries at offset must end within the bytes read; the sum is
// formed in 64 bits so a huge offset cannot wrap back into range.
bool ListFits(std::uint32_t offset, std::uint32_t count, std::size_t bytesRead) {
  return static_cast<std::uint64_t>(offset) + 4ull * count <= bytesRead;
}

bool BoardMatches(const unsigned char *list, std::uint32_t count, unsigned int expected,
                  const Wording &w) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t code = Updata_GetLe32(list + std::size_t{4} * i);
    if (w.fromFile) UPDATA_ERR(w.op, "[%d]boardtype = 0x%x\n", static_cast<int>(i), code);
    if (code == expected) return true;
  }
  return false;
}

// Length and path-length tests of one item header (the magic is tested by the caller,
// whose message differs more).
int CheckItemLengths(const UpdataItemHeader &item, const Wording &w) {
  if (item.uLength > kUpdataMaxItemLength) {
    if (w.fromFile)
      UPDATA_ERR(w.op, "Updata package len too long %d\tinvalid\n", static_cast<int>(item.uLength));
    else
      UPDATA_ERR(w.op, "Updata package len too long %d  invalid", static_cast<int>(item.uLength));
    return -1;
  }
  if (Updata_FieldBounded(item.UpdataType) && item.uPathLen > item.uLength) {
    UPDATA_ERR(w.op, "Updata package file path len too long %d\tinvalid%s",
               static_cast<int>(item.uPathLen), w.nl);
    return -1;
  }
  return 0;
}

void PrintDigestMismatch(int index, const unsigned char *computed, const unsigned char *expected,
                         const Wording &w) {
  auto word = [](const unsigned char *d, int k) {
    return Updata_GetLe32(d + std::size_t{4} * static_cast<std::size_t>(k));
  };
  if (w.fromFile) {
    UPDATA_ERR(w.op, "Updata package [%d]  check failed %x%x%x%x ->%x%x%x%x\n", index,
               word(computed, 0), word(computed, 1), word(computed, 2), word(computed, 3),
               word(expected, 0), word(expected, 1), word(expected, 2), word(expected, 3));
  } else {
    UPDATA_ERR(w.op, "Updata package [%d]  check failed %x%x%x%x", index, word(computed, 0),
               word(computed, 1), word(computed, 2), word(computed, 3));
  }
}

}  // namespace

int UpdataSvrMgr::CreateTaskFile(const char *path) {
  static constexpr const Wording &w = kFileWording;
  const char *op = w.op;
  if (path == nullptr) {
    std::printf("FileName = NULL\n");
    return -1;
  }
  std::printf("FileName = %s\n", path);
  m_szSignatureRefusal.clear();
  // The attempt works on its own stream and buffer until it owns the manager: a
  // creation refused because a task runs must not close or free what the running
  // worker reads from.
  // Close-on-exec: the commands the worker starts (tar, the flash tool) have no
  // business with the package.
  FilePtr file(std::fopen(path, "rbe"));
  if (!file) {
    UPDATA_ERR(op, "open failed FileName = %s\n", path);
    return -1;
  }
  ByteBuf buf(new (std::nothrow) unsigned char[kUpdataReadBufSize]);
  if (!buf) {
    UPDATA_ERR(op, "new update buff failed\n");
    return -1;
  }
  const std::size_t count = std::fread(buf.get(), 1, kUpdataReadBufSize, file.get());
  if (count == 0) {
    UPDATA_ERR(op, "read update file failed\n");
    return -1;
  }
  if (count < kUpdataPackageHeaderSize) {
    UPDATA_ERR(op, "Updata packed err : file too short = %d\n", static_cast<int>(count));
    return -1;
  }
  UpdataPackageHeader h{};
  UpdataPackageHeader_Decode(buf.get(), &h);
  if (CheckHeader(h, w) != 0) return -1;
  if (!ListFits(h.uBoardTypeOffset, h.uBoardNum, count) ||
      !ListFits(h.uPackageOffsetsOffset, h.uPackageNum, count)) {
    UPDATA_ERR(op, "Updata packed err : file too short = %d\n", static_cast<int>(count));
    return -1;
  }
  if (m_uBoardType != 0 &&
      !BoardMatches(buf.get() + h.uBoardTypeOffset, h.uBoardNum, m_uBoardType, w)) {
    UPDATA_ERR(op, "Updata package boardtype mismatch device [0x%x]\n", m_uBoardType);
    return -1;
  }
  if (TakeTask(op, true) != 0) return -1;

  // From here this creation owns the manager; a failure gives everything back.
  auto fail = [this]() {
    m_pFile.reset();
    m_pReadBuf.reset();
    m_pPackageOffsets.reset();
    Common_Lock_Unlock(m_hLock);
    return -1;
  };
  m_pPackageOffsets.reset();
  m_uPackageOffsetsNum = h.uPackageNum;
  m_pPackageOffsets.reset(new (std::nothrow) std::uint32_t[h.uPackageNum]);
  if (!m_pPackageOffsets) {
    UPDATA_ERR(op, "new packageoffsettable failed\n");
    return fail();
  }
  for (std::uint32_t j = 0; j < h.uPackageNum; ++j)
    m_pPackageOffsets[j] = Updata_GetLe32(buf.get() + h.uPackageOffsetsOffset + std::size_t{4} * j);
  std::unique_ptr<updata_detail::SignatureCheck> check;
  if (updata_detail::SignatureCheck::Create(&check) != 0) {
    UPDATA_ERR(op, "new signature check failed\n");
    return fail();
  }
  // The start of the package goes to the check now: the item pass reuses the buffer.
  if (check)
    check->Walk().Start(buf.get(), buf.get() + h.uBoardTypeOffset, h.uBoardNum,
                        buf.get() + h.uPackageOffsetsOffset, h.uPackageNum);
  ResetProgress();
  m_bClearCfg = h.uClearCfg != 0;
  m_pFile = std::move(file);
  m_pReadBuf = std::move(buf);

  for (std::uint32_t j = 0; j < m_uPackageOffsetsNum; ++j) {
    std::uint32_t badMagic = 0;
    int ret = ValidateFileItem(j, &badMagic, check.get());
    if (ret != 0) {
      fail();
      // The value found is reported once the attempt has let go of the package.
      if (ret == -2) UPDATA_ERR(op, "package magic err 0x%X\n", badMagic);
      return -1;
    }
  }
  if (CheckSignature(op, check.get(), w.nl) != 0) return fail();

  std::printf("UpdataThread Start\n");
  if (SetFileTarPath(path) != 0) {
    UPDATA_ERR(op, "Updata package path too long for the archive path : %s\n", path);
    return fail();
  }
  std::printf("TAR:%s\n", m_szTarPath);
  m_bFromFile = 1;
  m_pPackage = nullptr;
  int handle = StartWorker(op, true);
  if (handle < 0) return fail();
  return handle;
}

// One item of a file package: its header read at its offset and, unless it asks
// not to be, its data digested in read-buffer pieces; the same pieces go to the
// signature check, which wants every covered item's data. -2 for a wrong item magic.
int UpdataSvrMgr::ValidateFileItem(std::uint32_t j, std::uint32_t *badMagic,
                                   updata_detail::SignatureCheck *check) {
  static constexpr const Wording &w = kFileWording;
  const char *op = w.op;
  FILE *f = m_pFile.get();
  const std::uint32_t offset = m_pPackageOffsets[j];
  UPDATA_DBG(op, "[%d/%d] offset = 0x%x\n", static_cast<int>(j),
             static_cast<int>(m_uPackageOffsetsNum), offset);
  unsigned char raw[kUpdataItemHeaderSize];
  std::size_t n = 0;
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) n = std::fread(raw, 1, sizeof raw, f);
  if (n < sizeof raw) {
    UPDATA_ERR(op, "read failed ret = %d (%d)\n", static_cast<int>(n), std::ferror(f));
    return -1;
  }
  UpdataItemHeader item{};
  UpdataItemHeader_Decode(raw, &item);
  if (item.uMagicNumber != kUpdataItemMagic) {
    UPDATA_ERR(op, "Updata package %d  invalid\n", static_cast<int>(j));
    *badMagic = item.uMagicNumber;
    return -2;
  }
  if (CheckItemLengths(item, w) != 0) return -1;
  const bool digested = item.uNoCheck == 0 && item.uLength != 0;
  const bool signedData = check != nullptr && check->Walk().Item(raw);
  if (digested || signedData) {
    if (digested && Common_Md5_Create(&m_pMd5) != 0) {
      std::memset(m_aDigest, 0, sizeof m_aDigest);
      PrintDigestMismatch(static_cast<int>(j), m_aDigest, item.aMd5, w);
      return -1;
    }
    std::uint32_t remaining = item.uLength;
    while (remaining > 0) {
      std::size_t piece = remaining < kUpdataReadBufSize ? remaining : kUpdataReadBufSize;
      std::size_t got = std::fread(m_pReadBuf.get(), 1, piece, f);
      if (got == 0) {
        UPDATA_ERR(op, "read file failed ret = %d(%d)\n", 0, std::ferror(f));
        if (digested) Common_Md5_Destroy(&m_pMd5);
        return -1;
      }
      if (digested) Common_Md5_Update(m_pMd5, m_pReadBuf.get(), static_cast<int>(got));
      if (signedData) check->Walk().Data(m_pReadBuf.get(), got);
      remaining -= static_cast<std::uint32_t>(got);
    }
  }
  if (digested) {
    Common_Md5_Final(m_pMd5, m_aDigest, nullptr);
    Common_Md5_Destroy(&m_pMd5);
    if (std::memcmp(m_aDigest, item.aMd5, sizeof m_aDigest) != 0) {
      PrintDigestMismatch(static_cast<int>(j), m_aDigest, item.aMd5, w);
      return -1;
    }
  }
  std::memcpy(m_aItemHeader[j], raw, sizeof raw);
  m_uTotalSize += item.uLength;
  return 0;
}

// The archive goes beside the package, so it lands on the same file system; a package
// without a directory part puts it in the default directory. A path whose archive
// path would not fit is refused rather than cut.
int UpdataSvrMgr::SetFileTarPath(const char *path) {
  const UpdataEnvironment &env = Updata_GetEnvironment();
  std::string package = path;
  std::string::size_type slash = package.rfind('/');
  std::string tar = (slash != std::string::npos && slash > 0)
                        ? package.substr(0, slash) + "/" + env.szTarName
                        : env.szDefaultTarDir + "/" + env.szTarName;
  if (tar.size() >= sizeof m_szTarPath) return -1;
  std::memcpy(m_szTarPath, tar.c_str(), tar.size() + 1);
  return 0;
}

int UpdataSvrMgr::CheckSignature(const char *op, updata_detail::SignatureCheck *check,
                                 const char *nl) {
  if (check == nullptr) return 0;
  std::string reason = check->Finish();
  if (reason.empty()) {
    UPDATA_INF(op, "package signature verified%s", nl);
    return 0;
  }
  UPDATA_ERR(op, "package signature refused: %s%s", reason.c_str(), nl);
  m_szSignatureRefusal = std::move(reason);
  return -1;
}

int UpdataSvrMgr::CreateTask(const void *package) {
  static constexpr const Wording &w = kMemoryWording;
  const char *op = w.op;
  if (package == nullptr) {
    UPDATA_ERR(op, "Updata packed pbuff = NULL\n");
    return -1;
  }
  m_szSignatureRefusal.clear();
  // Read in place: the caller vouches for every offset and length (see the header).
  const auto *pkg = static_cast<const unsigned char *>(package);
  UpdataPackageHeader h{};
  UpdataPackageHeader_Decode(pkg, &h);
  if (CheckHeader(h, w) != 0) return -1;
  if (m_uBoardType != 0 && !BoardMatches(pkg + h.uBoardTypeOffset, h.uBoardNum, m_uBoardType, w)) {
    UPDATA_ERR(op, "Updata package boardtype mismatch device\n");
    return -1;
  }
  if (TakeTask(op, false) != 0) return -1;

  m_pPackageOffsets.reset();
  m_pReadBuf.reset();
  m_uPackageOffsetsNum = h.uPackageNum;
  m_pPackageOffsets.reset(new (std::nothrow) std::uint32_t[h.uPackageNum]);
  if (!m_pPackageOffsets) {
    UPDATA_ERR(op, "new packageoffsettable failed\n");
    Common_Lock_Unlock(m_hLock);
    return -1;
  }
  std::unique_ptr<updata_detail::SignatureCheck> check;
  if (updata_detail::SignatureCheck::Create(&check) != 0) {
    UPDATA_ERR(op, "new signature check failed");
    Common_Lock_Unlock(m_hLock);
    return -1;
  }
  if (check)
    check->Walk().Start(pkg, pkg + h.uBoardTypeOffset, h.uBoardNum, pkg + h.uPackageOffsetsOffset,
                        h.uPackageNum);
  ResetProgress();
  m_bClearCfg = h.uClearCfg != 0;
  for (std::uint32_t j = 0; j < h.uPackageNum; ++j) {
    const std::uint32_t offset = Updata_GetLe32(pkg + h.uPackageOffsetsOffset + std::size_t{4} * j);
    m_pPackageOffsets[j] = offset;
    UpdataItemHeader item{};
    UpdataItemHeader_Decode(pkg + offset, &item);
    int bad = 0;
    if (item.uMagicNumber != kUpdataItemMagic) {
      UPDATA_ERR(op, "Updata package %d  invalid", static_cast<int>(j));
      bad = 1;
    } else if (CheckItemLengths(item, w) != 0) {
      bad = 1;
    } else if (item.uNoCheck == 0 && item.uLength != 0) {
      const unsigned char *data = pkg + offset + kUpdataItemHeaderSize;
      bool digested = Common_Md5_Create(&m_pMd5) == 0;
      if (digested) {
        Common_Md5_Update(m_pMd5, data, static_cast<int>(item.uLength));
        Common_Md5_Final(m_pMd5, m_aDigest, nullptr);
        Common_Md5_Destroy(&m_pMd5);
      } else {
        std::memset(m_aDigest, 0, sizeof m_aDigest);
      }
      if (!digested || std::memcmp(m_aDigest, item.aMd5, sizeof m_aDigest) != 0) {
        PrintDigestMismatch(static_cast<int>(j), m_aDigest, item.aMd5, w);
        bad = 1;
      }
    }
    if (bad) {
      Common_Lock_Unlock(m_hLock);
      return -1;
    }
    if (check && check->Walk().Item(pkg + offset))
      check->Walk().Data(pkg + offset + kUpdataItemHeaderSize, item.uLength);
    std::memcpy(m_aItemHeader[j], pkg + offset, kUpdataItemHeaderSize);
    m_uTotalSize += item.uLength;
  }
  if (CheckSignature(op, check.get(), w.nl) != 0) {
    Common_Lock_Unlock(m_hLock);
    return -1;
  }

  const UpdataEnvironment &env = Updata_GetEnvironment();
  std::string tar = env.szDefaultTarDir + "/" + env.szTarName;
  if (tar.size() >= sizeof m_szTarPath) {
    UPDATA_ERR(op, "Updata package path too long for the archive path : %s", tar.c_str());
    Common_Lock_Unlock(m_hLock);
    return -1;
  }
  std::memcpy(m_szTarPath, tar.c_str(), tar.size() + 1);
  UPDATA_INF(op, "UpdataThread Start\n");
  m_bFromFile = 0;
  m_pPackage = pkg;
  int handle = StartWorker(op, false);
  if (handle < 0) {
    m_pPackage = nullptr;
    Common_Lock_Unlock(m_hLock);
    return -1;
  }
  return handle;
}
