#!/usr/bin/env bash
# Fetches the Debian 12 kernel headers that kelvo_notify is built against, without
# installing them: apt-get download of linux-headers-<release>, the matching
# linux-headers-<abi>-common and linux-kbuild-<major.minor> (the build machine's own
# architecture: its programs run here), unpacked with dpkg-deb -x into a cache folder.
# The machine's own packages are left alone.
#
#   kmod/fetch-headers.sh CACHE_DIR [--arch ARCH] [--flavour FLAVOUR] [--kernel KERNEL_CACHE]
#
#   --arch      Debian architecture of the kernel (default amd64; armhf for the camera)
#   --flavour   kernel flavour (default amd64; armmp for the camera)
#   --kernel    a folder filled by testenv/vm/fetch-kernel.sh: the headers of exactly
#               the release in its "version" file; without it, the release that
#               linux-headers-<flavour> depends on (the current kernel ABI)
#
# Afterwards CACHE_DIR/kdir is the kernel tree to give the module's build
# (make -C kmod KDIR=CACHE_DIR/kdir [ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-]) and
# CACHE_DIR/release names its release. Nothing is fetched when the cache already holds
# that release; any failure exits non-zero with a message, leaving no half-filled cache.
set -euo pipefail

usage() {
  sed -n '2,20p' "$0" >&2
  exit 2
}
(($# >= 1)) || usage
cache=$1
shift
arch=amd64 flavour=amd64 kernel=
while (($#)); do
  case $1 in
    --arch) arch=${2:-} ;;
    --flavour) flavour=${2:-} ;;
    --kernel) kernel=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ $arch =~ ^[a-z0-9]+$ && $flavour =~ ^[a-z0-9-]+$ ]] || usage

fail() {
  echo "fetch-headers: $*" >&2
  exit 1
}

# The wanted release: the booted kernel's, or the current ABI of the flavour.
if [[ -n $kernel ]]; then
  [[ -f $kernel/complete && -f $kernel/version ]] ||
    fail "no kernel in $kernel (testenv/vm/fetch-kernel.sh fills it)"
  release=$(cat "$kernel/version")
else
  current_release() {
    apt-cache depends "linux-headers-$flavour:$arch" 2>/dev/null |
      awk -v f="$flavour" '$1 == "Depends:" && $2 ~ ("^linux-headers-[0-9].*-" f "(:.*)?$") {
        sub(/:.*/, "", $2); sub(/^linux-headers-/, "", $2); print $2; exit }'
  }
  release=$(current_release)
  if [[ -z $release ]]; then
    # The package lists may not be there yet on a fresh machine.
    apt-get update -q >&2 || fail "apt-get update failed"
    release=$(current_release)
  fi
  [[ -n $release ]] || fail "cannot tell which kernel linux-headers-$flavour:$arch depends on"
fi
[[ $release =~ ^[0-9][0-9a-z.+-]*-$flavour$ ]] || fail "release $release is not of flavour $flavour"

if [[ -f $cache/complete && -e $cache/kdir/Makefile && $(cat "$cache/release" 2>/dev/null) == "$release" ]]; then
  # Newer than a kernel cache filled again with the same release, so that a build
  # system does not ask again.
  touch "$cache/complete"
  exit 0
fi

mkdir -p "$(dirname "$cache")"
work=$(mktemp -d "$cache.tmp.XXXXXX")
chmod 755 "$work" # apt-get download hands the file to its own user
trap 'rm -rf "$work"' EXIT

download() { # NAME[:ARCH][=VERSION]; prints the .deb's path
  local spec=$1 name=${1%%[:=]*}
  (cd "$work" && apt-get download -q "$spec" >&2) || fail "apt-get download $spec failed"
  local deb
  deb=$(find "$work" -maxdepth 1 -name "${name}_*.deb" | head -n 1)
  [[ -n $deb ]] || fail "apt-get download left no $name package"
  echo "$deb"
}

pkg=linux-headers-$release
echo "fetch-headers: downloading $pkg ($arch) and what it builds with" >&2
if ! apt-cache show "$pkg:$arch" > /dev/null 2>&1; then
  apt-get update -q >&2 || fail "apt-get update failed"
fi
deb=$(download "$pkg:$arch")
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
# The flavour's headers name their common part and their kbuild programs; both come
# from the same source upload, so they are taken at exactly the same version.
common=$(grep -o 'linux-headers-[^ ,]*-common' <<< "$depends" | head -n 1)
kbuild=$(grep -o 'linux-kbuild-[0-9][^ ,]*' <<< "$depends" | head -n 1)
[[ -n $common && -n $kbuild ]] || fail "$pkg does not name its common headers and kbuild: $depends"
common_deb=$(download "$common=$version")
kbuild_deb=$(download "$kbuild=$version")

mkdir -p "$work/cache"
for d in "$deb" "$common_deb" "$kbuild_deb"; do
  dpkg-deb -x "$d" "$work/cache" || fail "dpkg-deb -x $d failed"
done
kdir=$work/cache/usr/src/$pkg
[[ -f $kdir/Makefile && -f $kdir/.config && -f $kdir/Module.symvers ]] ||
  fail "$pkg holds no configured tree in /usr/src/$pkg"
[[ -f $work/cache/usr/src/$common/Makefile ]] || fail "$common holds no /usr/src/$common/Makefile"

# The flavour's Makefile includes the common one by its installed path under /usr/src;
# here it is found beside the flavour's tree instead, wherever the cache lies.
grep -q "^include /usr/src/$common/Makefile\$" "$kdir/Makefile" ||
  fail "unexpected $kdir/Makefile: $(head -n 3 "$kdir/Makefile")"
sed -i "s|^include /usr/src/$common/Makefile\$|include \$(dir \$(realpath \$(lastword \$(MAKEFILE_LIST))))../$common/Makefile|" \
  "$kdir/Makefile"

ln -s "usr/src/$pkg" "$work/cache/kdir"
echo "$release" > "$work/cache/release"
echo "$pkg=$version" > "$work/cache/complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "fetch-headers: $pkg $version in $cache" >&2
