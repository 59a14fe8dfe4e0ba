// A fuzz target's scratch directory: made once per process under /tmp and removed with
// everything in it when the process ends. The targets do not link the test-support
// library (it brings GoogleTest, which a fuzzer process has no use for).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline std::string &ScratchPath() {
  static std::string path;
  return path;
}

// The directory (named after the target) on the first call, the same one afterwards.
inline const std::string &ScratchDir(const char *name) {
  std::string &path = ScratchPath();
  if (path.empty()) {
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    // Registered after the path was made, so it runs before the path is destroyed.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchPath(), ec);
    });
  }
  return path;
}

}  // namespace fuzz_support
