#!/usr/bin/env bash
# The ARM virtual camera: Debian's armmp kernel under qemu-system-arm (-M virt,
# Cortex-A15, TCG) with the camera's flash layout (nandsim), watchdog (softdog) and
# network card ("eth0", virtio), on a tap device inside a private network namespace
# whose host side is the camera's LAN: 192.168.77.1/24 on "tap0", the camera at
# 192.168.77.2. Broadcasts from the camera reach host programs in that namespace.
#
#   run-armvm.sh --kernel CACHE_DIR --script SCRIPT [--file SRC[:DEST]]...
#                [--host COMMAND] [--nandsim PARAMS] [--timeout SECONDS]
#                [--expect REGEX] [--log FILE] [--quiet] [--softdog PARAMS]
#
# The guest runs camera.sh (flash, watchdog, network) and then SCRIPT; a script that
# works with the host calls camera_ready, whereupon COMMAND runs with bash in the
# namespace (TFTP and FTP servers, the client); camera_ready returns when it has
# ended. The result is 0 only when both the guest script and COMMAND succeeded.
# --softdog replaces softdog's parameters (default "soft_noboot=1": expiry only logs),
# e.g. "soft_margin=10" for a watchdog that resets the camera after 10 s unfed.
#
# Everything runs in private network, mount and PID namespaces (as root): qemu, the
# servers and the client end with it, and the tap device and addresses vanish with the
# namespace. Nothing is left on the host.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${ARMVM_INSIDE:-} ]]; then
  ((EUID == 0)) || {
    echo "run-armvm: needs root (private namespaces, tap device)" >&2
    exit 1
  }
  # --kill-child: when this script is killed, the namespace's first process goes too,
  # and the kernel ends every other process of the PID namespace with it.
  ARMVM_INSIDE=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc \
    "$0" "$@"
fi

kernel="" script="" host="" nandsim="" softdog=soft_noboot=1 timeout=300 expect="" log="" quiet=()
files=()
usage() {
  sed -n '2,20p' "$0" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --kernel) kernel=$2 ;;
    --script) script=$2 ;;
    --file) files+=(--file "$2") ;;
    --host) host=$2 ;;
    --nandsim) nandsim=$2 ;;
    --softdog) softdog=$2 ;;
    --timeout) timeout=$2 ;;
    --expect) expect=$2 ;;
    --log) log=$2 ;;
    --quiet)
      quiet=(--quiet)
      shift
      continue
      ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $kernel && -n $script ]] || usage

ip link set lo up
ip tuntap add dev tap0 mode tap
ip addr add 192.168.77.1/24 brd + dev tap0
ip link set tap0 up
# The LAN is the namespace's only network: broadcasts to 255.255.255.255 go out there.
ip route add default dev tap0

work=$(mktemp -d "${TMPDIR:-/tmp}/run-armvm.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  printf 'NANDSIM_EXTRA=%q\n' "$nandsim"
  printf 'SOFTDOG=%q\n' "$softdog"
  cat "$here/../vm/guest_lan.sh" "$here/camera.sh" "$script"
} > "$work/guest.sh"

# The guest learns that the host side is done (and how it went) on its port 7001,
# followed by what the host command wrote into $ARMVM_TO_GUEST, if it wrote anything
# (the message counts as sent without it, or it would be sent again to a guest that
# has stopped listening).
export ARMVM_TO_GUEST=$work/to-guest
host_command=
if [[ -n $host ]]; then
  host_command="rc=0; ( $host ) || rc=\$?
for _ in 1 2 3 4 5 6 7 8 9 10; do
  { echo \"host-done \$rc\"; cat \"\$ARMVM_TO_GUEST\" 2> /dev/null || true; } 2> /dev/null \
    > /dev/tcp/192.168.77.2/7001 && break
  sleep 1
done
exit \$rc"
fi

# The armhf C and C++ runtime, for the tree's dynamically linked programs.
for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
  files+=(--file "/usr/arm-linux-gnueabihf/lib/$lib:/lib/$lib")
done

args=(--kernel "$kernel" --script "$work/guest.sh" --timeout "$timeout" --memory 512M --tap tap0
  --module nandsim --module softdog --module virtio_mmio --module failover
  --module net_failover --module virtio_net "${files[@]}" "${quiet[@]}")
[[ -n $host_command ]] && args+=(--host "$host_command")
[[ -n $expect ]] && args+=(--expect "$expect")
[[ -n $log ]] && args+=(--log "$log")
"$here/../vm/run-vm.sh" "${args[@]}"
