// Finding a device by its partition name in the MTD table, and the by-name writers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/os.h"
#include "flash/flash.h"

namespace {

struct LineFree {
  void operator()(char *line) const { std::free(line); }
};

// "mtd3: 00100000 00020000 \"kernel\"" gives 3; a line not of that form gives -1.
int DeviceNumber(std::string_view line) {
  if (line.substr(0, 3) != "mtd") return -1;
  line.remove_prefix(3);
  int number = 0;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    number = number * 10 + (line[digits] - '0');
    if (number > 0xFFFF) return -1;  // no such device
    ++digits;
  }
  return digits == 0 ? -1 : number;
}

// The quoted name at the end of a table line, or an empty view.
std::string_view QuotedName(std::string_view line) {
  std::size_t open = line.find('"');
  std::size_t close = line.rfind('"');
  if (open == std::string_view::npos || close <= open) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

int Flash_FindMtdByName(const char *name) {
  if (name == nullptr) return -1;
  CommonFilePtr table(Flash_DeviceOps().pfnOpenMtdTable());
  if (table == nullptr) return -1;
  // A partition whose name is exactly the one asked for wins. Without one, the first
  // line that contains the name is taken, as packages have always been matched; but
  // "kernel" must never land on an earlier "kernel_bak" while "kernel" exists.
  int exact = -1;
  int containing = -1;
  bool containingFound = false;
  char *raw = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&raw, &capacity, table.get())) >= 0) {
    std::string_view line(raw, static_cast<std::size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (QuotedName(line) == name && DeviceNumber(line) >= 0) {
      exact = DeviceNumber(line);
      break;
    }
    if (!containingFound && line.find(name) != std::string_view::npos) {
      containingFound = true;
      containing = DeviceNumber(line);
    }
  }
  std::unique_ptr<char, LineFree> owner(raw);
  return exact >= 0 ? exact : containing;
}

int Zelt_update_Flash_WriteMtdByName(const char *name, const void *data, int size, unsigned start,
                                     unsigned eraseLength) {
  if (name == nullptr) return -1;
  return Zelt_update_Flash_WriteMtd(static_cast<unsigned>(Flash_FindMtdByName(name)), data, size,
                                    start, eraseLength);
}

int Zelt_update_Flash_WriteFileMtdByName(const char *name, FILE *stream, unsigned size,
                                         unsigned start, unsigned eraseLength) {
  if (name == nullptr) return -1;
  return Zelt_update_Flash_WriteFileMtd(static_cast<unsigned>(Flash_FindMtdByName(name)), stream,
                                        size, start, eraseLength);
}
