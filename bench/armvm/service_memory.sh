#!/usr/bin/env bash
# The update service's memory on the ARM virtual camera: VmRSS and VmSize when idle
# and while 300 idle TCP connections from the LAN are held to it, twice. As root:
#
#   cmake --build build-armhf --target updateserver vm_kernel
#   bench/armvm/service_memory.sh [BUILD_DIR]      # default build-armhf
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../testenv/armvm
build=$(cd "${1:-$here/../../build-armhf}" && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
"$armvm/run-armvm.sh" --kernel "$build/vm-kernel" --script "$here/service_memory_guest.sh" \
  --file "$build/update/updateserver:/root/bin/updateserver" \
  --host "python3 $here/service_memory_host.py" \
  --timeout 600 --quiet --log "$log" > "$log.out" 2>&1 || rc=$?
# The LAN side's lines and run-vm's verdict are in the output, the camera's in the
# console log (which a failure also repeats into the output).
grep -h -E '^(memory|run-vm):' "$log.out" "$log" | awk '!seen[$0]++' || true
rm -f "$log.out"
exit $rc
