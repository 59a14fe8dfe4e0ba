#!/usr/bin/env bash
# Host side of armvm_restart, on the camera's LAN: one package (an image for "rootfs",
# 64 blocks with the factory-bad block 5 inside, and a file), pushed once while the
# camera kills its service in the middle of the install (that job must not end as a
# success), then, once the restarted service answers discovery, pushed again: Partial
# 7, Status 0. Tells the guest what to read back (lines in $ARMVM_TO_GUEST).
#
# UPDATEPKG: the command that runs the package tool (the armhf one through qemu-arm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../armvm
: "${UPDATEPKG:?the package tool command}" "${ARMVM_TO_GUEST:?}"
client=("python3" "$armvm/lan_client.py")

# shellcheck source=testenv/armvm/lan_host.sh
. "$armvm/lan_host.sh"

head -c $((64 * 131072 - 999)) /dev/urandom > rootfs.img
echo "release 2.0.8 after a restart" > release.txt
$UPDATEPKG build -o job.pkg -b 0x1234 -i type=20,name=rootfs,src=rootfs.img \
  -i type=8,path=/etc/camera-release,src=release.txt
chmod 644 job.pkg
serve_tftp
md5() { md5sum "$1" | cut -d' ' -f1; }
{
  echo "image /dev/mtd3 $(stat -c %s rootfs.img) $(md5 rootfs.img) 5"
  echo "file /etc/camera-release $(md5 release.txt)"
} > "$ARMVM_TO_GUEST"

"${client[@]}" discover --wait 180
rc=0
"${client[@]}" update --camera 192.168.77.2 --package job.pkg --tftp-server 192.168.77.1 \
  > first.log 2>&1 || rc=$?
tail -n 5 first.log
if ((rc == 0)); then
  echo "restart: the first job ended as a success although the service was killed"
  exit 1
fi
echo "restart: the first job broke off, as it should; waiting for the restarted service"
"${client[@]}" discover --wait 120
"${client[@]}" update --camera 192.168.77.2 --package job.pkg --tftp-server 192.168.77.1
