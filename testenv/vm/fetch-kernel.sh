#!/usr/bin/env bash
# Fetches the kernel the virtual machine tests boot: Debian 12's current
# linux-image-<version>-amd64 (the one linux-image-amd64 points at), unpacked with
# dpkg-deb into a cache folder. apt-get download and dpkg-deb -x leave the machine's
# own packages alone and run no initramfs triggers.
#
#   testenv/vm/fetch-kernel.sh CACHE_DIR
#
# Afterwards CACHE_DIR/vmlinuz is the kernel image and CACHE_DIR/modules the module
# tree (lib/modules/<version>). Nothing is fetched when the cache is complete; any
# failure exits non-zero with a message, leaving no half-filled cache behind.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 CACHE_DIR" >&2
  exit 2
fi
cache=$1
if [[ -f $cache/complete && -f $cache/vmlinuz && -d $cache/modules ]]; then
  exit 0
fi

fail() {
  echo "fetch-kernel: $*" >&2
  exit 1
}

# The metapackage names the image package of the current kernel ABI.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }')
if [[ -z $pkg ]]; then
  # The package lists may not be there yet on a fresh machine.
  apt-get update -q >&2 || fail "apt-get update failed"
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }')
fi
[[ -n $pkg ]] || fail "cannot tell which kernel linux-image-amd64 depends on"

mkdir -p "$(dirname "$cache")"
work=$(mktemp -d "$cache.tmp.XXXXXX")
chmod 755 "$work"  # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT
echo "fetch-kernel: downloading $pkg" >&2
(cd "$work" && apt-get download -q "$pkg" >&2) || fail "apt-get download $pkg failed"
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
echo "$version" > "$work/cache/version"
echo "$pkg" > "$work/cache/complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "fetch-kernel: $pkg ($version) in $cache" >&2
