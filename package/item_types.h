// The item types of a package in one table: what the camera installs for each type and
// what field leads its data. The worker installs by it, the host's builder and
// inspector write and read the leading field by it; a type missing from the table is
// accepted and not written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// What the worker does with an item.
enum class UpdataInstall : std::uint8_t {
  kNothing,     // accepted, not written; the progress figures stay as the last item left
                // them
  kNothingMtd,  // accepted, not written; the progress is taken from the flash writer
                // again, as after an image
  kMtd,         // raw image to the row's MTD device
  kMtdByIndex,  // raw image to MTD device uMtdIndex - 1; index 0: not written
  kMtdByName,   // image to the partition named by the leading field
  kFile,        // file at the path of the leading field
  kArchive,     // gzip-compressed tar archive unpacked into the root
  kFlashTool,   // image handed to the platform's flash tool "upflash"
  kSignature,   // the package's signature: never written
};

// The field at the start of an item's data, uPathLen bytes long, covered by the digest.
enum class UpdataField : std::uint8_t {
  kNone,
  kPath,    // absolute path, its NUL inside the field
  kOpaque,  // not interpreted
  kName,    // MTD partition name, no terminator needed
};

struct UpdataTypeRow {
  std::uint32_t uType;
  const char *szName;  // the inspector's word for the type
  UpdataInstall eInstall;
  std::uint32_t uMtd;  // kMtd: the device written
  UpdataField eField;
  // Validation refuses a field longer than the item. Only paths and archive fields are
  // measured then; a partition name is measured when the worker reads it, and a name
  // too long for its item leaves that one item unwritten instead of refusing the
  // package, as cameras in the field have always done.
  bool bFieldBounded;
};

inline constexpr UpdataTypeRow kUpdataTypeTable[] = {
    {1, "mtd0 image", UpdataInstall::kMtd, 0, UpdataField::kNone, false},
    {2, "mtd3 image", UpdataInstall::kMtd, 3, UpdataField::kNone, false},
    {3, "not installed", UpdataInstall::kNothingMtd, 0, UpdataField::kNone, false},
    {4, "mtd4 image", UpdataInstall::kMtd, 4, UpdataField::kNone, false},
    {5, "mtd2 image", UpdataInstall::kMtd, 2, UpdataField::kNone, false},
    {6, "not installed", UpdataInstall::kNothingMtd, 0, UpdataField::kNone, false},
    {7, "not installed", UpdataInstall::kNothingMtd, 0, UpdataField::kNone, false},
    {8, "file", UpdataInstall::kFile, 0, UpdataField::kPath, true},
    {9, "tar.gz archive", UpdataInstall::kArchive, 0, UpdataField::kOpaque, true},
    {20, "image by partition name", UpdataInstall::kMtdByName, 0, UpdataField::kName, false},
    {21, "image by mtd index", UpdataInstall::kMtdByIndex, 0, UpdataField::kNone, false},
    {22, "upflash image", UpdataInstall::kFlashTool, 0, UpdataField::kNone, false},
    {0x5347, "signature", UpdataInstall::kSignature, 0, UpdataField::kNone, false},
};
inline constexpr UpdataTypeRow kUpdataUnlistedType = {
    0, "not installed", UpdataInstall::kNothing, 0, UpdataField::kNone, false};

// The row of a type (kUpdataUnlistedType when the table has none).
constexpr const UpdataTypeRow &Updata_TypeRow(std::uint32_t type) {
  for (const UpdataTypeRow &row : kUpdataTypeTable)
    if (row.uType == type) return row;
  return kUpdataUnlistedType;
}

// The camera's own code asks the table through the two figures below, folded from it at
// compile time: they hold none of the inspector's words, and a lookup is one load.
// Every type the camera installs or whose field it measures is below this bound.
inline constexpr std::uint32_t kUpdataFoldedTypes = [] {
  std::uint32_t bound = 0;
  for (const UpdataTypeRow &row : kUpdataTypeTable)
    if (row.eInstall != UpdataInstall::kNothing && row.eInstall != UpdataInstall::kSignature &&
        row.uType >= bound)
      bound = row.uType + 1;
  return bound;
}();
static_assert(kUpdataFoldedTypes <= 32, "the bounded-field bits hold types below 32");

struct UpdataTypeFacts {
  UpdataInstall eInstall = UpdataInstall::kNothing;
  std::uint8_t uMtd = 0;
};
// One byte a type: the install in the low half, the MTD device in the high half. The
// worker keeps the bytes as a constant of its own file: one shared between files would
// be reached through the program's offset table.
using UpdataFoldedFacts = std::array<std::uint8_t, kUpdataFoldedTypes>;
constexpr UpdataFoldedFacts Updata_FoldTypeFacts() {
  UpdataFoldedFacts facts{};
  for (const UpdataTypeRow &row : kUpdataTypeTable)
    if (row.uType < kUpdataFoldedTypes)
      facts[row.uType] =
          static_cast<std::uint8_t>(static_cast<unsigned>(row.eInstall) | row.uMtd << 4);
  return facts;
}
// Bit t: validation measures the field of type t against the item.
inline constexpr std::uint32_t kUpdataBoundedFields = [] {
  std::uint32_t bits = 0;
  for (const UpdataTypeRow &row : kUpdataTypeTable)
    if (row.bFieldBounded && row.uType < kUpdataFoldedTypes) bits |= std::uint32_t{1} << row.uType;
  return bits;
}();

// What the worker does with a type, from the folded bytes.
constexpr UpdataTypeFacts Updata_TypeFacts(const UpdataFoldedFacts &facts, std::uint32_t type) {
  if (type >= kUpdataFoldedTypes) return {};
  const unsigned folded = facts[type];
  return {static_cast<UpdataInstall>(folded & 15), static_cast<std::uint8_t>(folded >> 4)};
}
// Whether validation refuses a field of this type longer than its item.
constexpr bool Updata_FieldBounded(std::uint32_t type) {
  return type < kUpdataFoldedTypes && ((kUpdataBoundedFields >> type) & 1) != 0;
}

// The folded figures lose no row: a type beyond them must install nothing and have no
// field to measure, as an unlisted type.
constexpr bool Updata_FoldsWhole() {
  for (const UpdataTypeRow &row : kUpdataTypeTable) {
    if (row.uType < kUpdataFoldedTypes) continue;
    if ((row.eInstall != UpdataInstall::kNothing && row.eInstall != UpdataInstall::kSignature) ||
        row.bFieldBounded)
      return false;
  }
  for (const UpdataTypeRow &row : kUpdataTypeTable)
    if (row.uMtd > 15 || static_cast<unsigned>(row.eInstall) > 15) return false;
  return true;
}
static_assert(Updata_FoldsWhole(),
              "an item type the camera installs lies beyond the folded figures");

// A type listed twice would install by whichever row a lookup meets first.
constexpr bool Updata_TypesDistinct() {
  for (std::size_t i = 0; i < std::size(kUpdataTypeTable); ++i)
    for (std::size_t j = i + 1; j < std::size(kUpdataTypeTable); ++j)
      if (kUpdataTypeTable[i].uType == kUpdataTypeTable[j].uType) return false;
  return true;
}
static_assert(Updata_TypesDistinct(), "an item type has two rows");
