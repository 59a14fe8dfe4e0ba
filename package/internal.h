// Shared by the manager's source files only.
#pragma once

#include <cstdio>
#include <string>

// The manager prints straight to standard output, each message preceded by its kind,
// the operation's name and the source line, so a field log shows where it came from.
#define UPDATA_PRINT(kind, op, fmt, ...) \
  std::printf("[" kind ".%s.%d]" fmt, (op), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_ERR(op, fmt, ...) UPDATA_PRINT("ERR", op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_INF(op, fmt, ...) UPDATA_PRINT("INF", op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_DBG(op, fmt, ...) UPDATA_PRINT("DBG", op, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace updata_detail {
// Runs a command through the environment's runner; the result is not examined by the
// callers (a failed sync or removal does not fail an item).
int RunCommand(const std::string &command);
// A path as one shell word that cannot be mistaken for an option.
std::string PathWord(const std::string &path);
}  // namespace updata_detail
