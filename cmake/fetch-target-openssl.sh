#!/usr/bin/env bash
# Fetches OpenSSL for a cross-built tree's tests (a peer of the tests, never part of
# the service): Debian's libssl-dev for the target architecture, downloaded with
# apt-get download and unpacked with dpkg-deb -x (the machine's own packages stay
# untouched), laid out as a plain prefix with static libraries:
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
dir=$1 arch=$2
[[ -f $dir/complete ]] && exit 0
fail() {
  echo "fetch-target-openssl: $*" >&2
  exit 1
}
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2> /dev/null) ||
  fail "unknown architecture $arch"
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$dir.tmp.XXXXXX")
chmod 755 "$work" # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT
download() { (cd "$work" && apt-get download -q "libssl-dev:$arch" >&2); }
if ! download; then
  # The package lists may not know the architecture yet on a fresh machine.
  apt-get update -q >&2 || fail "apt-get update failed"
  download || fail "apt-get download libssl-dev:$arch failed"
fi
deb=$(find "$work" -maxdepth 1 -name "libssl-dev_*_$arch.deb" | head -n 1)
[[ -n $deb ]] || fail "apt-get download left no libssl-dev package"
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x $deb failed"
mkdir -p "$work/out/include" "$work/out/lib"
cp -a "$work/root/usr/include/openssl" "$work/out/include/"
cp -a "$work/root/usr/include/$triplet/openssl/." "$work/out/include/openssl/"
cp -a "$work/root/usr/lib/$triplet/"*.a "$work/out/lib/"
[[ -f $work/out/lib/libcrypto.a ]] || fail "no libcrypto.a in $deb"
basename "$deb" > "$work/out/complete"
rm -rf "$dir"
mv "$work/out" "$dir"
