#!/usr/bin/env bash
# Fetches libsodium for a cross-built tree (the signature check of a service built with
# a signing key): Debian's libsodium23 (the shared library the camera loads) and
# libsodium-dev (headers) for the target architecture.
#
#   cmake/fetch-target-sodium.sh DIR ARCH      e.g. build-armhf/target-sodium armhf
#
# Afterwards DIR/include/sodium.h, DIR/include/sodium/, DIR/lib/libsodium.so (link
# name), DIR/lib/libsodium.so.23 (what the camera needs beside the program),
# DIR/lib/libsodium.a and DIR/lib/pkgconfig/libsodium.pc pointing at DIR; nothing
# is fetched when DIR is complete; a failure exits non-zero and leaves no half-filled DIR.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 DIR ARCH" >&2
  exit 2
fi
# shellcheck source=cmake/target-debs.sh
source "$(dirname "$0")/target-debs.sh"
dir=$1
target_debs_fetch fetch-target-sodium "$dir" "$2" libsodium23 libsodium-dev
lib=$work/root/usr/lib/$triplet
mkdir -p "$work/out/include" "$work/out/lib/pkgconfig"
cp -a "$work/root/usr/include/." "$work/out/include/"
cp -a "$lib"/libsodium.so* "$lib/libsodium.a" "$work/out/lib/"
[[ -f $work/out/include/sodium.h && -e $work/out/lib/libsodium.so.23 ]] ||
  target_debs_fail "no sodium.h or libsodium.so.23 in ${debs[*]}"
[[ -e $work/out/lib/libsodium.so ]] || ln -sf libsodium.so.23 "$work/out/lib/libsodium.so"
sed -e "s|^prefix=.*|prefix=$dir|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
  -e "s|^includedir=.*|includedir=\${prefix}/include|" \
  "$lib/pkgconfig/libsodium.pc" > "$work/out/lib/pkgconfig/libsodium.pc"
target_debs_finish
