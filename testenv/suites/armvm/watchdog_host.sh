#!/usr/bin/env bash
# Host side of armvm_watchdog_success and armvm_watchdog_failure, on the camera's LAN:
# one job whose download the LAN side throttles to about 30 s (three times the camera's
# watchdog margin), by a token bucket on the LAN's link to the camera (tc tbf on
# "tap0": 40 kbit/s, so a 128 KiB package takes about 30 s by TFTP).
#
#   watchdog_host.sh success   a package with one file item: Partial 7, Status 0
#   watchdog_host.sh failure   the same package announced with another digest: the
#                              whole download arrives, its digest does not match,
#                              Status -1
#
# UPDATEPKG: the command that runs the package tool (the armhf one through qemu-arm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../armvm
: "${UPDATEPKG:?the package tool command}"
case=${1:?success or failure}
client=("python3" "$armvm/lan_client.py")

# shellcheck source=testenv/armvm/lan_host.sh
. "$armvm/lan_host.sh"

head -c $((128 * 1024)) /dev/urandom > payload.bin
$UPDATEPKG build -o job.pkg -b 0x1234 -i type=8,path=/root/watchdog-payload,src=payload.bin
chmod 644 job.pkg
serve_tftp

"${client[@]}" discover --wait 180
tc qdisc add dev tap0 root tbf rate 40kbit burst 1600 latency 2s
case $case in
  success)
    "${client[@]}" update --camera 192.168.77.2 --package job.pkg --tftp-server 192.168.77.1
    ;;
  failure)
    head -c "$(stat -c %s job.pkg)" /dev/urandom > other.pkg
    "${client[@]}" update --camera 192.168.77.2 --package job.pkg --tftp-server 192.168.77.1 \
      --announce-as other.pkg --expect-status -1
    ;;
  *)
    echo "watchdog_host: unknown case $case" >&2
    exit 2
    ;;
esac
