# Guest side of whole_update_ratio.sh. The camera runs its command server and the
# update service; the LAN side pushes the 32 MiB package with updatectl and times it
# (whole_update_host.sh). Then, in the same boot, the tools alone do the same work
# from the same LAN host: busybox tftp fetches the package from tftpd-hpa, md5sum
# digests it, and mtd-utils' flash_erase and nandwrite put the image into "rootfs".
# Both results are read back from the flash. Prints every figure with "whole-ratio:".
failed=0
say() { echo "whole-ratio: $*"; }
fail() {
  say "FAILED: $*"
  failed=1
}
/root/bin/sysinit > /tmp/sysinit.log 2>&1 &
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
camera_ready || fail "the push did not end with \"updated\""
tail -n +2 /tmp/host-said > /tmp/lan
sed -n 's/^line //p' /tmp/lan | while read -r at line; do say "push +$at ms: $line"; done
read -r _ ours rc < /tmp/lan
read -r _ pkg pkgsize pkgmd5 <<EOT
$(grep '^package ' /tmp/lan)
EOT
read -r _ skip size imgmd5 <<EOT
$(grep '^image ' /tmp/lan)
EOT
read -r _ file filemd5 <<EOT
$(grep '^file ' /tmp/lan)
EOT

# "rootfs" (/dev/mtd3) as an image of SIZE bytes lies there: blocks 0 to 4, block 5
# (factory-bad) skipped, then the rest.
rootfs_md5() {
  { dd if=/dev/mtd3 bs=131072 count=5 2> /dev/null
    dd if=/dev/mtd3 bs=131072 skip=6 2> /dev/null; } | head -c "$1" | md5sum | cut -d' ' -f1
}
[ "$(rootfs_md5 $size)" = "$imgmd5" ] || fail "our update did not leave the image in rootfs"
[ "$(md5sum $file 2> /dev/null | cut -d' ' -f1)" = "$filemd5" ] ||
  fail "our update did not install $file"

# Where the service spent the time: its log's milestones, in milliseconds since the
# service started (the log's stamps).
stamp() {
  grep -m 1 -F "$1" /tmp/updateserver.log |
    sed -n 's/.*(\([0-9]*\)\.\([0-9]*\)).*/\1\2/p' | sed 's/^0*//'
}
stopped=$(stamp "modules stopped")
downloaded=$(stamp "download command ended")
digested=$(stamp "package digest agrees")
validated=$(stamp "package validated, installing")
image=$(stamp "package [0] installed")
item=$(stamp "package [1] installed")
ended=$(stamp "ZELT_UpdateServer_GetUpgradeState = 1")
steps=$(grep -c "ZELT_UpdateServer_GetUpgradeState = " /tmp/updateserver.log)
say "ours, the service's milestones (ms): download $((downloaded - stopped)), md5sum $((digested - downloaded)), validation $((validated - digested)), image (erase, write, digest while written) $((image - validated)), file item $((item - image)), wait for the next step $((ended - item)); $steps steps in phase 5"
say "ours, the service from modules stopped to the job's end: $((ended - stopped)) ms"

# The tools: each timed by flashtime (wall clock, one program after the other).
timed() {
  /root/bin/flashtime run "$@" > /tmp/timed.out 2>&1 || {
    cat /tmp/timed.out
    fail "$*"
  }
  sed -n 's/^flashtime: \([0-9]*\)\.[0-9]* ms$/\1/p' /tmp/timed.out
}
t_tftp=$(timed /bin/tftp -g -l /dev/toolsfile -r "$pkg" 192.168.77.1)
[ "$(stat -c %s /dev/toolsfile)" = "$pkgsize" ] || fail "busybox tftp did not fetch the package whole"
t_md5=$(timed /bin/md5sum /dev/toolsfile)
grep -q "^$pkgmd5 " /tmp/timed.out || fail "md5sum does not give the package's digest"
t_erase=$(timed /root/bin/flash_erase -q /dev/mtd3 0 0)
t_write=$(timed /root/bin/nandwrite -q -p --input-skip=$skip --input-size=$size /dev/mtd3 \
  /dev/toolsfile)
rm -f /dev/toolsfile
[ "$(rootfs_md5 $size)" = "$imgmd5" ] || fail "nandwrite did not leave the image in rootfs"
tools=$((t_tftp + t_md5 + t_erase + t_write))
say "tools: busybox tftp $t_tftp ms, md5sum $t_md5 ms, flash_erase $t_erase ms, nandwrite $t_write ms"
say "package $pkgsize bytes (image $size bytes for rootfs, a file for $file)"
say "ours (updatectl push, command to \"updated\"): $ours ms; the tools' sum: $tools ms"
awk -v a="$ours" -v b="$tools" 'BEGIN { printf "whole-ratio: ratio ours/tools %.2f (goal <= 1.2)\n", a / b }'
if [ $failed = 0 ]; then
  say DONE
else
  say "the service's output:"
  sed 's/^/whole-ratio:   /' /tmp/updateserver.log | tail -n 60
fi
exit $failed
