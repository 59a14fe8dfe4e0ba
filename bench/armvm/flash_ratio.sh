#!/usr/bin/env bash
# Throughput of our flash writers on the ARM virtual camera's NAND (nandsim under
# qemu-system-arm) against mtd-utils' nandwrite, in the same boot, on the same image
# and partition; prints the ratios (goal: at least 0.9). As root:
#
#   cmake --build build-armhf --target flashtime vm_kernel
#   bench/armvm/flash_ratio.sh [BUILD_DIR]       # default build-armhf
#
# The armhf mtd-utils are fetched once with apt-get download and unpacked with
# dpkg-deb -x into BUILD_DIR/mtd-utils (nothing is installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../testenv/armvm
build=$(cd "${1:-$here/../../build-armhf}" && pwd)
# shellcheck source=testenv/armvm/mtd_utils.sh
. "$armvm/mtd_utils.sh"
fetch_mtd_utils "$build"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
"$armvm/run-armvm.sh" --kernel "$build/vm-kernel" --script "$here/flash_ratio_guest.sh" \
  --file "$build/bench/armvm/flashtime:/root/bin/flashtime" \
  --file "$mtd_sbin/nandwrite:/root/bin/nandwrite" \
  --file "$mtd_sbin/flash_erase:/root/bin/flash_erase" \
  --timeout 900 --quiet --log "$log" > /dev/null 2>&1 || rc=$?
grep '^flash-ratio:' "$log" || true
grep '^ratio ' "$log" || true
exit $rc
