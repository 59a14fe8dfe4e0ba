// Shared by the flash writer's tests: images, streams and captured output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/os.h"
#include "flash/flash.h"
#include "testenv/mtdsim/mtdsim.h"
#include "testenv/support/test_support.h"

namespace flash_test {

// Bytes that differ from page to page and never repeat 0xFF runs by accident.
inline std::vector<std::uint8_t> Image(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto &b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

using File = CommonFilePtr;

// An anonymous file holding bytes, positioned at offset.
inline File StreamOf(const std::vector<std::uint8_t> &bytes, long offset = 0) {
  File file(std::tmpfile());
  if (file == nullptr) return file;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fseek(file.get(), offset, SEEK_SET);
  return file;
}

using test_support::Capture;
using test_support::Output;

inline std::vector<mtdsim::Op> OpsOf(const mtdsim::Simulator &sim, mtdsim::Op::Kind kind,
                                     bool okOnly = true) {
  std::vector<mtdsim::Op> ops;
  for (const auto &op : sim.Log()) {
    if (op.kind == kind && (op.ok || !okOnly)) ops.push_back(op);
  }
  return ops;
}

inline std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t> &v, std::size_t from,
                                       std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// The record must be idle after every write, whatever its end.
inline void ExpectIdle(const mtdsim::Simulator &sim) {
  EXPECT_EQ(0, g_tFlashProgress.iStep.load());
  EXPECT_EQ(-1, g_tFlashProgress.iOpenDevice.load());
  EXPECT_EQ(0, sim.OpenDescriptors());
}

// Both forms of the writers, from memory and from a stream, so that every behaviour
// is proven for each.
struct Form {
  const char *name;
  bool stream;
};
inline constexpr Form kForms[] = {{"memory", false}, {"stream", true}};
inline void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }
inline std::string FormName(const testing::TestParamInfo<Form> &info) { return info.param.name; }

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * 1024;

inline mtdsim::Geometry Nor(std::uint32_t size = 4 * kMiB, std::uint32_t erasesize = 64 * kKiB) {
  return {"nor", mtdsim::kNor, size, erasesize, 1, 0};
}
// 2 KiB pages with 64 OOB bytes, 128 KiB blocks: the common small-page NAND.
inline mtdsim::Geometry Nand(std::uint32_t blocks = 16, std::uint32_t pagesPerBlock = 64) {
  return {"nand", mtdsim::kNand, blocks * pagesPerBlock * 2048, pagesPerBlock * 2048, 2048, 64};
}

}  // namespace flash_test
