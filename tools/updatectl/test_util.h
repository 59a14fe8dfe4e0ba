// What the updatectl tests share beyond the generic helpers of test_support: the
// usual package they push, and loopback addresses.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "package/package.h"
#include "testenv/support/test_support.h"

namespace updatectl_test {

using test_support::Address;
using test_support::Child;
using test_support::RandomBytes;
using test_support::ReadBytes;
using test_support::ScratchDir;
using test_support::UdpSocket;
using test_support::WaitUntil;
using test_support::WriteFile;

// The address of ip alone, as the TFTP server keys its transfers.
inline in_addr Ip(const char *ip) { return Address(ip, 0).sin_addr; }

// The tests' usual package: one file item ("/tmp/logo.bin") of `size` random bytes,
// written first to `payload`, for board 0x1234. Empty when built, else why not.
inline std::string BuildLogoPackage(const std::string &payload, std::size_t size, unsigned seed,
                                    const std::string &package) {
  WriteFile(payload, RandomBytes(size, seed));
  PackageSpec spec;
  spec.boards = {0x1234};
  PackageItemSpec item;
  item.type = 8;
  item.source = payload;
  item.path = "/tmp/logo.bin";
  spec.items = {item};
  std::string error;
  return Package_Build(spec, package, &error) == 0 ? "" : "package not built: " + error;
}

}  // namespace updatectl_test
