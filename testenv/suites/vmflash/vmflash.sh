# shellcheck shell=sh
# Guest script of the vmflash test (runs as part of the VM's init): nandsim with the
# chip, bad blocks and weak pages/blocks vmflash_guest expects, then the guest program.
set -e
# The ARM kernel has the MTD core and raw NAND built in: only what the harness put
# into /lib/modules is loaded.
for m in bch mtd nandcore nand; do
  [ ! -f /lib/modules/$m.ko ] || insmod /lib/modules/$m.ko
done
# 128 MiB, 2 KiB pages, 128 KiB blocks; partitions of 16, 16, 32 blocks and the rest.
insmod /lib/modules/nandsim.ko id_bytes=0xec,0xa1,0x00,0x15 parts=16,16,32 \
  badblocks=20,40,71 weakpages=2186:0,4372:0 weakblocks=66:0
cat /proc/mtd
read -r t0 _ < /proc/uptime
rc=0
/bin/vmflash_guest || rc=$?
read -r t1 _ < /proc/uptime
echo "vmflash: guest program ran from ${t0}s to ${t1}s of uptime"
exit $rc
