#!/usr/bin/env bash
# Fetches libsodium for a cross-built tree (the signature check of a service built with
# a signing key): Debian's libsodium23 (the shared library the camera loads) and
# libsodium-dev (headers) for the target architecture, downloaded with apt-get
# download and unpacked with dpkg-deb -x. Installing them with apt would pull the
# machine's own packages to the same version; this way they stay untouched.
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
dir=$1 arch=$2
[[ -f $dir/complete ]] && exit 0
fail() {
  echo "fetch-target-sodium: $*" >&2
  exit 1
}
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2> /dev/null) ||
  fail "unknown architecture $arch"
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$dir.tmp.XXXXXX")
chmod 755 "$work" # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT
packages=("libsodium23:$arch" "libsodium-dev:$arch")
download() { (cd "$work" && apt-get download -q "${packages[@]}" >&2); }
if ! download; then
  # The package lists may not know the architecture yet on a fresh machine.
  apt-get update -q >&2 || fail "apt-get update failed"
  download || fail "apt-get download ${packages[*]} failed"
fi
debs=()
for name in libsodium23 libsodium-dev; do
  deb=$(find "$work" -maxdepth 1 -name "${name}_*_$arch.deb" | head -n 1)
  [[ -n $deb ]] || fail "apt-get download left no $name package"
  dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x $deb failed"
  debs+=("$(basename "$deb")")
done
lib=$work/root/usr/lib/$triplet
mkdir -p "$work/out/include" "$work/out/lib/pkgconfig"
cp -a "$work/root/usr/include/." "$work/out/include/"
cp -a "$lib"/libsodium.so* "$lib/libsodium.a" "$work/out/lib/"
[[ -f $work/out/include/sodium.h && -e $work/out/lib/libsodium.so.23 ]] ||
  fail "no sodium.h or libsodium.so.23 in ${debs[*]}"
[[ -e $work/out/lib/libsodium.so ]] || ln -sf libsodium.so.23 "$work/out/lib/libsodium.so"
sed -e "s|^prefix=.*|prefix=$dir|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
  -e "s|^includedir=.*|includedir=\${prefix}/include|" \
  "$lib/pkgconfig/libsodium.pc" > "$work/out/lib/pkgconfig/libsodium.pc"
printf '%s\n' "${debs[@]}" > "$work/out/complete"
rm -rf "$dir"
mv "$work/out" "$dir"
