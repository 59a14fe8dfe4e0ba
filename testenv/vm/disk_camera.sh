# shellcheck shell=sh
# The x86-64 camera whose flash and files outlive it, started by the VM's init before
# the test script (the caller puts the two together, as run-armvm.sh does for the ARM
# camera). Its disks come from make-disks.sh, attached by run-vm.sh --disk with their
# names as serials:
#   - one disk per flash partition ("boot", "env", "kernel", "rootfs", "app", "data"),
#     each made an MTD device by block2mtd with the partition's name as its label and
#     128 KiB erase blocks: /dev/mtd0..5 in that order, named in /proc/mtd as on the
#     camera;
#   - "files", ext4, the camera's file system for what packages install: /etc, /opt
#     and /usr are bound from it (/usr/etc/cfgfiles holds the settings).
# Network as on the ARM camera: "eth0" 192.168.77.2/24 on the caller's tap device.
set -e
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk \
  failover net_failover virtio_net mtd crc16 mbcache jbd2 crc32c_generic ext4; do
  insmod /lib/modules/$m.ko
done
# The disks by their serials.
disk_of() {
  for b in /sys/block/vd*; do
    [ "$(cat "$b/serial" 2> /dev/null)" = "$1" ] && echo "/dev/${b##*/}" && return 0
  done
  echo "camera: no disk $1" >&2
  return 1
}
for _ in $(seq 100); do
  [ -e /sys/block/vdg ] && break
  sleep 0.1
done
parts=
for name in boot env kernel rootfs app data; do
  parts="$parts block2mtd=$(disk_of $name),128KiB,$name"
done
# shellcheck disable=SC2086 # one block2mtd= parameter per partition, split on purpose
insmod /lib/modules/block2mtd.ko $parts
cat /proc/mtd

# The file system as the camera mounts it: ext4 with its journal, default options
# (ordered data, a commit every 5 s). A cut camera replays the journal here.
mkdir -p /persist
mount -t ext4 "$(disk_of files)" /persist
for d in etc opt usr; do
  mkdir -p /persist/$d /$d
  mount -o bind /persist/$d /$d
done

camera_lan_up
mkdir -p /root/bin /var/log /usr/etc/cfgfiles
set +e
