#!/usr/bin/env bash
# Fetches the Debian kernel headers that kelvo_notify is built against, without
# installing them: apt-get download of linux-headers-<release>, the matching
# linux-headers-<abi>-common and linux-kbuild-<major.minor> (the build machine's own
# architecture: its programs run here), unpacked with dpkg-deb -x into a cache folder.
# When the compiler the headers name (their .kernelvariables) is not on this machine,
# that compiler is fetched from the same suite and unpacked beside them.
# The machine's own packages and package sources are left alone.
#
#   kmod/fetch-headers.sh CACHE_DIR [--arch ARCH] [--flavour FLAVOUR] [--kernel KERNEL_CACHE]
#                                   [--suite SUITE]
#
#   --arch      Debian architecture of the kernel (default amd64; armhf for the camera)
#   --flavour   kernel flavour (default amd64; armmp for the camera)
#   --kernel    a folder filled by testenv/vm/fetch-kernel.sh: the headers of exactly
#               the release in its "version" file; without it, the release that
#               linux-headers-<flavour> depends on (the current kernel ABI)
#   --suite     another Debian suite than the machine's own (e.g. bullseye): its
#               package lists are kept in a private apt state beside CACHE_DIR
#               (CACHE_DIR/../apt-SUITE), used only for apt-get download
#   --reuse     without --kernel: a complete cache is kept as it is, without asking
#               apt which release is current (tests that want one build per series)
#
# Afterwards CACHE_DIR/kdir is the kernel tree to give the module's build
# (make -C kmod KDIR=CACHE_DIR/kdir [ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-]),
# CACHE_DIR/release names its release and CACHE_DIR/compiler the compiler the headers
# were made with; CACHE_DIR/toolchain/usr/bin, when present, holds that compiler and
# goes first in PATH for the build. Nothing is fetched when the cache already holds
# that release; any failure exits non-zero with a message, leaving no half-filled cache.
set -euo pipefail

usage() {
  sed -n '2,29p' "$0" >&2
  exit 2
}
(($# >= 1)) || usage
cache=$1
shift
arch=amd64 flavour=amd64 kernel='' suite='' reuse=''
while (($#)); do
  case $1 in
    --reuse)
      reuse=1
      shift
      continue
      ;;
    --arch) arch=${2:-} ;;
    --flavour) flavour=${2:-} ;;
    --kernel) kernel=${2:-} ;;
    --suite) suite=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ $arch =~ ^[a-z0-9]+$ && $flavour =~ ^[a-z0-9-]+$ && $suite =~ ^[a-z-]*$ ]] || usage

fail() {
  echo "fetch-headers: $*" >&2
  exit 1
}

complete() { [[ -f $cache/complete && -e $cache/kdir/Makefile ]]; }
if [[ -n $reuse && -z $kernel && -f $cache/compiler ]] && complete; then
  exit 0
fi

# apt for the wanted suite: the machine's own configuration, or a private one that
# knows only that suite of Debian's archive (signed by the archive keys the machine
# already trusts) and never touches the machine's sources, lists or installed state.
apt_opts=()
if [[ -n $suite ]]; then
  apt_dir=$(dirname "$cache")/apt-$suite
  mirror=${KMOD_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o Dir::State::status=/dev/null
    -o "Dir::Cache=$apt_dir/cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o Acquire::Languages=none
    -o "APT::Architectures::=$(dpkg --print-architecture)" -o "APT::Architectures::=$arch"
  )
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
    > "$apt_dir/sources.list"
fi
apt_update() {
  apt-get "${apt_opts[@]}" update -q >&2 || fail "apt-get update${suite:+ ($suite)} failed"
}
if [[ -n $suite ]] && ! compgen -G "$apt_dir/lists/*_Packages" > /dev/null; then
  apt_update
fi

# The wanted release: the booted kernel's, or the current ABI of the flavour.
if [[ -n $kernel ]]; then
  [[ -f $kernel/complete && -f $kernel/version ]] ||
    fail "no kernel in $kernel (testenv/vm/fetch-kernel.sh fills it)"
  release=$(cat "$kernel/version")
else
  current_release() {
    apt-cache "${apt_opts[@]}" depends "linux-headers-$flavour:$arch" 2>/dev/null |
      awk -v f="$flavour" '$1 == "Depends:" && $2 ~ ("^linux-headers-[0-9].*-" f "(:.*)?$") {
        sub(/:.*/, "", $2); sub(/^linux-headers-/, "", $2); print $2; exit }'
  }
  release=$(current_release)
  if [[ -z $release ]]; then
    # The package lists may not be there yet on a fresh machine.
    apt_update
    release=$(current_release)
  fi
  [[ -n $release ]] || fail "cannot tell which kernel linux-headers-$flavour:$arch depends on"
fi
[[ $release =~ ^[0-9][0-9a-z.+-]*-$flavour$ ]] || fail "release $release is not of flavour $flavour"

if complete && [[ $(cat "$cache/release" 2> /dev/null) == "$release" ]]; then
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
  (cd "$work" && apt-get "${apt_opts[@]}" download -q "$spec" >&2) ||
    fail "apt-get download $spec failed"
  local deb
  deb=$(find "$work" -maxdepth 1 -name "${name}_*.deb" | head -n 1)
  [[ -n $deb ]] || fail "apt-get download left no $name package"
  echo "$deb"
}

pkg=linux-headers-$release
echo "fetch-headers: downloading $pkg ($arch) and what it builds with" >&2
if ! apt-cache "${apt_opts[@]}" show "$pkg:$arch" > /dev/null 2>&1; then
  apt_update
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

# The compiler the headers were made with, as their build calls it (with the cross
# prefix given as CROSS_COMPILE for another architecture).
# shellcheck disable=SC2016 # the make variable is matched literally
compiler=$(sed -n 's/^CC = .*\$(CROSS_COMPILE)\(gcc-[0-9][0-9]*\)$/\1/p' "$kdir/.kernelvariables" || true)
[[ -n $compiler ]] || fail "$pkg names no compiler in .kernelvariables"
build_arch=$(dpkg --print-architecture)
if [[ $arch == "$build_arch" ]]; then
  prefix=
else
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2> /dev/null) ||
    fail "cannot tell the GNU type of $arch"
  prefix=$triplet-
fi
if ! command -v "$prefix$compiler" > /dev/null; then
  # Not on this machine: the suite's own compiler, unpacked; gcc finds its own parts
  # relative to where it lies. cc1 sits in cpp-N, the compiler's own headers
  # (stdarg.h and the like) in libgcc-N-dev. The shared libraries it loads keep
  # their sonames across Debian releases.
  gcc_version=${compiler#gcc-}
  echo "fetch-headers: $prefix$compiler is not here; fetching it${suite:+ from $suite}" >&2
  if [[ -z $prefix ]]; then
    tools=("gcc-$gcc_version" "cpp-$gcc_version" "libgcc-$gcc_version-dev")
  else
    tools=("gcc-$gcc_version-$triplet" "cpp-$gcc_version-$triplet"
      "libgcc-$gcc_version-dev-$arch-cross")
  fi
  for t in "${tools[@]}"; do
    d=$(download "$t")
    dpkg-deb -x "$d" "$work/cache/toolchain" || fail "dpkg-deb -x $d failed"
    rm -f "$d"
  done
  # What a compile to objects never runs goes, to keep the cache small.
  find "$work/cache/toolchain" \( -name 'lto1' -o -name '*lto-dump*' -o -name '*.a' \
    -o -name '*gcov*' \) -delete
  rm -rf "$work/cache/toolchain/usr/share"
  # The cross cc1 comes with its symbols (180 MB, 23 MB without).
  find "$work/cache/toolchain" -type f -name cc1 -exec strip --strip-unneeded {} +
  if [[ -n $prefix ]]; then
    # A cross gcc looks for the target's assembler and linker in <prefix>/<triplet>/bin,
    # which here is the machine's own cross binutils.
    [[ -x /usr/$triplet/bin/as ]] || fail "no /usr/$triplet/bin/as (binutils-$triplet)"
    mkdir -p "$work/cache/toolchain/usr/$triplet"
    ln -s "/usr/$triplet/bin" "$work/cache/toolchain/usr/$triplet/bin"
  fi
  "$work/cache/toolchain/usr/bin/$prefix$compiler" --version > /dev/null ||
    fail "the fetched $prefix$compiler does not run here"
fi
echo "$compiler" > "$work/cache/compiler"

ln -s "usr/src/$pkg" "$work/cache/kdir"
echo "$release" > "$work/cache/release"
echo "$pkg=$version" > "$work/cache/complete"
rm -rf "$cache"
mv "$work/cache" "$cache"
echo "fetch-headers: $pkg $version in $cache" >&2
