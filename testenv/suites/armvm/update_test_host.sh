#!/usr/bin/env bash
# Host side of armvm_update, on the camera's LAN: builds two packages with the package
# tool, serves them by TFTP, finds the camera by broadcast and runs both jobs through
# the camera's service with the LAN client; tells the guest what its flash and files
# must hold afterwards (lines in $ARMVM_TO_GUEST).
#
# Job 1: images for the partitions "kernel" (a factory-bad block inside), "rootfs" (a
# weak page that fails to program, a factory-bad block) and "boot", a file and an
# archive: Partial 7, Status 0. Job 2: an image larger than "boot": Status -1, and
# "boot" keeps job 1's image. Job 3: an image for a partition the camera does not have:
# Status -1, nothing written anywhere. Job 4: a download cut short (half of job 1's
# package, announced with the whole one's size and digest): Status -1. Job 5: a 12 MiB
# image for "app", cancelled while it is installed: Status -2.
#
# Then the camera runs the service built with the test key (SIGNING_KEY's public half).
# Job 6: an unsigned package: Status -1. Job 7: a signed package with one byte of its
# file changed and the item's MD5 recomputed, so that every digest holds and only the
# signature tells: Status -1. Job 8: a signed package: Status 0. Neither refused file
# may appear on the camera.
#
# UPDATEPKG: the command that runs the package tool (the armhf one through qemu-arm).
# SIGNING_KEY: the test private key (PEM).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../armvm
: "${UPDATEPKG:?the package tool command}" "${SIGNING_KEY:?the test signing key}" "${ARMVM_TO_GUEST:?}"
client=("python3" "$armvm/lan_client.py")

# shellcheck source=testenv/armvm/lan_host.sh
. "$armvm/lan_host.sh"

block=131072
head -c $((600 * 1024 + 123)) /dev/urandom > kernel.img
head -c $((5 * block + 77)) /dev/urandom > rootfs.img
head -c $((300 * 1024)) /dev/urandom > boot.img
head -c $((12 * block)) /dev/urandom > big.img # "boot" holds 8 blocks
echo "release 2.0.7 for the virtual camera" > release.txt
mkdir -p app/opt/app
echo "app 2.0.7" > app/opt/app/VERSION
printf '#!/bin/sh\necho hello from the app\n' > app/opt/app/hello.sh
chmod 755 app/opt/app/hello.sh
tar -C app -czf app.tar.gz opt

$UPDATEPKG build -o job1.pkg -b 0x1234 \
  -i type=20,name=kernel,src=kernel.img -i type=20,name=rootfs,src=rootfs.img \
  -i type=20,name=boot,src=boot.img -i type=8,path=/etc/camera-release,src=release.txt \
  -i type=9,src=app.tar.gz
$UPDATEPKG build -o job2.pkg -b 0x1234 -i type=20,name=boot,src=big.img
$UPDATEPKG build -o job3.pkg -b 0x1234 -i type=20,name=nosuchpart,src=boot.img
head -c $(($(stat -c %s job1.pkg) / 2)) job1.pkg > job4.pkg
head -c $((96 * block)) /dev/urandom > app.img
$UPDATEPKG build -o job5.pkg -b 0x1234 -i type=20,name=app,src=app.img
echo "release 2.0.8, unsigned" > unsigned.txt
echo "release 2.0.8, forged" > forged.txt
echo "release 2.0.8, signed" > signed.txt
$UPDATEPKG build -o job6.pkg -b 0x1234 -i type=8,path=/etc/unsigned-release,src=unsigned.txt
$UPDATEPKG build -o forged.pkg -b 0x1234 -i type=8,path=/etc/forged-release,src=forged.txt
$UPDATEPKG sign --key "$SIGNING_KEY" -o job7.pkg forged.pkg
# One byte of the file's contents changed, the item's MD5 field recomputed.
python3 - job7.pkg << 'PY'
import hashlib, struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
item = struct.unpack_from("<I", b, struct.unpack_from("<I", b, 32)[0])[0]
length = struct.unpack_from("<I", b, item + 16)[0]
b[item + 56 + length - 3] ^= 0x01
b[item + 28:item + 44] = hashlib.md5(b[item + 56:item + 56 + length]).digest()
open(sys.argv[1], "wb").write(b)
PY
$UPDATEPKG inspect job7.pkg > /dev/null # its digests hold: only the signature tells
$UPDATEPKG build -o signed.pkg -b 0x1234 -i type=8,path=/etc/signed-release,src=signed.txt
$UPDATEPKG sign --key "$SIGNING_KEY" -o job8.pkg signed.pkg
chmod 644 ./*.pkg

serve_tftp

md5() { md5sum "$1" | cut -d' ' -f1; }
{
  # partition, image size, digest, the partition's bad blocks the image skips
  echo "image /dev/mtd2 $(stat -c %s kernel.img) $(md5 kernel.img) 3"
  echo "image /dev/mtd3 $(stat -c %s rootfs.img) $(md5 rootfs.img) 2 5"
  echo "image /dev/mtd0 $(stat -c %s boot.img) $(md5 boot.img)"
  echo "file /etc/camera-release $(md5 release.txt)"
  echo "file /opt/app/VERSION $(md5 app/opt/app/VERSION)"
  echo "file /opt/app/hello.sh $(md5 app/opt/app/hello.sh)"
  echo "file /etc/signed-release $(md5 signed.txt)"
  echo "absent /etc/unsigned-release"
  echo "absent /etc/forged-release"
} > "$ARMVM_TO_GUEST"

"${client[@]}" discover --wait 180
"${client[@]}" update --camera 192.168.77.2 --package job1.pkg --tftp-server 192.168.77.1
"${client[@]}" update --camera 192.168.77.2 --package job2.pkg --tftp-server 192.168.77.1 \
  --expect-status -1
"${client[@]}" update --camera 192.168.77.2 --package job3.pkg --tftp-server 192.168.77.1 \
  --expect-status -1
"${client[@]}" update --camera 192.168.77.2 --package job4.pkg --tftp-server 192.168.77.1 \
  --announce-as job1.pkg --expect-status -1
"${client[@]}" update --camera 192.168.77.2 --package job5.pkg --tftp-server 192.168.77.1 \
  --cancel-at-phase 5 --expect-status -2

# The camera swaps its service for the one that requires the test key.
for _ in $(seq 50); do
  { : > /dev/tcp/192.168.77.2/7002; } 2> /dev/null && break
  sleep 0.2
done
for _ in $(seq 100); do
  { : > /dev/tcp/192.168.77.2/7003; } 2> /dev/null && break
  sleep 0.2
done
"${client[@]}" discover --wait 120
"${client[@]}" update --camera 192.168.77.2 --package job6.pkg --tftp-server 192.168.77.1 \
  --expect-status -1
"${client[@]}" update --camera 192.168.77.2 --package job7.pkg --tftp-server 192.168.77.1 \
  --expect-status -1
"${client[@]}" update --camera 192.168.77.2 --package job8.pkg --tftp-server 192.168.77.1
