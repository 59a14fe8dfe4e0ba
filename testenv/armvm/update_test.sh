# Guest side of armvm_update: the camera (as camera.sh made it) runs its command server
# and the update service; the host side runs five jobs (update_test_host.sh). Afterwards the flash is
# read back through /dev/mtdN, skipping the blocks that are bad, and compared with
# what the host sent; the watchdog must have been stopped during each job and running
# again after it.
failed=0
check() {
  if eval "$2"; then
    echo "armvm-update: ok: $1"
  else
    echo "armvm-update: FAILED: $1"
    failed=1
  fi
}

# The camera as camera.sh promised it.
check "partitions by name" \
  'grep -q "^mtd2: 00800000 00020000 \"kernel\"$" /proc/mtd &&
   grep -q "^mtd3: 02000000 00020000 \"rootfs\"$" /proc/mtd &&
   grep -q "^mtd5: 03600000 00020000 \"data\"$" /proc/mtd'
check "factory-bad blocks" \
  '[ "$(cat /sys/class/mtd/mtd2/bad_blocks)" = 1 ] && [ "$(cat /sys/class/mtd/mtd3/bad_blocks)" = 1 ] &&
   [ "$(cat /sys/class/mtd/mtd5/bad_blocks)" = 1 ] && [ "$(cat /sys/class/mtd/mtd0/bad_blocks)" = 0 ]'
check "NAND with OOB" '[ "$(cat /sys/class/mtd/mtd3/type)" = nand ] && [ "$(cat /sys/class/mtd/mtd3/oobsize)" = 64 ]'
# The link reports its carrier a moment after it is set up; give it a few seconds.
check "eth0 up" 'i=0; while [ "$(cat /sys/class/net/eth0/operstate)" != up ] && [ $i -lt 100 ]; do
   sleep 0.1; i=$((i + 1)); done; [ "$(cat /sys/class/net/eth0/operstate)" = up ]'

# The watchdog's state as it changes, sampled every 0.1 s.
(
  last=
  while :; do
    state=$(cat /sys/class/watchdog/watchdog0/state)
    [ "$state" = "$last" ] || echo "$state" >> /tmp/watchdog-states
    last=$state
    sleep 0.1
  done
) &
sampler=$!

/root/bin/sysinit > /tmp/sysinit.log 2>&1 &
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
service=$!
camera_ready
host=$?
# Let the sampler see the state the last job's end left (it samples every 0.1 s).
sleep 0.5
kill $sampler
check "the host side's jobs ended as expected" '[ $host = 0 ]'
check "the service still runs" 'kill -0 $service'
echo "armvm-update: watchdog states: $(echo $(cat /tmp/watchdog-states))"
check "watchdog stopped during each job, running after it (success, failures, cancel)" \
  '[ "$(echo $(cat /tmp/watchdog-states))" = "active$(for _ in 1 2 3 4 5; do printf " inactive active"; done)" ]'

mtd_of() { echo ${1#/dev/}; }
tail -n +2 /tmp/host-said > /tmp/expected
while read -r kind what a b rest; do
  case $kind in
    image)
      check "$what holds the image (bad blocks:${rest:+ $rest} skipped)" \
        '[ "$(camera_readback $what $a $rest)" = "$b" ]'
      n=$(echo $rest | wc -w)
      check "$what has $n bad blocks" '[ "$(cat /sys/class/mtd/$(mtd_of $what)/bad_blocks)" = $n ]'
      ;;
    file) check "$what installed" '[ "$(md5sum $what 2> /dev/null | cut -d" " -f1)" = "$a" ]' ;;
  esac
done < /tmp/expected
check "a factory-bad block was never written" \
  '[ "$(dd if=/dev/mtd2 bs=131072 skip=3 count=1 2> /dev/null | tr -d "\377" | wc -c)" = 0 ]'
# Job 3 named a partition the camera does not have: nothing was written anywhere, and
# "env" is no job's target.
check "a partition no job names is still erased" \
  '[ "$(tr -d "\377" < /dev/mtd1 | wc -c)" = 0 ]'
check "the installed program runs" '[ "$(/opt/app/hello.sh)" = "hello from the app" ]'

if [ $failed = 0 ]; then
  echo "armvm-update: PASS"
else
  echo "armvm-update: FAIL; the service's output:"
  cat /tmp/updateserver.log
  echo "armvm-update: the command server's output:"
  cat /tmp/sysinit.log
fi
exit $failed
