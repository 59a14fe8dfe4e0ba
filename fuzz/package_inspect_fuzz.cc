// Package files from outside on the host: the inspector reads whatever a package file
// holds, every offset and length in it untrusted (seeds: the package target's).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/scratch.h"
#include "package/package.h"

namespace {

std::string g_dir;

bool EndsWith(const std::string &text, const char *tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = fuzz_support::ScratchDir("package_inspect_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string package = g_dir + "/package";
  std::FILE *f = std::fopen(package.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *out = open_memstream(&text, &length);
  if (out == nullptr) abort();
  const int verdict = Package_Inspect(package, out);
  std::fclose(out);
  const std::string report(text, length);
  std::free(text);
  // A package is valid exactly when no line says "error:", and the report says which.
  const bool errors = report.find("error: ") != std::string::npos;
  if (verdict == 0 && (errors || !EndsWith(report, "package is valid\n"))) abort();
  if (verdict == 1 && !errors) abort();
  if (verdict != 0 && verdict != 1) abort();
  return 0;
}
