# shellcheck shell=sh
# Guest side of armvm_update: the camera (as camera.sh made it) runs its command server
# and the update service; the host side runs five jobs (update_test_host.sh), then has
# the camera run the service built with the test signing key instead for three more.
# Afterwards the flash is read back through /dev/mtdN, skipping the blocks that are bad,
# and compared with what the host sent; the watchdog must have been stopped during each
# job and running again after it.
failed=0
# check WHAT CMD...: runs the command; its exit status is the verdict on WHAT.
check() {
  check_what=$1
  shift
  if "$@"; then
    echo "armvm-update: ok: $check_what"
  else
    echo "armvm-update: FAILED: $check_what"
    failed=1
  fi
}
bad_blocks() { cat "/sys/class/mtd/$1/bad_blocks"; }

# The camera as camera.sh promised it.
partitions_named() {
  grep -q '^mtd2: 00800000 00020000 "kernel"$' /proc/mtd &&
    grep -q '^mtd3: 02000000 00020000 "rootfs"$' /proc/mtd &&
    grep -q '^mtd5: 03600000 00020000 "data"$' /proc/mtd
}
check "partitions by name" partitions_named
check "factory-bad blocks" \
  [ "$(bad_blocks mtd2) $(bad_blocks mtd3) $(bad_blocks mtd5) $(bad_blocks mtd0)" = "1 1 1 0" ]
check "NAND with OOB" \
  [ "$(cat /sys/class/mtd/mtd3/type) $(cat /sys/class/mtd/mtd3/oobsize)" = "nand 64" ]
# The link reports its carrier a moment after it is set up; give it a few seconds.
eth0_up() {
  i=0
  while [ "$(cat /sys/class/net/eth0/operstate)" != up ] && [ "$i" -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ "$(cat /sys/class/net/eth0/operstate)" = up ]
}
check "eth0 up" eth0_up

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
# The switch to the service that requires the test key: when the host side connects to
# port 7002 the plain service is stopped and the keyed one started; port 7003 then
# tells the host side that the plain one is gone, so the next discovery answer is the
# keyed one's.
(
  nc -l -p 7002 < /dev/null > /dev/null
  kill -0 $service && echo runs > /tmp/plain-ran-to-the-end
  kill $service
  for _ in $(seq 50); do
    kill -0 $service 2> /dev/null || break
    sleep 0.1
  done
  kill -9 $service 2> /dev/null
  /root/bin/updateserver-signed > /tmp/updateserver-signed.log 2>&1 &
  echo $! > /tmp/service-signed
  nc -l -p 7003 < /dev/null > /dev/null
) &
camera_ready
host=$?
# Let the sampler see the state the last job's end left (it samples every 0.1 s).
sleep 0.5
kill $sampler
check "the host side's jobs ended as expected" [ "$host" = 0 ]
check "the service still ran after its five jobs" [ -f /tmp/plain-ran-to-the-end ]
check "the keyed service still runs" kill -0 "$(cat /tmp/service-signed)"
# The states on one line, as the shell's echo joins words.
states=$(xargs < /tmp/watchdog-states)
echo "armvm-update: watchdog states: $states"
check "watchdog stopped during each job, running after it (success, failures, cancel, refusals)" \
  [ "$states" = "active$(for _ in 1 2 3 4 5 6 7 8; do printf " inactive active"; done)" ]
check "the keyed service refused the unsigned package, saying why" \
  grep -q "package signature refused: not signed" /tmp/updateserver-signed.log
check "the keyed service refused the forged package, saying why" \
  grep -q "package signature refused: changed since it was signed" /tmp/updateserver-signed.log
check "the keyed service verified the signed package" \
  grep -q "package signature verified" /tmp/updateserver-signed.log

mtd_of() { echo "${1#/dev/}"; }
md5_of() { md5sum "$1" 2> /dev/null | cut -d" " -f1; }
tail -n +2 /tmp/host-said > /tmp/expected
while read -r kind what a b rest; do
  case $kind in
    image)
      check "$what holds the image (bad blocks:${rest:+ $rest} skipped)" \
        [ "$(camera_readback "$what" "$a" "$rest")" = "$b" ]
      n=$(echo "$rest" | wc -w)
      check "$what has $n bad blocks" [ "$(bad_blocks "$(mtd_of "$what")")" = "$n" ]
      ;;
    file) check "$what installed" [ "$(md5_of "$what")" = "$a" ] ;;
    absent) check "$what never installed" [ ! -e "$what" ] ;;
  esac
done < /tmp/expected
check "a factory-bad block was never written" \
  [ "$(dd if=/dev/mtd2 bs=131072 skip=3 count=1 2> /dev/null | tr -d "\377" | wc -c)" = 0 ]
# Job 3 named a partition the camera does not have: nothing was written anywhere, and
# "env" is no job's target.
check "a partition no job names is still erased" [ "$(tr -d "\377" < /dev/mtd1 | wc -c)" = 0 ]
check "the installed program runs" [ "$(/opt/app/hello.sh)" = "hello from the app" ]

if [ $failed = 0 ]; then
  echo "armvm-update: PASS"
else
  echo "armvm-update: FAIL; the service's output:"
  cat /tmp/updateserver.log
  echo "armvm-update: the keyed service's output:"
  cat /tmp/updateserver-signed.log
  echo "armvm-update: the command server's output:"
  cat /tmp/sysinit.log
fi
exit $failed
