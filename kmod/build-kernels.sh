#!/usr/bin/env bash
# Builds kelvo_notify against each kernel generation that can be had here and checks
# what came out: the module's version magic names that kernel's release, and its
# code was compiled by the very compiler that kernel's headers were made with.
#
#   kmod/build-kernels.sh SOURCE_DIR WORK_DIR SUITE:ARCH:FLAVOUR:SERIES...
#
# e.g. bullseye:armhf:armmp:5.10 (SUITE "host": the machine's own Debian). Headers
# (and a compiler the machine lacks) are fetched once into WORK_DIR by
# fetch-headers.sh and reused by every later run; each build starts from a clean copy
# of the module's sources. Prints how long each fetch and build took.
set -euo pipefail

(($# >= 3)) || {
  sed -n '2,12p' "$0" >&2
  exit 2
}
src=$(realpath "$1")
work=$2
shift 2
mkdir -p "$work"
work=$(realpath "$work")

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

failed=0
for target in "$@"; do
  IFS=: read -r suite arch flavour series <<< "$target"
  [[ -n $suite && -n $arch && -n $flavour && -n $series ]] || {
    echo "build-kernels: bad target $target" >&2
    exit 2
  }
  name=$suite-$flavour
  cache=$work/$name
  suite_args=()
  [[ $suite == host ]] || suite_args=(--suite "$suite")

  start=$(now)
  if ! "$src/fetch-headers.sh" "$cache" --reuse --arch "$arch" --flavour "$flavour" \
    "${suite_args[@]}"; then
    echo "build-kernels: $name: FAIL no headers" >&2
    failed=1
    continue
  fi
  fetched=$(since "$start")
  release=$(cat "$cache/release")
  compiler=$(cat "$cache/compiler")
  if [[ $release != "$series".* && $release != "$series"-* ]]; then
    echo "build-kernels: $name: FAIL release $release is not of the $series series" >&2
    failed=1
    continue
  fi

  make_args=(KDIR="$cache/kdir")
  prefix=
  if [[ $arch != "$(dpkg --print-architecture)" ]]; then
    prefix=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2> /dev/null)-
    make_args+=(ARCH="$(sed -n 's/^\(override \)\?ARCH = //p' "$cache/kdir/.kernelvariables" | head -n 1)"
      CROSS_COMPILE="$prefix")
  fi
  path=$PATH
  [[ ! -d $cache/toolchain/usr/bin ]] || path=$cache/toolchain/usr/bin:$PATH

  out=$work/build-$name
  rm -rf "$out"
  mkdir -p "$out"
  cp "$src/Kbuild" "$src/Makefile" "$src/kelvo_notify.c" "$out/"
  start=$(now)
  if ! PATH=$path make -s -C "$out" "${make_args[@]}" > "$out/build.log" 2>&1; then
    cat "$out/build.log" >&2
    echo "build-kernels: $name: FAIL the module does not build against $release" >&2
    failed=1
    continue
  fi
  built=$(since "$start")

  ko=$out/kelvo_notify.ko
  vermagic=$(strings "$ko" | sed -n 's/^vermagic=//p' | head -n 1)
  # The headers record their compiler as "gcc-N (Debian <package version>) <gcc
  # version>"; the module's .comment names its compiler as "GCC: (Debian <package
  # version>) <gcc version>". The gcc versions must agree; the package revision may
  # not (Debian's armmp kernel is built natively, the module here by the cross build
  # of the same gcc).
  made_with=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="gcc-[0-9]* (.*) \(.*\)"$/\1/p' "$cache/kdir/.config")
  comment=$(PATH=$path "${prefix}readelf" -p .comment "$ko" 2> /dev/null || true)
  if [[ $vermagic != "$release "* ]]; then
    echo "build-kernels: $name: FAIL version magic '$vermagic' is not $release's" >&2
    failed=1
  elif [[ -z $made_with || $comment != *"GCC: ("*") $made_with"* ]]; then
    echo "build-kernels: $name: FAIL not compiled by the headers' compiler ($made_with):" >&2
    echo "$comment" >&2
    failed=1
  else
    echo "build-kernels: $name: $release ($vermagic) with $prefix$compiler $made_with:" \
      "headers ready in ${fetched} s, module built in ${built} s"
  fi
done
exit $failed
