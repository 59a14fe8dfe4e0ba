// The signature check of a build with a signing key, through libsodium: SHA-512 of the
// covered bytes and Ed25519 verification against the key the build was configured
// with (package_signing_key.h is generated from UPDATE_SIGNING_KEY).
#include <sodium.h>

#include <new>

#include "package/internal.h"
#include "package_signing_key.h"

namespace updata_detail {
namespace {

constexpr unsigned char kKey[32] = {UPDATA_SIGNING_KEY_BYTES};

bool Verify(const unsigned char key[32], const unsigned char *message, std::size_t size,
            const unsigned char signature[64]) {
  return crypto_sign_ed25519_verify_detached(signature, message, size, key) == 0;
}

void Sha256(const unsigned char *bytes, std::size_t size, unsigned char digest[32]) {
  crypto_hash_sha256(digest, bytes, size);
}

class SodiumCheck final : public SignatureCheck {
 public:
  SodiumCheck() : SignatureCheck(&Feed, this) { crypto_hash_sha512_init(&state_); }

  std::string Finish() override {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state_, digest);
    return walk_.Verdict(digest, kKey, {Verify, Sha256});
  }

 private:
  static void Feed(void *self, const unsigned char *bytes, std::size_t size) {
    crypto_hash_sha512_update(&static_cast<SodiumCheck *>(self)->state_, bytes, size);
  }

  crypto_hash_sha512_state state_;
};

}  // namespace

int SignatureCheck::Create(std::unique_ptr<SignatureCheck> *check) {
  check->reset();
  // Safe to call from any thread and any number of times; it fails only when the
  // library cannot set itself up, and then nothing may be verified with it.
  if (sodium_init() < 0) return -1;
  check->reset(new (std::nothrow) SodiumCheck());
  return *check ? 0 : -1;
}

}  // namespace updata_detail
