#!/usr/bin/env bash
# LAN side of whole_update_ratio.sh: makes the 32 MiB package (an image that fills the
# 255 good blocks of "rootfs" and a 128 KiB file), times `updatectl push` of it from the
# command to "updated", and leaves tftpd-hpa serving the same package for the tools'
# run that the camera makes afterwards. Tells the camera (lines in $ARMVM_TO_GUEST) the
# push's time and its progress lines with their times, where the image lies in the
# package and what the flash and the file must hold.
#
# UPDATEPKG: the command that runs the package tool. UPDATECTL: the client tool (a
# program of this machine).
set -euo pipefail
: "${UPDATEPKG:?the package tool command}" "${UPDATECTL:?the client tool}" "${ARMVM_TO_GUEST:?}"

# The folder stays for the camera's own download after this script has ended: it lies
# in run-armvm.sh's scratch folder, which goes when the run ends.
work=$(dirname "$ARMVM_TO_GUEST")/lan
mkdir "$work"
chmod 755 "$work" # in.tftpd serves it as its own user
cd "$work"

block=131072
head -c $((255 * block)) /dev/urandom > rootfs.img
head -c $((128 * 1024)) /dev/urandom > release.bin
$UPDATEPKG build -o whole.pkg -b 0x1234 -i type=20,name=rootfs,src=rootfs.img \
  -i type=8,path=/etc/camera-release.bin,src=release.bin > /dev/null
chmod 644 whole.pkg
# Where the image starts inside the package, for nandwrite's --input-skip.
skip=$(python3 -c 'import sys
pkg = open(sys.argv[1], "rb").read()
img = open(sys.argv[2], "rb").read(65536)
at = pkg.find(img)
assert at > 0 and pkg.find(img, at + 1) < 0
print(at)' whole.pkg rootfs.img)

# Not stopped here: the camera downloads the package with busybox tftp once the push
# has ended. It ends with the run's PID namespace.
in.tftpd --listen --foreground --secure "$work" &

# The service may still be starting on a loaded machine.
for _ in $(seq 60); do
  "$UPDATECTL" discover --timeout 2 2> /dev/null | grep -q 192.168.77.2 && break
done
# Let the freshly booted camera settle (its first version queries, the page cache).
sleep 3

ms() { date +%s%3N; }
t0=$(ms)
rc=0
# One stamped line per phase change (updatectl prints one when its output is no
# terminal, and flushes it).
"$UPDATECTL" push 192.168.77.2 whole.pkg 2>&1 | while IFS= read -r line; do
  echo "line $(($(ms) - t0)) $line"
done > push.log || rc=$?
t1=$(ms)
cat push.log
{
  echo "ours $((t1 - t0)) $rc"
  cat push.log
  echo "package whole.pkg $(stat -c %s whole.pkg) $(md5sum whole.pkg | cut -d' ' -f1)"
  echo "image $skip $(stat -c %s rootfs.img) $(md5sum rootfs.img | cut -d' ' -f1)"
  echo "file /etc/camera-release.bin $(md5sum release.bin | cut -d' ' -f1)"
} > "$ARMVM_TO_GUEST"
exit $rc
