// What the package tool's tests share: running updatepkg as its users do.
#pragma once

#include <string>

#include "testenv/support/test_support.h"

namespace pkgtool_test {

struct Result {
  int status;
  std::string out;
};

// Runs a shell command line with its standard error joined to its output.
inline Result RunShell(const std::string &command) {
  Result r{-1, ""};
  r.out = test_support::Shell(command + " 2>&1", &r.status);
  return r;
}

// Runs updatepkg with args (already shell words).
inline Result Tool(const std::string &args) {
  return RunShell(std::string(UPDATEPKG) + " " + args);
}

}  // namespace pkgtool_test
