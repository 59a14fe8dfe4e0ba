#!/usr/bin/env bash
# Fetches OpenSSL for a cross-built tree's tests (a peer of the tests, never part of
# the service): Debian's libssl-dev for the target architecture, laid out as a plain
# prefix with static libraries:
#
#   cmake/fetch-target-openssl.sh DIR ARCH      e.g. build-armhf/target-openssl armhf
#
# Afterwards DIR/include/openssl and DIR/lib/libcrypto.a; nothing is fetched when DIR
# is complete; a failure exits non-zero and leaves no half-filled DIR.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 DIR ARCH" >&2
  exit 2
fi
# shellcheck source=cmake/target-debs.sh
source "$(dirname "$0")/target-debs.sh"
target_debs_fetch fetch-target-openssl "$1" "$2" libssl-dev
mkdir -p "$work/out/include" "$work/out/lib"
cp -a "$work/root/usr/include/openssl" "$work/out/include/"
cp -a "$work/root/usr/include/$triplet/openssl/." "$work/out/include/openssl/"
cp -a "$work/root/usr/lib/$triplet/"*.a "$work/out/lib/"
[[ -f $work/out/lib/libcrypto.a ]] || target_debs_fail "no libcrypto.a in ${debs[*]}"
target_debs_finish
