// Package files from outside on the host: the signature verifier, the signature
// inspection and signing read whatever a package file holds (seeds: the package
// target's, a signed package among them).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/scratch.h"
#include "package/package.h"

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = fuzz_support::ScratchDir("package_verify_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string package = g_dir + "/package";
  const std::string signedPackage = g_dir + "/signed";
  std::FILE *f = std::fopen(package.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  const std::string keys = TEST_KEYS;
  std::string reason;
  const int verdict = Package_Verify(package, keys + "/test-signing.pub.pem", &reason);
  if (verdict < 0 || verdict > 2 || (verdict != 0 && reason.empty())) abort();
  std::string fingerprint;
  const int info = Package_SignatureInfo(package, &fingerprint);
  if (info < -1 || info > 1) abort();
  // Whatever signing accepts, the verifier then accepts with the same key.
  std::string error;
  if (Package_Sign(package, signedPackage, keys + "/test-signing.pem", &error) == 0) {
    if (Package_Verify(signedPackage, keys + "/test-signing.pub.pem", &reason) != 0) abort();
    std::remove(signedPackage.c_str());
  }
  return 0;
}
