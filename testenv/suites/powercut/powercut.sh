#!/usr/bin/env bash
# The power-cut suite: the x86-64 camera with persistent flash and files
# (testenv/vm/disk_camera.sh) updated again and again while its power is cut (SIGKILL
# of qemu) at chosen points of the update; after each cut the camera boots again from
# the same disks and must hold what it may, start, answer discovery, and take the same
# update. Prints the table of cuts; exit 0 when every cut kept what it must and
# recovered.
#
#   powercut.sh --kernel CACHE_DIR --updateserver FILE --sysinit FILE --coremodule FILE
#               --updatepkg FILE [--points short|full|POINT,...] [--keep DIR]
#
# The points are listed in driver.py (short: one a phase; full: 22 cuts). --keep
# leaves the work folder (disks, packages, each boot's console) in DIR.
#
# Everything runs in private network, mount and PID namespaces (as root): qemu, the
# TFTP server and the LAN side end with it, and nothing is left on the host.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vm=$here/../../vm

if [[ -z ${POWERCUT_INSIDE:-} ]]; then
  ((EUID == 0)) || {
    echo "powercut: needs root (private namespaces, tap device)" >&2
    exit 1
  }
  POWERCUT_INSIDE=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$@"
fi

kernel="" updateserver="" sysinit="" coremodule="" updatepkg="" points=short keep=""
usage() {
  sed -n '2,17p' "$0" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --kernel) kernel=$2 ;;
    --updateserver) updateserver=$2 ;;
    --sysinit) sysinit=$2 ;;
    --coremodule) coremodule=$2 ;;
    --updatepkg) updatepkg=$2 ;;
    --points) points=$2 ;;
    --keep) keep=$2 ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $kernel && -n $updateserver && -n $sysinit && -n $coremodule && -n $updatepkg ]] || usage
started=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/powercut.XXXXXX")
chmod 755 "$work"
tftpd=
cleanup() {
  if [[ -n $tftpd ]]; then
    kill "$tftpd" 2> /dev/null || true
    wait "$tftpd" 2> /dev/null || true
  fi
  if [[ -n $keep ]]; then
    mkdir -p "$keep"
    cp -r "$work"/. "$keep"/
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The camera's files before any update: a release, the settings, and files no update
# touches.
tree=$work/tree
mkdir -p "$tree/etc" "$tree/opt/keep" "$tree/usr/etc/cfgfiles"
echo "release 2.0.0 factory" > "$tree/etc/camera-release"
echo "ip=192.168.77.2 factory" > "$tree/usr/etc/cfgfiles/network.cfg"
echo "admin factory" > "$tree/usr/etc/cfgfiles/user.cfg"
echo "timezone=UTC" > "$tree/etc/untouched.conf"
head -c 300000 /dev/urandom > "$tree/opt/keep/notes.txt"
mapfile -t disks < <("$vm/make-disks.sh" "$work/disks" "$tree")
python3 "$here/driver.py" prepare "$work" "$updatepkg" "$points"
nboots=$(($(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' \
  "$work/plan.json") + 1))

# The camera's LAN, and the TFTP server the packages come from.
ip link set lo up
ip tuntap add dev tap0 mode tap
ip addr add 192.168.77.1/24 brd + dev tap0
ip link set tap0 up
ip route add default dev tap0
in.tftpd --listen --foreground --secure "$work/tftp" &
tftpd=$!

cat "$vm/guest_lan.sh" "$vm/disk_camera.sh" "$here/camera_guest.sh" > "$work/guest.sh"
args=(--kernel "$kernel" --script "$work/guest.sh" --memory 512M --tap tap0 --power-cut --quiet
  --file "$updateserver:/root/bin/updateserver" --file "$sysinit:/root/bin/sysinit"
  --file "$coremodule:/root/bin/coremodule" "${disks[@]}")
# The C and C++ runtime of this machine's (dynamically linked) programs.
for lib in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
  args+=(--file "/lib/x86_64-linux-gnu/$lib:/lib/x86_64-linux-gnu/$lib")
done
args+=(--file "/lib64/ld-linux-x86-64.so.2:/lib64/ld-linux-x86-64.so.2")
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk \
  failover net_failover virtio_net mtd block2mtd crc16 mbcache jbd2 crc32c_generic ext4; do
  args+=(--module "$m")
done

failed=0
for ((n = 0; n < nboots; n++)); do
  boot_started=$(date +%s)
  if ! "$vm/run-vm.sh" "${args[@]}" --timeout 1200 --log "$work/boot$n.log" \
    --host "python3 '$here/driver.py' boot '$work' $n" > "$work/run$n.out" 2>&1; then
    cat "$work/run$n.out"
    echo "powercut: boot $n failed"
    failed=1
    break
  fi
  grep '^powercut:\|^run-vm: host' "$work/run$n.out" || true
  echo "powercut: boot $n took $(($(date +%s) - boot_started)) s"
done
python3 "$here/driver.py" table "$work" || failed=1
echo "powercut: $nboots boots in $(($(date +%s) - started)) s"
exit $failed
