// Writing a package on the host: header and lists first, each item streamed from its
// source, the offsets table filled in at the end.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/md5.h"
#include "common/os.h"
#include "package/package.h"

namespace {

using FilePtr = CommonFilePtr;

// Reads errno as it is now, so call it right after the failing call, before anything else can
// change errno.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// The leading field an item's data starts with.
std::string LeadingField(const PackageItemSpec &item) {
  // The type's table row picks the field: a path gets a trailing NUL, so "/a" becomes 3 bytes; an
  // opaque path and a name go in unchanged; a type with no field adds nothing.
  switch (Updata_TypeRow(item.type).eField) {
    case UpdataField::kPath:
      return item.path + std::string(1, '\0');
    case UpdataField::kOpaque:
      return item.path;
    case UpdataField::kName:
      return item.name;
    case UpdataField::kNone:
      break;
  }
  return {};
}

// Runs before the output file is opened, so a bad spec leaves no file; for an item, the message
// starts with its index.
int CheckSpec(const PackageSpec &spec, std::string *error) {
  if (spec.boards.empty() || spec.boards.size() > kUpdataMaxBoards) {
    *error = "a package needs 1 to 256 board types";
    return -1;
  }
  if (spec.items.empty() || spec.items.size() > kUpdataMaxItems) {
    *error = "a package needs 1 to 32 items";
    return -1;
  }
  if (spec.typeMark == 0) {
    *error = "the type mark must not be 0";
    return -1;
  }
  for (std::size_t i = 0; i < spec.items.size(); ++i) {
    const PackageItemSpec &item = spec.items[i];
    const std::string at = "item " + std::to_string(i) + ": ";
    const UpdataTypeRow &type = Updata_TypeRow(item.type);
    // The path must be absolute and free of NUL, and together with the NUL that LeadingField adds
    // it must fit in the path area.
    if (type.eField == UpdataField::kPath &&
        (item.path.empty() || item.path[0] != '/' || item.path.size() + 1 > kUpdataPathAreaSize ||
         item.path.find('\0') != std::string::npos)) {
      *error = at + "a file item needs an absolute path shorter than 256 bytes";
      return -1;
    }
    if (type.eField == UpdataField::kName &&
        (item.name.empty() || item.name.size() >= kUpdataPathAreaSize)) {
      *error = at + "a partition item needs a name shorter than 256 bytes";
      return -1;
    }
    // mtd is stored one-based later, so only values up to 5 are accepted here.
    if (type.eInstall == UpdataInstall::kMtdByIndex && item.mtd > 5) {
      *error = at + "only MTD devices 0 to 5 can be written";
      return -1;
    }
  }
  return 0;
}

// Streams one item (header placeholder, field, contents) to out and then fills in its
// header with the length and digest of what was really written.
int WriteItem(const PackageItemSpec &item, std::FILE *out, std::string *error) {
  // A zeroed header holds the item's place until its length and digest are known, so each source
  // is read only once.
  const off_t headerAt = ftello(out);
  unsigned char raw[kUpdataItemHeaderSize] = {};
  if (std::fwrite(raw, 1, sizeof raw, out) != sizeof raw) {
    *error = Errno("write");
    return -1;
  }
  Md5Context *md5 = nullptr;
  if (Common_Md5_Create(&md5) != 0) {
    *error = "out of memory";
    return -1;
  }
  // Destroys the MD5 context on every return, the early errors included.
  std::unique_ptr<Md5Context *, void (*)(Md5Context **)> md5Owner(&md5, [](Md5Context **c) {
    if (*c != nullptr) Common_Md5_Destroy(c);
  });
  const std::string field = LeadingField(item);
  // The leading field counts toward uLength and the digest, so both cover everything after the
  // header.
  std::uint64_t length = field.size();
  Common_Md5_Update(md5, field.data(), static_cast<int>(field.size()));
  if (!field.empty() && std::fwrite(field.data(), 1, field.size(), out) != field.size()) {
    *error = Errno("write");
    return -1;
  }
  // With an empty source, the item holds only its leading field.
  if (!item.source.empty()) {
    FilePtr in(std::fopen(item.source.c_str(), "rb"));
    if (!in) {
      *error = Errno(item.source);
      return -1;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kUpdataCopyBufSize]);
    std::size_t got = 0;
    while ((got = std::fread(buf.get(), 1, kUpdataCopyBufSize, in.get())) > 0) {
      length += got;
      // The running total includes the field and is checked before the chunk is written, so the
      // output never goes past the limit.
      if (length > kUpdataMaxItemLength) {
        *error = item.source + ": an item holds at most 512 MiB";
        return -1;
      }
      Common_Md5_Update(md5, buf.get(), static_cast<int>(got));
      if (std::fwrite(buf.get(), 1, got, out) != got) {
        *error = Errno("write");
        return -1;
      }
    }
    if (std::ferror(in.get())) {
      *error = Errno(item.source);
      return -1;
    }
  }
  UpdataItemHeader h{};
  h.uMagicNumber = kUpdataItemMagic;
  h.UpdataType = item.type;
  h.uLength = static_cast<std::uint32_t>(length);
  h.uNoCheck = item.noCheck ? 1 : 0;
  Common_Md5_Final(md5, h.aMd5, nullptr);
  h.uPathLen = static_cast<std::uint32_t>(field.size());
  // One-based: mtd 2 is written as 3. Other install kinds keep the 0 from the value-initialised
  // header.
  if (Updata_TypeRow(item.type).eInstall == UpdataInstall::kMtdByIndex) h.uMtdIndex = item.mtd + 1;
  UpdataItemHeader_Encode(h, raw);
  // The stream goes back to the end after the patch, so the caller's next ftello gives the next
  // item's offset.
  const off_t endAt = ftello(out);
  if (fseeko(out, headerAt, SEEK_SET) != 0 || std::fwrite(raw, 1, sizeof raw, out) != sizeof raw ||
      fseeko(out, endAt, SEEK_SET) != 0) {
    *error = Errno("write");
    return -1;
  }
  return 0;
}

// Example with 2 boards and 3 items: the board list starts at kUpdataPackageHeaderSize, the
// offsets table 8 bytes later, and the head ends 12 bytes after that.
int BuildInto(const PackageSpec &spec, std::FILE *out, std::string *error) {
  const auto boards = static_cast<std::uint32_t>(spec.boards.size());
  const auto items = static_cast<std::uint32_t>(spec.items.size());
  UpdataPackageHeader h{};
  h.uPackMagic = kUpdataPackMagic;
  h.uTypeMark = spec.typeMark;
  h.uClearCfg = spec.clearConfig ? 1 : 0;
  h.uBoardNum = boards;
  h.uBoardTypeOffset = kUpdataPackageHeaderSize;
  h.uPackageNum = items;
  h.uPackageOffsetsOffset = h.uBoardTypeOffset + 4 * boards;
  // Header, lists and a zeroed offsets table first; the table is filled in at the end.
  std::vector<unsigned char> head(h.uPackageOffsetsOffset + 4 * items);
  UpdataPackageHeader_Encode(h, head.data());
  for (std::uint32_t i = 0; i < boards; ++i)
    Updata_PutLe32(head.data() + h.uBoardTypeOffset + std::size_t{4} * i, spec.boards[i]);
  if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) {
    *error = Errno("write");
    return -1;
  }
  for (std::uint32_t i = 0; i < items; ++i) {
    const off_t at = ftello(out);
    // Offsets are stored as 32-bit words, so an item that starts past UINT32_MAX could not be
    // found.
    if (at > static_cast<off_t>(UINT32_MAX)) {
      *error = "the package outgrows 4 GiB";
      return -1;
    }
    Updata_PutLe32(head.data() + h.uPackageOffsetsOffset + std::size_t{4} * i,
                   static_cast<std::uint32_t>(at));
    if (WriteItem(spec.items[i], out, error) != 0) {
      *error = "item " + std::to_string(i) + ": " + *error;
      return -1;
    }
  }
  // The header and board list in head are unchanged, so rewriting it at offset 0 changes only the
  // offsets table.
  if (fseeko(out, 0, SEEK_SET) != 0 ||
      std::fwrite(head.data(), 1, head.size(), out) != head.size()) {
    *error = Errno("write");
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0, or -1 with a message in *error; when error is null, the messages go to a local
// string.
int Package_Build(const PackageSpec &spec, const std::string &output, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (CheckSpec(spec, error) != 0) return -1;
  FilePtr out(std::fopen(output.c_str(), "wb+"));
  if (!out) {
    *error = Errno(output);
    return -1;
  }
  int ret = BuildInto(spec, out.get(), error);
  // release() keeps FilePtr from closing the stream a second time. A close error is reported only
  // when the build succeeded, so an earlier message is kept.
  if (std::fclose(out.release()) != 0 && ret == 0) {
    *error = Errno(output);
    ret = -1;
  }
  // A failed build removes the partial file.
  if (ret != 0) std::remove(output.c_str());
  return ret;
}

// Base 0: "0x10" gives 16 and "010" gives 8. On false, *value is unchanged.
bool Package_ParseNumber(const std::string &text, std::uint32_t *value) {
  // Without this check, strtoull would read "" as 0 with end at the terminator, and the text would
  // pass.
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull negates a leading minus in unsigned arithmetic instead of failing, so that text is
  // refused by its first character; trailing text such as "12k" is refused too.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-') return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// Parses text such as "type=0x3,src=k.bin,mtd=2,nocheck". A repeated key overrides the earlier
// one, and *item is written only on success.
int Package_ParseItem(const std::string &text, PackageItemSpec *item, std::string *error) {
  PackageItemSpec parsed;
  bool haveType = false;
  std::size_t start = 0;
  // The <= comparison lets the part after the last comma be read; start then becomes size+1, which
  // ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(start, comma - start);
    start = comma + 1;
    // Empty parts, such as those from ",," or a trailing comma, are skipped.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    // A type or mtd value that does not parse falls through to the error branch.
    if (key == "type" && Package_ParseNumber(value, &parsed.type)) {
      haveType = true;
    } else if (key == "src") {
      parsed.source = value;
    } else if (key == "path") {
      parsed.path = value;
    } else if (key == "name") {
      parsed.name = value;
    } else if (key == "mtd" && Package_ParseNumber(value, &parsed.mtd)) {
    } else if (key == "nocheck" && eq == std::string::npos) {
      // nocheck is a bare flag: "nocheck=1" is refused.
      parsed.noCheck = true;
    } else {
      *error = "bad item field \"" + part + "\" in \"" + text + "\"";
      return -1;
    }
  }
  if (!haveType) {
    *error = "item \"" + text + "\" has no type=";
    return -1;
  }
  *item = parsed;
  return 0;
}
