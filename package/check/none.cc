// The signature check of a build without a signing key: there is none, and a signed
// package installs like any other. Alone in its file so that a program linking a
// keyed check (see cmake/SigningKey.cmake) takes that one instead.
#include "package/internal.h"

int updata_detail::SignatureCheck::Create(std::unique_ptr<SignatureCheck> *check) {
  check->reset();
  return 0;
}
