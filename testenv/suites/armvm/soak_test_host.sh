#!/usr/bin/env bash
# Host side of armvm_soak, on the camera's LAN: two small packages, A and B, each with an
# image for "app" (three blocks), a file "/etc/camera-release" and a tar.gz archive
# unpacked into "/" (/opt/soak/VERSION and /opt/soak/payload), served by TFTP;
# soak_lan.py runs the updates (A, B, A, ...) and the requests and holds the figures to
# their bounds. Tells the guest what its flash and files hold after the last update, B
# (lines in $ARMVM_TO_GUEST).
#
# UPDATEPKG: the command that runs the package tool (the armhf one through qemu-arm).
# SOAK_UPDATES, SOAK_REQUESTS: how many updates and requests (50 and 10,000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../armvm
: "${UPDATEPKG:?the package tool command}" "${ARMVM_TO_GUEST:?}"
updates=${SOAK_UPDATES:-50}
requests=${SOAK_REQUESTS:-10000}

# shellcheck source=testenv/armvm/lan_host.sh
. "$armvm/lan_host.sh"

block=131072
for p in a b; do
  head -c $((2 * block + 1000)) /dev/urandom > app-$p.img
  echo "release soak-$p" > release-$p.txt
  mkdir -p tree-$p/opt/soak
  echo "soak $p" > tree-$p/opt/soak/VERSION
  head -c 20000 /dev/urandom > tree-$p/opt/soak/payload
  tar -C tree-$p -czf soak-$p.tar.gz opt
  $UPDATEPKG build -o soak-$p.pkg -b 0x1234 -i type=20,name=app,src=app-$p.img \
    -i type=8,path=/etc/camera-release,src=release-$p.txt -i type=9,src=soak-$p.tar.gz
done
chmod 644 ./*.pkg
serve_tftp

# The last update installs A when the count is odd, B when it is even.
last=b
((updates % 2 == 1)) && last=a
md5() { md5sum "$1" | cut -d' ' -f1; }
{
  echo "updates $updates"
  echo "image /dev/mtd4 $(stat -c %s app-$last.img) $(md5 app-$last.img)"
  echo "file /etc/camera-release $(md5 release-$last.txt)"
  echo "file /opt/soak/VERSION $(md5 tree-$last/opt/soak/VERSION)"
  echo "file /opt/soak/payload $(md5 tree-$last/opt/soak/payload)"
} > "$ARMVM_TO_GUEST"

python3 "$here/soak_lan.py" --camera 192.168.77.2 --tftp-server 192.168.77.1 \
  --packages soak-a.pkg soak-b.pkg --updates "$updates" --requests "$requests"
