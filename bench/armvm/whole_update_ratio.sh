#!/usr/bin/env bash
# The whole update on the ARM virtual camera against what the tools alone take, in one
# boot, from the same LAN host; prints the ratio (goal: at most 1.2) and where the time
# goes. As root:
#
#   cmake --build build-armhf --target updateserver sysinit updatepkg flashtime vm_kernel
#   cmake --build build --target updatectl
#   bench/armvm/whole_update_ratio.sh [ARMHF_BUILD_DIR [HOST_BUILD_DIR]]
#                                        # defaults build-armhf, build
#
# Ours: `updatectl push` of a 32 MiB package (an image for "rootfs" and a file), from
# the command to "updated", the service's one-second job cadence included. The tools:
# busybox tftp from tftpd-hpa, md5sum, flash_erase and nandwrite (Debian's armhf
# mtd-utils, fetched as flash_ratio.sh does) of the same package and image, once before
# ours and once after; their mean is the peer, since an emulated camera's speed drifts
# with the load of the machine. The service's log milestones say where ours spent its
# time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../testenv/armvm
build=$(cd "${1:-$here/../../build-armhf}" && pwd)
hostbuild=$(cd "${2:-$here/../../build}" && pwd)
# shellcheck source=testenv/armvm/mtd_utils.sh
. "$armvm/mtd_utils.sh"
fetch_mtd_utils "$build"
emulator="qemu-arm -L /usr/arm-linux-gnueabihf"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
"$armvm/run-armvm.sh" --kernel "$build/vm-kernel" --script "$here/whole_update_guest.sh" \
  --file "$build/update/updateserver:/root/bin/updateserver" \
  --file "$build/tools/sysinit/sysinit:/root/bin/sysinit" \
  --file "$build/bench/armvm/flashtime:/root/bin/flashtime" \
  --file "$mtd_sbin/nandwrite:/root/bin/nandwrite" \
  --file "$mtd_sbin/flash_erase:/root/bin/flash_erase" \
  --host "UPDATECTL=$hostbuild/tools/updatectl/updatectl UPDATEPKG='$emulator $build/tools/pkgtool/updatepkg' $here/whole_update_host.sh" \
  --timeout 1800 --quiet --log "$log" > /dev/null 2>&1 || rc=$?
grep '^whole-ratio:' "$log" || true
((rc == 0)) || echo "whole-ratio: the run failed (rc $rc)"
grep '^ratio ' "$log" || true
exit $rc
