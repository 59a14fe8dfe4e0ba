# shellcheck shell=sh
# Guest side of whole_update_ratio.sh. The camera runs its command server and the
# update service. The LAN side (whole_update_host.sh) has the camera run the tools on
# the package, pushes the package with updatectl and times it, and has the camera run
# the tools again: busybox tftp fetches the package from tftpd-hpa, md5sum digests it,
# mtd-utils' flash_erase and nandwrite put the image into "rootfs". Every write is read
# back from the flash. Prints every figure with "whole-ratio:".
say() { echo "whole-ratio: $*"; }
fail() {
  say "FAILED: $*"
  echo failed >> /tmp/failed
}

# "rootfs" (/dev/mtd3) as an image of SIZE bytes lies there: blocks 0 to 4, block 5
# (factory-bad) skipped, then the rest.
rootfs_md5() {
  {
    dd if=/dev/mtd3 bs=131072 count=5 2> /dev/null
    dd if=/dev/mtd3 bs=131072 skip=6 2> /dev/null
  } | head -c "$1" | md5sum | cut -d' ' -f1
}

# One program run timed by flashtime (wall clock); prints the milliseconds.
timed() {
  /root/bin/flashtime run "$@" > /tmp/timed.out 2>&1 || {
    cat /tmp/timed.out
    fail "$*"
  }
  sed -n 's/^flashtime: \([0-9]*\)\.[0-9]* ms$/\1/p' /tmp/timed.out
}

# The tools' runs, each when the LAN side says go (with the package's name, size and
# digest, and the image's place, size and digest); done is said back on its port 7003.
tools_runs() {
  for run in 1 2; do
    nc -l -p 7002 < /dev/null > /tmp/go
    read -r _ pkg pkgsize pkgmd5 skip size imgmd5 < /tmp/go
    if [ "$run" = 2 ] && [ "$(rootfs_md5 "$size")" != "$imgmd5" ]; then
      fail "our update did not leave the image in rootfs"
    fi
    t_tftp=$(timed /bin/tftp -g -l /dev/toolsfile -r "$pkg" 192.168.77.1)
    [ "$(stat -c %s /dev/toolsfile)" = "$pkgsize" ] || fail "busybox tftp did not fetch the package"
    t_md5=$(timed /bin/md5sum /dev/toolsfile)
    grep -q "^$pkgmd5 " /tmp/timed.out || fail "md5sum does not give the package's digest"
    t_erase=$(timed /root/bin/flash_erase -q /dev/mtd3 0 0)
    t_write=$(timed /root/bin/nandwrite -q -p --input-skip="$skip" --input-size="$size" /dev/mtd3 \
      /dev/toolsfile)
    rm -f /dev/toolsfile
    [ "$(rootfs_md5 "$size")" = "$imgmd5" ] || fail "nandwrite did not leave the image in rootfs"
    # Our update must write the image itself.
    [ $run = 1 ] && /root/bin/flash_erase -q /dev/mtd3 0 0
    echo "$t_tftp $t_md5 $t_erase $t_write" > /tmp/tools$run
    echo "tools run $run done" | nc 192.168.77.1 7003
  done
}

/root/bin/sysinit > /tmp/sysinit.log 2>&1 &
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
tools_runs > /tmp/tools.log 2>&1 &
camera_ready || fail "the LAN side failed (the push did not end with \"updated\"?)"
cat /tmp/tools.log
tail -n +2 /tmp/host-said > /tmp/lan
sed -n 's/^line //p' /tmp/lan | while read -r at line; do say "push +$at ms: $line"; done
read -r _ ours _ < /tmp/lan
read -r _ file filemd5 << EOT
$(grep '^file ' /tmp/lan)
EOT
[ "$(md5sum "$file" 2> /dev/null | cut -d' ' -f1)" = "$filemd5" ] ||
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

sum=0
for run in 1 2; do
  if read -r t_tftp t_md5 t_erase t_write < /tmp/tools$run; then
    say "tools run $run: busybox tftp $t_tftp ms, md5sum $t_md5 ms, flash_erase $t_erase ms, nandwrite $t_write ms; sum $((t_tftp + t_md5 + t_erase + t_write)) ms"
    sum=$((sum + t_tftp + t_md5 + t_erase + t_write))
  else
    fail "tools run $run did not finish"
  fi
done
tools=$((sum / 2))
say "ours (updatectl push, command to \"updated\"): $ours ms; the tools' sum (mean of the runs before and after): $tools ms"
awk -v a="$ours" -v b="$tools" 'BEGIN { printf "whole-ratio: ratio ours/tools %.2f (goal <= 1.2)\n", a / b }'
# The figure scripts' closing line (bench/ratio.sh).
awk -v a="$ours" -v b="$tools" 'BEGIN {
  printf "ratio whole update: %.2f (ours %d ms vs the tools %d ms)\n", a / b, a, b
}'
if [ ! -e /tmp/failed ]; then
  say DONE
  exit 0
fi
say "the service's output:"
grep -v 'recv call input' /tmp/updateserver.log | tail -n 60 | sed 's/^/whole-ratio:   /'
exit 1
