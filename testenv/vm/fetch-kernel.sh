#!/usr/bin/env bash
# Fetches the kernel the virtual machine tests boot: Debian 12's current
# linux-image-<version>-amd64 (the one linux-image-amd64 points at), or for the ARM
# virtual camera (ARCH armhf) linux-image-<version>-armmp and the armhf busybox-static,
# unpacked with dpkg-deb into a cache folder. apt-get download and dpkg-deb -x leave the
# machine's own packages alone and run no initramfs triggers.
#
#   testenv/vm/fetch-kernel.sh CACHE_DIR [amd64|armhf]
#
# Afterwards CACHE_DIR/vmlinuz is the kernel image, CACHE_DIR/modules the module tree
# (lib/modules/<version>) and, for armhf, CACHE_DIR/busybox the guest's static busybox.
# Nothing is fetched when the cache is complete; any failure exits non-zero with a
# message, leaving no half-filled cache behind.
set -euo pipefail

if (($# < 1 || $# > 2)); then
  echo "usage: $0 CACHE_DIR [amd64|armhf]" >&2
  exit 2
fi
cache=$1
arch=${2:-amd64}
case $arch in
  amd64) meta=linux-image-amd64 flavour=amd64 qualifier= ;;
  armhf) meta=linux-image-armmp:armhf flavour=armmp qualifier=:armhf ;;
  *)
    echo "fetch-kernel: unknown architecture $arch" >&2
    exit 2
    ;;
esac
if [[ -f $cache/complete && -f $cache/vmlinuz && -d $cache/modules ]] &&
  [[ $arch == amd64 || -x $cache/busybox ]]; then
  exit 0
fi

fail() {
  echo "fetch-kernel: $*" >&2
  exit 1
}

# The metapackage names the image package of the current kernel ABI.
image_package() {
  apt-cache depends "$meta" 2>/dev/null |
    awk -v re="^linux-image-[0-9].*-$flavour(:armhf)?\$" '$1 == "Depends:" && $2 ~ re { sub(/:.*/, "", $2); print $2; exit }'
}
pkg=$(image_package)
if [[ -z $pkg ]]; then
  # The package lists may not be there yet on a fresh machine.
  apt-get update -q >&2 || fail "apt-get update failed"
  pkg=$(image_package)
fi
[[ -n $pkg ]] || fail "cannot tell which kernel $meta depends on"

mkdir -p "$(dirname "$cache")"
work=$(mktemp -d "$cache.tmp.XXXXXX")
chmod 755 "$work"  # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT
echo "fetch-kernel: downloading $pkg" >&2
(cd "$work" && apt-get download -q "$pkg$qualifier" >&2) || fail "apt-get download $pkg failed"
deb=$(find "$work" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
[[ -n $deb ]] || fail "apt-get download left no $pkg package"
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x $deb failed"

image=$(find "$work/root/boot" -maxdepth 1 -name 'vmlinuz-*' | head -n 1)
[[ -n $image ]] || fail "$pkg holds no /boot/vmlinuz-*"
version=${image##*/vmlinuz-}
[[ -d $work/root/lib/modules/$version ]] || fail "$pkg holds no /lib/modules/$version"

mkdir -p "$work/cache"
mv "$image" "$work/cache/vmlinuz"
mv "$work/root/lib/modules" "$work/cache/modules"
if [[ $arch == armhf ]]; then
  # The guest's own busybox; the build machine's is x86-64.
  (cd "$work" && apt-get download -q busybox-static:armhf >&2) ||
    fail "apt-get download busybox-static:armhf failed"
  bdeb=$(find "$work" -maxdepth 1 -name 'busybox-static_*_armhf.deb' | head -n 1)
  [[ -n $bdeb ]] || fail "apt-get download left no busybox-static armhf package"
  dpkg-deb -x "$bdeb" "$work/busybox-root" || fail "dpkg-deb -x $bdeb failed"
  mv "$work/busybox-root/bin/busybox" "$work/cache/busybox" || fail "no bin/busybox in $bdeb"
fi
echo "$arch" > "$work/cache/arch"
echo "$version" > "$work/cache/version"
echo "$pkg" > "$work/cache/complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "fetch-kernel: $pkg ($version) in $cache" >&2
