#!/usr/bin/env bash
# LAN side of whole_update_ratio.sh: makes the 32 MiB package (an image that fills the
# 255 good blocks of "rootfs" and a 128 KiB file), serves it with tftpd-hpa, and has
# the camera run the tools on it (whole_update_guest.sh), then times `updatectl push`
# of it from the command to "updated", then has the camera run the tools again. Tells
# the camera (lines in $ARMVM_TO_GUEST) the push's time and its progress lines with
# their times, and what the installed file must hold.
#
# UPDATEPKG: the command that runs the package tool. UPDATECTL: the client tool (a
# program of this machine).
set -euo pipefail
: "${UPDATEPKG:?the package tool command}" "${UPDATECTL:?the client tool}" "${ARMVM_TO_GUEST:?}"

# In run-armvm.sh's scratch folder, which goes when the run ends.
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

in.tftpd --listen --foreground --secure "$work" &
tftpd=$!
trap 'kill $tftpd' EXIT

# The service may still be starting on a loaded machine.
for _ in $(seq 60); do
  "$UPDATECTL" discover --timeout 2 2> /dev/null | grep -q 192.168.77.2 && break
done
# Let the freshly booted camera settle (its first version queries, the page cache).
sleep 3

image="$skip $(stat -c %s rootfs.img) $(md5sum rootfs.img | cut -d' ' -f1)"
package="whole.pkg $(stat -c %s whole.pkg) $(md5sum whole.pkg | cut -d' ' -f1)"
# Has the camera run the tools on the package (guest port 7002) and waits until it says
# it is done (on our port 7003).
tools_run() {
  python3 - "go $package $image" << 'PY'
import socket, sys, time
done = socket.socket()
done.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
done.bind(("192.168.77.1", 7003))
done.listen(1)
for _ in range(60):
    try:
        with socket.create_connection(("192.168.77.2", 7002), timeout=5) as go:
            go.sendall(sys.argv[1].encode() + b"\n")
        break
    except OSError:
        time.sleep(1)
done.settimeout(900)
said, _ = done.accept()
said.settimeout(60)
print(said.recv(200).decode().strip())
PY
}

# The tools' run before and after ours: the machine's load drifts during a run, and
# their mean brackets ours.
tools_run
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
tools_run
{
  echo "ours $((t1 - t0)) $rc"
  cat push.log
  echo "file /etc/camera-release.bin $(md5sum release.bin | cut -d' ' -f1)"
} > "$ARMVM_TO_GUEST"
exit $rc
