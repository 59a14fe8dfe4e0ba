# Guest side of armvm_camera: what camera.sh promised is there, and the LAN reaches
# the camera.
failed=0
check() {
  if eval "$2"; then
    echo "armvm: ok: $1"
  else
    echo "armvm: FAILED: $1"
    failed=1
  fi
}
check "partitions by name" \
  'grep -q "^mtd2: 00800000 00020000 \"kernel\"$" /proc/mtd &&
   grep -q "^mtd3: 02000000 00020000 \"rootfs\"$" /proc/mtd &&
   grep -q "^mtd5: 03600000 00020000 \"data\"$" /proc/mtd'
check "factory-bad blocks" \
  '[ "$(cat /sys/class/mtd/mtd2/bad_blocks)" = 1 ] && [ "$(cat /sys/class/mtd/mtd3/bad_blocks)" = 1 ] &&
   [ "$(cat /sys/class/mtd/mtd5/bad_blocks)" = 1 ] && [ "$(cat /sys/class/mtd/mtd4/bad_blocks)" = 0 ]'
check "NAND with OOB" '[ "$(cat /sys/class/mtd/mtd3/type)" = nand ] && [ "$(cat /sys/class/mtd/mtd3/oobsize)" = 64 ]'
check "watchdog running" '[ -c /dev/watchdog ] && [ "$(cat /sys/class/watchdog/watchdog0/state)" = active ]'
check "eth0 up" '[ "$(cat /sys/class/net/eth0/operstate)" = up ]'
nc -l -p 7002 > /tmp/from-lan < /dev/null &
listener=$!
camera_ready
host=$?
check "the host side ran" '[ $host = 0 ]'
check "a message from the LAN" 'grep -q "^hello camera$" /tmp/from-lan'
kill $listener 2> /dev/null
if [ $failed = 0 ]; then
  echo "armvm: PASS"
else
  echo "armvm: FAIL"
fi
exit $failed
