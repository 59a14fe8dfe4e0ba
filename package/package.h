// The firmware package manager: the update package format and UpdataSvrMgr, which
// validates a package and installs its items on the worker thread "DoUpdate".
//
// A package is a 36-byte header, a list of board-type codes, a table of item offsets
// and 1..32 items, each a 56-byte header followed by its data. Every multi-byte field
// is an unsigned 32-bit little-endian integer; offsets count from the package's first
// byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/os.h"
#include "common/thread.h"
#include "package/item_types.h"

constexpr std::uint32_t kUpdataPackMagic = 0x41555046;  // bytes "FPUA"
constexpr std::uint32_t kUpdataItemMagic = 0x5350502A;  // bytes "*PPS"
constexpr std::uint32_t kUpdataPackageHeaderSize = 36;
constexpr std::uint32_t kUpdataItemHeaderSize = 56;
constexpr std::uint32_t kUpdataMaxItems = 32;
constexpr std::uint32_t kUpdataMaxBoards = 256;
constexpr std::uint32_t kUpdataMaxItemLength = 0x20000000;
// Validation reads the start of a file package and each item's data in pieces of this
// size; header, board list and offsets table must lie within the first piece.
constexpr std::uint32_t kUpdataReadBufSize = 10240;
// Installation copies data in pieces of this size.
constexpr std::uint32_t kUpdataCopyBufSize = 65536;
// The path area of a file item (type 8) and the archive path both hold this much.
constexpr std::uint32_t kUpdataPathAreaSize = 256;

// Install types (UpdataType). Values not listed here are accepted and not written;
// what is done with each is in the table of item_types.h.
enum UpdataItemType : std::uint32_t {
  kUpdataMtd0 = 1,            // raw image to MTD device 0
  kUpdataMtd3 = 2,            // raw image to MTD device 3
  kUpdataMtd4 = 4,            // raw image to MTD device 4
  kUpdataMtd2 = 5,            // raw image to MTD device 2
  kUpdataFile = 8,            // NUL-terminated absolute path field, then the file contents
  kUpdataArchive = 9,         // uninterpreted field, then a gzip-compressed tar archive
  kUpdataMtdByName = 20,      // partition name field (no terminator needed), then the image
  kUpdataMtdByIndex = 21,     // raw image to MTD device uMtdIndex - 1 (0: not written)
  kUpdataFlashTool = 22,      // image handed to the platform's flash tool "upflash"
  kUpdataSignature = 0x5347,  // bytes "GS": the package's signature; never written
};

struct UpdataPackageHeader {
  std::uint32_t uPackMagic;
  std::uint32_t uTypeMark;  // must be non-zero
  std::uint32_t uReserved[2];
  std::uint32_t uClearCfg;  // non-zero: remove the configuration files afterwards
  std::uint32_t uBoardNum;  // 1..256
  std::uint32_t uBoardTypeOffset;
  std::uint32_t uPackageNum;  // 1..32
  std::uint32_t uPackageOffsetsOffset;
};
// The records mirror the byte layout of a package on every target, 32-bit camera and
// 64-bit host alike (the codecs below convert field by field; these keep the records
// and the tables in this header from drifting apart).
static_assert(sizeof(UpdataPackageHeader) == kUpdataPackageHeaderSize);
static_assert(offsetof(UpdataPackageHeader, uTypeMark) == 4 &&
              offsetof(UpdataPackageHeader, uClearCfg) == 16 &&
              offsetof(UpdataPackageHeader, uBoardNum) == 20 &&
              offsetof(UpdataPackageHeader, uBoardTypeOffset) == 24 &&
              offsetof(UpdataPackageHeader, uPackageNum) == 28 &&
              offsetof(UpdataPackageHeader, uPackageOffsetsOffset) == 32);

struct UpdataItemHeader {
  std::uint32_t uMagicNumber;
  std::uint32_t UpdataType;
  std::uint32_t uReserved1[2];
  std::uint32_t uLength;  // data bytes after the header, at most 0x20000000
  std::uint32_t uReserved2;
  std::uint32_t uNoCheck;   // non-zero: the data is not verified
  unsigned char aMd5[16];   // MD5 of the uLength data bytes (path field included)
  std::uint32_t uPathLen;   // types 8, 9, 20: length of the leading path/name field
  std::uint32_t uMtdIndex;  // type 21: device number plus one
  std::uint32_t uReserved3;
};
static_assert(sizeof(UpdataItemHeader) == kUpdataItemHeaderSize);
static_assert(offsetof(UpdataItemHeader, UpdataType) == 4 &&
              offsetof(UpdataItemHeader, uLength) == 16 &&
              offsetof(UpdataItemHeader, uNoCheck) == 24 &&
              offsetof(UpdataItemHeader, aMd5) == 28 &&
              offsetof(UpdataItemHeader, uPathLen) == 44 &&
              offsetof(UpdataItemHeader, uMtdIndex) == 48 &&
              offsetof(UpdataItemHeader, uReserved3) == 52);

// Conversions between the little-endian bytes of a package and the records; they work
// on any host byte order and never look beyond the fixed header sizes.
void UpdataPackageHeader_Decode(const unsigned char *raw, UpdataPackageHeader *header);
void UpdataPackageHeader_Encode(const UpdataPackageHeader &header, unsigned char *raw);
void UpdataItemHeader_Decode(const unsigned char *raw, UpdataItemHeader *header);
void UpdataItemHeader_Encode(const UpdataItemHeader &header, unsigned char *raw);
std::uint32_t Updata_GetLe32(const unsigned char *raw);
void Updata_PutLe32(unsigned char *raw, std::uint32_t value);

// The device paths and outside operations the manager uses. The service runs with the
// defaults; tests, the fuzz target and the benchmark point them at scratch places so
// that nothing touches the real system. Set it before a task is created.
struct UpdataEnvironment {
  std::string szCfgDir = "/usr/etc/cfgfiles";         // emptied by a clear-config package
  std::string szFlashToolFile = "/dev/update.flash";  // image for "upflash"
  std::string szFlashTool = "upflash";
  std::string szDefaultTarDir = "/root";  // archive directory when the
                                          // package path has none
  std::string szTarName = "tarfileupdate.tar.gz";
  std::string szUnpackRoot = "/";  // where archives are unpacked
  // Opens the target of a file item (type 8) for writing; the default is
  // fopen(path, "wb+"). The fuzz target keeps package-chosen paths off the host.
  FILE *(*pfnOpenItemFile)(const char *path) = nullptr;
  // A file item is written beside its target under a temporary name and only put in
  // place once its digest is confirmed. keep non-zero: the temporary replaces path
  // (taking over the mode and owner of a file it replaces); 0: it is removed. The
  // default does exactly that with rename and remove. 0 on success.
  int (*pfnCommitItemFile)(const char *temp, const char *path, int keep) = nullptr;
  // Puts a written file item's data on the storage before it is renamed into place;
  // the default is fflush and fsync. 0 on success; a file that cannot be flushed is
  // not put in place.
  int (*pfnFlushItemFile)(FILE *file) = nullptr;
  // Runs a shell command; the default hands it to the command server (MySys_Cmd).
  int (*pfnRunCommand)(const char *command) = nullptr;
  // The flash writers and their progress; the defaults are the flash/ writers.
  int (*pfnWriteFileMtd)(unsigned mtd, FILE *stream, unsigned size, unsigned start,
                         unsigned eraseLength) = nullptr;
  int (*pfnWriteMtd)(unsigned mtd, const void *data, int size, unsigned start,
                     unsigned eraseLength) = nullptr;
  int (*pfnWriteFileMtdByName)(const char *name, FILE *stream, unsigned size, unsigned start,
                               unsigned eraseLength) = nullptr;
  int (*pfnWriteMtdByName)(const char *name, const void *data, int size, unsigned start,
                           unsigned eraseLength) = nullptr;
  int (*pfnGetProgress)(int *step, int *percent) = nullptr;
};
// Null members of the given record keep their defaults. Not thread-safe: call it while
// no task exists.
void Updata_SetEnvironment(const UpdataEnvironment &environment);
const UpdataEnvironment &Updata_GetEnvironment();

// One word for /bin/sh: returned as it is when it holds only characters the shell
// never interprets, otherwise in single quotes, so a value from a package can never
// change what a command does.
std::string Updata_ShellWord(const std::string &word);

// The signature item's data: magic "KSG1", algorithm, the signer's raw Ed25519 public
// key and the signature. Any other length, magic or algorithm makes it malformed.
constexpr std::uint32_t kUpdataSignatureLength = 104;
constexpr std::uint32_t kUpdataSignatureMagic = 0x3147534B;  // bytes "KSG1"
constexpr std::uint32_t kUpdataSignatureEd25519 = 1;         // Ed25519 over the SHA-512 digest
constexpr std::uint32_t kUpdataSignatureKeyOffset = 8;
constexpr std::uint32_t kUpdataSignatureSigOffset = 40;
// The signed message is this text (its NUL included) followed by the 64-byte SHA-512
// digest of the covered bytes, so a signature made for another purpose with the same
// key never passes for a package's.
constexpr char kUpdataSignatureDomain[16] = "kelvo-update-v1";
constexpr std::size_t kUpdataSignedMessageSize = sizeof kUpdataSignatureDomain + 64;

// The bytes a package's signature covers, in order: the 36-byte header, the board
// list and the offsets table as stored, then for each table entry the item's 56-byte
// header and its data, except for signature items, which add nothing. The walk only
// decides which bytes go to the sink (a hash); its callers read the package their own
// way (the camera in its validation pass, the host tools from a file) and hand it
// every item's header and, when Item asks for them, the item's data bytes in order.
// It also keeps what the signature items hold, for the verdict.
class UpdataSignedWalk {
 public:
  using Sink = void (*)(void *context, const unsigned char *bytes, std::size_t size);
  // The cryptography of the verdict: Ed25519 verification of the 80-byte message and
  // SHA-256 (for the fingerprint of a foreign key).
  struct Crypto {
    bool (*verify)(const unsigned char key[32], const unsigned char *message, std::size_t size,
                   const unsigned char signature[64]);
    void (*sha256)(const unsigned char *bytes, std::size_t size, unsigned char digest[32]);
  };

  UpdataSignedWalk(Sink sink, void *context) : sink_(sink), context_(context) {}
  // The header (36 bytes), the board list (4 x boards) and the offsets table (4 x items)
  // as stored.
  void Start(const unsigned char *header, const unsigned char *boardList, std::uint32_t boards,
             const unsigned char *offsets, std::uint32_t items);
  // The next table entry's 56-byte header as stored. True when its uLength data bytes
  // are wanted next through Data (a covered item, or a signature item to keep).
  bool Item(const unsigned char *header);
  void Data(const unsigned char *bytes, std::size_t size);

  std::uint32_t Signatures() const { return signatures_; }
  // The first signature item holds 104 bytes with the right magic and algorithm.
  bool WellFormed() const;
  const unsigned char *SignerKey() const { return signature_ + kUpdataSignatureKeyOffset; }
  // The reason for refusing the package whose covered bytes hashed to digest when key
  // is required ("not signed", "signed by another key (<fingerprint>)", "changed since
  // it was signed", "more than one signature"); empty when it is signed by key.
  std::string Verdict(const unsigned char digest[64], const unsigned char key[32],
                      const Crypto &crypto) const;
  // The message the signature is over.
  static void Message(const unsigned char digest[64],
                      unsigned char message[kUpdataSignedMessageSize]);
  // 16 lowercase hex digits of the first 8 bytes of a key's SHA-256.
  static std::string Fingerprint(const unsigned char sha256[32]);

 private:
  Sink sink_;
  void *context_;
  bool covered_ = false;  // the current item's data goes to the sink
  bool keep_ = false;     // the current item is the first signature item
  std::uint32_t signatures_ = 0;
  std::uint32_t firstLength_ = 0;  // uLength of the first signature item
  std::uint32_t kept_ = 0;
  unsigned char signature_[kUpdataSignatureLength] = {};
};

namespace updata_detail {
class SignatureCheck;
}

class UpdataSvrMgr {
 public:
  // The process's one instance, constructed on first use; null (after "GetMgrItem err")
  // when it cannot be had. Not guarded: the first call precedes any concurrent use.
  static UpdataSvrMgr *GetUpdataItem();
  // Waits for a running worker and deletes the instance.
  static void ReleaseUpdataItem();

  // Expected board type of the next package; 0 accepts any board.
  void SetBoardType(unsigned int boardType);
  // Validates the package file and starts its task: the new handle, or -1.
  int CreateTaskFile(const char *path);
  // Why the last creation was refused for its signature ("not signed", ...), empty
  // when it was not. Builds without a signing key never refuse for that.
  const char *SignatureRefusal() const { return m_szSignatureRefusal.c_str(); }
  // The same for a package in memory. The package carries no length, so every offset
  // and length in it is trusted: only for memory the caller built or verified itself,
  // never for bytes from outside. The memory must stay valid until DestroyTask.
  int CreateTask(const void *package);
  // 1 with *state (-1 failed, 0 finished, 1 nothing to install, 2 installing) and
  // *percent set; 0 for a handle that is not the current task's.
  int GetTaskStatus(int handle, int *state, int *percent);
  // Waits for the worker and releases the task: 1, or 0 for an invalid handle. Must
  // run on the thread that created the task (it releases the task lock).
  int DestroyTask(int handle);

  static void *UpdataThread(ThreadHandle self, void *manager);
  // Installs the items of the current task: 0, or -1 when the task fails.
  int DoUpdate();

  UpdataSvrMgr(const UpdataSvrMgr &) = delete;
  UpdataSvrMgr &operator=(const UpdataSvrMgr &) = delete;

 private:
  using FilePtr = CommonFilePtr;
  using ByteBuf = std::unique_ptr<unsigned char[]>;
  using OffsetTable = std::unique_ptr<std::uint32_t[]>;

  UpdataSvrMgr();
  ~UpdataSvrMgr();

  // Task lock and existing-task test of a creation; 0 when this creation now owns the
  // manager (the lock stays held), -1 after the message.
  int TakeTask(const char *op, bool fromFile);
  int StartWorker(const char *op, bool fromFile);
  int ValidateFileItem(std::uint32_t index, std::uint32_t *badMagic,
                       updata_detail::SignatureCheck *check);
  // The signature verdict at the end of a validation: 0 accepted (or no key), -1 after
  // the message.
  int CheckSignature(const char *op, updata_detail::SignatureCheck *check, const char *nl);
  int SetFileTarPath(const char *path);
  int NextHandle() const;
  void ResetProgress();

  // Item installation (worker).
  int InstallItem(const UpdataItemHeader &item, const unsigned char *data);
  int InstallMtd(std::uint32_t device, const UpdataItemHeader &item, const unsigned char *data);
  int InstallMtdByName(const UpdataItemHeader &item, const unsigned char *data);
  int InstallFileOrArchive(const UpdataItemHeader &item, const unsigned char *data, bool archive);
  int InstallFlashTool(const UpdataItemHeader &item, const unsigned char *data);
  // Whether the current item's data is digested while it is installed: file tasks
  // (the file may change after validation) with a digest to compare.
  bool CheckedWhileInstalled(const UpdataItemHeader &item) const;
  // The message of an item whose data no longer matches its digest.
  void PrintChanged() const;
  // Copies size bytes from the package (the stream from, or memory) into target: bytes
  // written.
  std::uint64_t CopyPayload(FILE *target, FILE *from, const unsigned char *data, std::uint64_t size,
                            unsigned char *buffer);
  int ItemPercent(int *percent) const;

  std::atomic<int> m_iState{0};
  LockHandle m_hLock = nullptr;
  ThreadHandle m_hThread = nullptr;
  int m_bFromFile = 0;
  std::atomic<int> m_bPartProgress{0};
  std::atomic<int> m_iPartStep{0};
  std::atomic<int> m_iPartPercent{0};
  FilePtr m_pFile;
  const unsigned char *m_pPackage = nullptr;
  int m_bClearCfg = 0;
  char m_szTarPath[kUpdataPathAreaSize] = {};
  // Sizes are summed in 64 bits: 32 items of up to 512 MiB, or one item listed 32
  // times, overflow 32 bits, and a wrapped total would report a running task as done.
  std::uint64_t m_uTotalSize = 0;
  std::atomic<std::uint64_t> m_uCurSize{0};
  std::atomic<std::uint64_t> m_uDoneSize{0};
  int m_iHandle = 0x7FFFFFFF;
  std::atomic<int> m_bTaskExist{0};
  // Each item's header as validated; the worker refuses a package that changed since.
  unsigned char m_aItemHeader[kUpdataMaxItems][kUpdataItemHeaderSize] = {};
  std::uint32_t m_uCurItem = 0;  // index of the item the worker installs
  ByteBuf m_pReadBuf;
  OffsetTable m_pPackageOffsets;
  std::uint32_t m_uPackageOffsetsNum = 0;
  unsigned int m_uBoardType = 0;
  Md5Context *m_pMd5 = nullptr;
  unsigned char m_aDigest[16] = {};
  std::string m_szSignatureRefusal;

  static UpdataSvrMgr *theUpdataManager;
};

// Signing and verifying packages on the host (library package_sign, OpenSSL; never
// part of the camera's service). Keys are Ed25519 PEM files as openssl makes them.
//
// Signs the package in and writes the signed package to out (which may be in): the
// same header, board list and items in order, then the signature item as the last
// entry. A signature the package already carries is dropped first. 0, or -1 with
// *error set.
int Package_Sign(const std::string &in, const std::string &out, const std::string &private_key_pem,
                 std::string *error);
// 0: signed by the key; 1: not, with the reason in *reason (the camera's texts);
// 2: bad input (unreadable package or key, not a package), with *reason.
int Package_Verify(const std::string &package, const std::string &public_key_pem,
                   std::string *reason);
// 1: the package has a signature item (*fingerprint: its key's, empty when the item is
// malformed); 0: none; -1: unreadable or not a package.
int Package_SignatureInfo(const std::string &package, std::string *fingerprint);
// The fingerprint of a PEM public or private key: 0, or -1.
int Package_KeyFingerprint(const std::string &pem, std::string *fingerprint);

// Building and inspecting packages on the host (library package_host; never part of
// the camera's service), for the people who make firmware and for the tests and demos.
// The program "updatepkg" is a thin front on these calls.
struct PackageItemSpec {
  std::uint32_t type = 0;  // UpdataType
  std::string source;      // file holding the item's contents; empty: no contents
  std::string path;        // type 8: absolute path on the device; type 9: the
                           // (uninterpreted) leading field, usually empty
  std::string name;        // type 20: MTD partition name
  std::uint32_t mtd = 0;   // type 21: MTD device number (stored plus one)
  bool noCheck = false;    // store uNoCheck = 1: the device does not verify the data
};

struct PackageSpec {
  std::vector<std::uint32_t> boards;   // 1..256 board-type codes
  bool clearConfig = false;            // uClearCfg: remove the configuration afterwards
  std::uint32_t typeMark = 1;          // uTypeMark, must not be 0
  std::vector<PackageItemSpec> items;  // 1..32 items, installed in this order
};

// Writes the package to output, streaming each source (nothing is held whole).
// 0, or -1 with a message in *error (the output is then removed).
int Package_Build(const PackageSpec &spec, const std::string &output, std::string *error);

// Parses one item description "type=T,src=FILE[,path=P][,name=N][,mtd=M][,nocheck]".
int Package_ParseItem(const std::string &text, PackageItemSpec *item, std::string *error);
// Parses a number in decimal or with a 0x prefix.
bool Package_ParseNumber(const std::string &text, std::uint32_t *value);

// Describes the package at path on out (header, board types, every item with type,
// length, digest, path or name) and verifies every digest and every limit the device
// applies. 0 when the device would accept it, 1 when not; each problem is one line
// "error: ..." on out.
int Package_Inspect(const std::string &path, std::FILE *out);
