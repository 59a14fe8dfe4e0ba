// Reading a package back: what is in it, and whether the device would take it.
#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "common/md5.h"
#include "common/os.h"
#include "package/package.h"

namespace {

// Turns the 16 digest bytes into 32 lowercase hex digits, high nibble first: byte 0xA7 becomes
// "a7".
std::string Hex(const unsigned char *digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// A field from the package shown safely: printable bytes as they are, others escaped.
std::string Printable(const unsigned char *bytes, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    // The backslash is escaped along with non-printable bytes, so a literal "\x41" in a field
    // can't be mistaken for an escape. For example, byte 0x0A prints as "\x0a". esc holds the four
    // characters plus the terminator.
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
      text += static_cast<char>(bytes[i]);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", bytes[i]);
      text += esc;
    }
  }
  return text;
}

// Reads the header, then the board list and the item table, then each item in turn. Every problem
// is printed and counted, and Run returns 0 only when none was found.
class Inspector {
 public:
  Inspector(std::FILE *in, std::uint64_t size, std::FILE *out) : in_(in), size_(size), out_(out) {}

  int Run() {
    unsigned char raw[kUpdataPackageHeaderSize];
    if (!ReadAt(0, raw, sizeof raw))
      return Error("file too short for a package header (%llu bytes)",
                   static_cast<unsigned long long>(size_));
    UpdataPackageHeader h{};
    UpdataPackageHeader_Decode(raw, &h);
    std::fprintf(out_, "package: %llu bytes, magic 0x%08x, type mark 0x%x, clear config %u\n",
                 static_cast<unsigned long long>(size_), h.uPackMagic, h.uTypeMark, h.uClearCfg);
    // A wrong magic ends the run at once. A zero type mark is only counted, and inspection goes
    // on.
    if (h.uPackMagic != kUpdataPackMagic) return Error("bad package magic 0x%08x", h.uPackMagic);
    if (h.uTypeMark == 0) Error("type mark is 0");
    if (h.uBoardNum < 1 || h.uBoardNum > kUpdataMaxBoards)
      return Error("board count %u not in 1..256", h.uBoardNum);
    if (h.uPackageNum < 1 || h.uPackageNum > kUpdataMaxItems)
      return Error("item count %u not in 1..32", h.uPackageNum);
    // Within prints its own error. Run then returns 1 without the summary line. Each entry is 4
    // bytes, computed in 64 bits.
    if (!Within(h.uBoardTypeOffset, 4ull * h.uBoardNum, "board-type list") ||
        !Within(h.uPackageOffsetsOffset, 4ull * h.uPackageNum, "item offsets table"))
      return 1;
    std::fprintf(out_, "board types (%u):", h.uBoardNum);
    for (std::uint32_t i = 0; i < h.uBoardNum; ++i) {
      unsigned char code[4];
      // The return value is not checked, because Within has already placed the whole list inside
      // the file.
      ReadAt(h.uBoardTypeOffset + 4ull * i, code, 4);
      std::fprintf(out_, " 0x%x", Updata_GetLe32(code));
    }
    std::fprintf(out_, "\nitems (%u):\n", h.uPackageNum);
    for (std::uint32_t j = 0; j < h.uPackageNum; ++j) {
      unsigned char entry[4];
      ReadAt(h.uPackageOffsetsOffset + 4ull * j, entry, 4);
      InspectItem(j, Updata_GetLe32(entry));
    }
    std::fprintf(out_, errors_ == 0 ? "package is valid\n" : "package is NOT valid (%d errors)\n",
                 errors_);
    return errors_ == 0 ? 0 : 1;
  }

 private:
  bool ReadAt(std::uint64_t at, unsigned char *buf, std::size_t n) {
    // A range past the end of the file is refused before any seek, so a short file never yields a
    // partial buffer.
    if (at + n > size_) return false;
    return fseeko(in_, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(buf, 1, n, in_) == n;
  }

  // The device reads header and lists from the first 10240 bytes only.
  bool Within(std::uint32_t offset, std::uint64_t length, const char *what) {
    // There are two limits: the range must lie inside the file, and it must end within
    // kUpdataReadBufSize. A list ending past the read buffer fails even when the file is longer.
    if (offset + length > size_) {
      Error("%s at 0x%x runs past the end of the file", what, offset);
      return false;
    }
    if (offset + length > kUpdataReadBufSize) {
      Error("%s at 0x%x ends beyond the first %u bytes", what, offset, kUpdataReadBufSize);
      return false;
    }
    return true;
  }

  // The item is printed before it is checked. Then magic, length cap and data bounds are tested in
  // that order. Each failure stops only this item, and later items are still inspected. The digest
  // is checked only for items that are checked and not empty.
  void InspectItem(std::uint32_t j, std::uint32_t offset) {
    unsigned char raw[kUpdataItemHeaderSize];
    if (!ReadAt(offset, raw, sizeof raw)) {
      Error("item %u: header at 0x%x runs past the end of the file", j, offset);
      return;
    }
    UpdataItemHeader item{};
    UpdataItemHeader_Decode(raw, &item);
    std::fprintf(out_, "  [%u] offset 0x%x type %u (%s) length %u md5 %s%s", j, offset,
                 item.UpdataType, Updata_TypeRow(item.UpdataType).szName, item.uLength,
                 Hex(item.aMd5).c_str(), item.uNoCheck ? " (not checked)" : "");
    ShowField(item, offset);
    std::fprintf(out_, "\n");
    if (item.uMagicNumber != kUpdataItemMagic) {
      Error("item %u: bad item magic 0x%08x", j, item.uMagicNumber);
      return;
    }
    if (item.uLength > kUpdataMaxItemLength) {
      Error("item %u: length %u exceeds 512 MiB", j, item.uLength);
      return;
    }
    // The data offset is kept in 64 bits, so an offset near 0xFFFFFFFF plus header and length
    // cannot wrap.
    const std::uint64_t dataAt = static_cast<std::uint64_t>(offset) + kUpdataItemHeaderSize;
    if (dataAt + item.uLength > size_) {
      Error("item %u: data runs past the end of the file (%u bytes at 0x%llx)", j, item.uLength,
            static_cast<unsigned long long>(dataAt));
      return;
    }
    CheckField(j, item, dataAt);
    if (item.uNoCheck == 0 && item.uLength != 0) CheckDigest(j, item, dataAt);
  }

  // The field is read from 56 bytes past the start of the item header, and its length is clamped
  // to the path area. If it is longer than the item or unreadable, it is silently left out. A path
  // is cut at its first NUL, while a name is shown at its full length.
  void ShowField(const UpdataItemHeader &item, std::uint32_t offset) {
    const UpdataTypeRow &type = Updata_TypeRow(item.UpdataType);
    if (type.eInstall == UpdataInstall::kMtdByIndex)
      std::fprintf(out_, " mtd index %u", item.uMtdIndex);
    const bool path = type.eField == UpdataField::kPath;
    if (!path && type.eField != UpdataField::kName) return;
    const std::size_t n = item.uPathLen < kUpdataPathAreaSize ? item.uPathLen : kUpdataPathAreaSize;
    unsigned char field[kUpdataPathAreaSize];
    if (n > item.uLength || !ReadAt(offset + 56ull, field, n)) return;
    std::size_t shown = n;
    if (path) {
      const void *nul = std::memchr(field, 0, n);
      if (nul != nullptr) shown = static_cast<const unsigned char *>(nul) - field;
    }
    std::fprintf(out_, " %s \"%s\"", path ? "path" : "name", Printable(field, shown).c_str());
  }

  // For example, uPathLen 9 holding "logo.bmp" and its NUL passes, and uPathLen 8 holding
  // "logo.bmp" fails. A zero uPathLen also fails, because memchr over 0 bytes finds no NUL.
  void CheckField(std::uint32_t j, const UpdataItemHeader &item, std::uint64_t dataAt) {
    const UpdataTypeRow &type = Updata_TypeRow(item.UpdataType);
    const bool file = type.eField == UpdataField::kPath;
    if (type.bFieldBounded && item.uPathLen > item.uLength) {
      Error("item %u: path length %u exceeds the item length %u", j, item.uPathLen, item.uLength);
      return;
    }
    if (file) {
      unsigned char field[kUpdataPathAreaSize];
      if (item.uPathLen > kUpdataPathAreaSize) {
        Error("item %u: path field of %u bytes exceeds 256", j, item.uPathLen);
      } else if (!ReadAt(dataAt, field, item.uPathLen) ||
                 std::memchr(field, 0, item.uPathLen) == nullptr) {
        Error("item %u: path is not terminated inside its field", j);
      }
    }
    // A name must be shorter than the path area: uPathLen equal to kUpdataPathAreaSize is refused.
    if (type.eField == UpdataField::kName &&
        (item.uPathLen > item.uLength || item.uPathLen >= kUpdataPathAreaSize))
      Error("item %u: partition name of %u bytes cannot be used", j, item.uPathLen);
    // An mtd index of 0 or above 6 is only printed as a note and is not counted as an error.
    if (type.eInstall == UpdataInstall::kMtdByIndex && (item.uMtdIndex == 0 || item.uMtdIndex > 6))
      std::fprintf(out_, "  note: item %u is %s\n", j,
                   item.uMtdIndex == 0 ? "not written (mtd index 0)"
                                       : "aimed at a device beyond mtd5 and will fail");
  }

  // Reads the data in kUpdataCopyBufSize pieces and stops at the first short read. The context is
  // finalized and destroyed even after a failure, and a read failure is reported instead of a
  // mismatch.
  void CheckDigest(std::uint32_t j, const UpdataItemHeader &item, std::uint64_t dataAt) {
    Md5Context *md5 = nullptr;
    if (Common_Md5_Create(&md5) != 0) {
      Error("item %u: out of memory", j);
      return;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kUpdataCopyBufSize]);
    std::uint64_t remaining = item.uLength;
    bool ok = fseeko(in_, static_cast<off_t>(dataAt), SEEK_SET) == 0;
    while (ok && remaining > 0) {
      std::size_t piece = remaining < kUpdataCopyBufSize ? remaining : kUpdataCopyBufSize;
      ok = std::fread(buf.get(), 1, piece, in_) == piece;
      if (ok) Common_Md5_Update(md5, buf.get(), static_cast<int>(piece));
      remaining -= piece;
    }
    unsigned char digest[16];
    Common_Md5_Final(md5, digest, nullptr);
    Common_Md5_Destroy(&md5);
    if (!ok)
      Error("item %u: data could not be read", j);
    else if (std::memcmp(digest, item.aMd5, 16) != 0)
      Error("item %u: digest mismatch: data %s, recorded %s", j, Hex(digest).c_str(),
            Hex(item.aMd5).c_str());
  }

  // Every error prints an "error: " line, counts it, and returns 1, so a check can write "return
  // Error(...)". The format attribute lets the compiler check the arguments against the format.
  __attribute__((format(printf, 2, 3))) int Error(const char *format, ...) {
    std::fprintf(out_, "error: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fprintf(out_, "\n");
    ++errors_;
    return 1;
  }

  std::FILE *in_;
  std::uint64_t size_;
  std::FILE *out_;
  int errors_ = 0;
};

}  // namespace

// Only a regular file is inspected. The size from fstat bounds every read, and the message carries
// strerror only when fopen itself failed.
int Package_Inspect(const std::string &path, std::FILE *out) {
  CommonFilePtr in(std::fopen(path.c_str(), "rb"));
  struct stat st {};
  if (!in || fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(out, "error: %s: cannot read a package file (%s)\n", path.c_str(),
                 in ? "not a regular file" : std::strerror(errno));
    return 1;
  }
  return Inspector(in.get(), static_cast<std::uint64_t>(st.st_size), out).Run();
}
