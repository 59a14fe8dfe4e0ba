// updatectl's JSON stream and fleet report carry texts from the cameras (serial
// numbers, MACs, messages): whatever the bytes, what it writes is valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/updatectl/updatectl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (!nlohmann::json::accept(updatectl::JsonQuote(text))) __builtin_trap();
  updatectl::JobResult r;
  r.camera = text.substr(0, size / 3);
  r.serial = text.substr(size / 3, size / 3);
  r.message = text.substr(2 * (size / 3));
  r.status = size % 2 == 0 ? 0 : -1;
  r.finished = true;
  if (!nlohmann::json::accept(updatectl::ReportJson(text, r.serial, {r, r}))) __builtin_trap();
  return 0;
}
