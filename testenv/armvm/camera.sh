# shellcheck shell=sh
# The ARM virtual camera's own start-up, run by the VM's init before the test script
# (run-armvm.sh puts the two together, after testenv/vm/guest_lan.sh). It lays out the
# NAND flash as the camera's partitions, arms the watchdog and brings up the network
# card; the test script then starts the programs it needs and calls camera_ready.
#
# Flash: nandsim, 128 MiB, 2 KiB pages, 128 KiB blocks (1024 blocks):
#   mtd0 "boot"     8 blocks     mtd3 "rootfs" 256 blocks (factory-bad block 5)
#   mtd1 "env"      8 blocks     mtd4 "app"    256 blocks
#   mtd2 "kernel"  64 blocks     mtd5 "data"   432 blocks (factory-bad block 2)
#                  (factory-bad block 3)
# NANDSIM_EXTRA (from run-armvm.sh --nandsim) adds nandsim parameters, e.g. weakpages.
set -e
# NANDSIM_EXTRA is a list of parameters: split on purpose.
# shellcheck disable=SC2086
insmod /lib/modules/nandsim.ko id_bytes=0xec,0xa1,0x00,0x15 parts=8,8,64,256,256 \
  badblocks=19,85,594 $NANDSIM_EXTRA
# Debian's armmp kernel has no command-line partition parser, so nandsim's partitions
# carry its own names. The camera's kernel names them; the same table with the
# camera's names (numbers, sizes and format as the kernel wrote them) stands over
# /proc/mtd, where the service looks partitions up.
i=0
names=
for name in boot env kernel rootfs app data; do
  names="$names;s/\"NAND simulator partition $i\"/\"$name\"/"
  i=$((i + 1))
done
sed -e "${names#;}" /proc/mtd > /etc/mtd
mount -o bind /etc/mtd /proc/mtd
cat /proc/mtd

# The hardware watchdog as the camera has it: armed at boot and left running (opened
# and closed without the magic character). SOFTDOG (from run-armvm.sh --softdog) holds
# softdog's parameters; by default soft_noboot=1: expiry only logs.
# shellcheck disable=SC2086 # a list of parameters, split on purpose
insmod /lib/modules/softdog.ko ${SOFTDOG:-soft_noboot=1}
: > /dev/watchdog
# Outside an update the camera's board-system module feeds the watchdog (an update job
# stops it with the other modules). A test that ships its stand-in starts it here, as
# the watchdog is armed: with a watchdog that resets, nothing else may come first.
if [ -x /root/bin/zelt_boardsystem ]; then
  /root/bin/zelt_boardsystem > /dev/null 2>&1 &
fi

for m in virtio_mmio failover net_failover virtio_net; do
  insmod /lib/modules/$m.ko
done
camera_lan_up
mkdir -p /root/bin /usr/etc/cfgfiles /var/log
set +e

# Ready for the host side: run-armvm.sh starts its host command now. Returns when the
# host command has ended, 0 when it succeeded. What the host command left for the guest
# (run-armvm.sh: the file $ARMVM_TO_GUEST) is in /tmp/host-said after the first line.
camera_ready() {
  echo "@@vm-ready@@"
  nc -l -p 7001 < /dev/null > /tmp/host-said
  read -r said < /tmp/host-said
  echo "camera: host said: $said"
  [ "$said" = "host-done 0" ]
}

# The MD5 digest of what a partition holds for an image of SIZE bytes: its blocks in
# order, the bad ones (block numbers within the partition) left out, as the flash
# writers lay an image down.
#   camera_readback /dev/mtdN SIZE [BAD_BLOCK]...
camera_readback() {
  dev=$1 size=$2
  shift 2
  rm -f /tmp/readback
  b=0 taken=0
  while [ "$taken" -lt "$size" ]; do
    case " $* " in
      *" $b "*) ;;
      *)
        dd if="$dev" bs=131072 skip=$b count=1 2> /dev/null >> /tmp/readback || return 1
        taken=$((taken + 131072))
        ;;
    esac
    b=$((b + 1))
  done
  head -c "$size" /tmp/readback | md5sum | cut -d' ' -f1
}
