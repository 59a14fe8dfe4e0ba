// Building and inspecting update packages on the host, for the people who make
// firmware and for the tests and demos. The program "updatepkg" is a thin front on
// these calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pkgtool {

struct ItemSpec {
  std::uint32_t type = 0;  // UpdataType
  std::string source;      // file holding the item's contents; empty: no contents
  std::string path;        // type 8: absolute path on the device; type 9: the
                           // (uninterpreted) leading field, usually empty
  std::string name;        // type 20: MTD partition name
  std::uint32_t mtd = 0;   // type 21: MTD device number (stored plus one)
  bool noCheck = false;    // store uNoCheck = 1: the device does not verify the data
};

struct PackageSpec {
  std::vector<std::uint32_t> boards;  // 1..256 board-type codes
  bool clearConfig = false;           // uClearCfg: remove the configuration afterwards
  std::uint32_t typeMark = 1;         // uTypeMark, must not be 0
  std::vector<ItemSpec> items;        // 1..32 items, installed in this order
};

// Writes the package to output, streaming each source (nothing is held whole).
// 0, or -1 with a message in *error (the output is then removed).
int Build(const PackageSpec &spec, const std::string &output, std::string *error);

// Parses one item description "type=T,src=FILE[,path=P][,name=N][,mtd=M][,nocheck]".
int ParseItem(const std::string &text, ItemSpec *item, std::string *error);
// Parses a number in decimal or with a 0x prefix.
bool ParseNumber(const std::string &text, std::uint32_t *value);

// Describes the package at path on out (header, board types, every item with type,
// length, digest, path or name) and verifies every digest and every limit the device
// applies. 0 when the device would accept it, 1 when not; each problem is one line
// "error: ..." on out.
int Inspect(const std::string &path, std::FILE *out);

}  // namespace pkgtool
