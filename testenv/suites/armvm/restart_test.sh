# shellcheck shell=sh
# Guest side of armvm_restart: the update service is killed (SIGKILL) while it writes a
# partition and started again; the host side (restart_test_host.sh) must then find the
# camera by discovery and run the same update again, and the partition and the file
# must read back whole.
failed=0
# check WHAT CMD...: runs the command; its exit status is the verdict on WHAT.
check() {
  check_what=$1
  shift
  if "$@"; then
    echo "armvm-restart: ok: $check_what"
  else
    echo "armvm-restart: FAILED: $check_what"
    failed=1
  fi
}

/root/bin/sysinit > /tmp/sysinit.log 2>&1 &
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
service=$!
# True while the service has the "rootfs" partition's device open.
holds_mtd3() {
  for fd in /proc/"$service"/fd/*; do
    [ "$(readlink "$fd" 2> /dev/null)" = /dev/mtd3 ] && return 0
  done
  return 1
}
# The killer: once the service holds the partition's device open it is installing; a
# moment later it is in the middle of writing the image (64 blocks take more than a
# second under TCG), and it is killed without warning and started again.
(
  for _ in $(seq 3000); do
    if holds_mtd3; then
      sleep 0.2
      if holds_mtd3; then
        kill -9 $service
        echo "armvm-restart: killed the service while it wrote /dev/mtd3"
        echo mid-install > /tmp/killed
      fi
      break
    fi
    sleep 0.1
  done
  [ -f /tmp/killed ] || echo "armvm-restart: the service never wrote /dev/mtd3"
  # Whether or not the kill came in time, the service runs again for the host side.
  wait $service 2> /dev/null
  /root/bin/updateserver > /tmp/updateserver2.log 2>&1 &
  echo $! > /tmp/service2
) &
killer=$!
camera_ready
host=$?
wait $killer
check "the service was killed while it wrote the partition" [ -f /tmp/killed ]
check "the host side found the restarted service and updated it" [ "$host" = 0 ]
check "the restarted service still runs" kill -0 "$(cat /tmp/service2)"

tail -n +2 /tmp/host-said > /tmp/expected
while read -r kind what a b rest; do
  case $kind in
    image)
      check "$what holds the whole image (bad blocks:${rest:+ $rest} skipped)" \
        [ "$(camera_readback "$what" "$a" "$rest")" = "$b" ]
      ;;
    file) check "$what installed" [ "$(md5sum "$what" 2> /dev/null | cut -d" " -f1)" = "$a" ] ;;
  esac
done < /tmp/expected
check "the watchdog runs again after the repeated job" \
  [ "$(cat /sys/class/watchdog/watchdog0/state)" = active ]

if [ $failed = 0 ]; then
  echo "armvm-restart: PASS"
else
  echo "armvm-restart: FAIL; the killed service's output:"
  cat /tmp/updateserver.log
  echo "armvm-restart: the restarted service's output:"
  cat /tmp/updateserver2.log
fi
exit $failed
