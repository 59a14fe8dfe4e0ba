# shellcheck shell=sh
# Guest side of armvm_soak: one boot, the service running as on the camera (command
# server, core-module stand-in, system log), and the LAN side (soak_test_host.sh) runs
# 50 updates back to back while it sends 10,000 discovery and status requests. After
# each update the LAN side asks port 7002 for a row of figures (soak_measure.sh); it
# holds them to their bounds and prints the table. Here, afterwards: the service still
# runs, the system log holds no ERROR line but the ones the run provokes or the job
# writes at that level by design, and the flash and files hold the last package.
failed=0
# check WHAT CMD...: runs the command; its exit status is the verdict on WHAT.
check() {
  check_what=$1
  shift
  if "$@"; then
    echo "armvm-soak: ok: $check_what"
  else
    echo "armvm-soak: FAILED: $check_what"
    failed=1
  fi
}

# Everything this script keeps goes to /var, so that /tmp and /dev hold only what the
# camera's programs put there.
mkdir -p /var/log /var/soak
syslogd -O /var/log/messages
/root/bin/sysinit > /var/log/sysinit.out 2>&1 &
/root/bin/coremodule --serial ZC0000077002 > /var/log/coremodule.out 2>&1 &
# The service asks the core module for the device information as it starts.
for _ in $(seq 300); do
  grep -q listening /var/log/coremodule.out && break
  sleep 0.1
done
/root/bin/updateserver > /var/log/updateserver.out 2>&1 &
service=$!
echo $service > /var/soak/pid
# The TCP server starts last: once port 10008 (0x2718) listens, the start-up threads
# all run. That count is the idle one the rows are taken at.
for _ in $(seq 600); do
  grep -q '^ *[0-9]*: [0-9A-F]*:2718 [0-9A-F]*:[0-9A-F]* 0A ' /proc/net/tcp && break
  sleep 0.1
done
sleep 1
sed -n 's/^Threads:[[:space:]]*//p' /proc/$service/status > /var/soak/idle-threads
echo "armvm-soak: the service listens with $(cat /var/soak/idle-threads) threads"
nc -ll -p 7002 -e /root/bin/soak_measure &
measurer=$!

camera_ready
host=$?
kill $measurer 2> /dev/null

check "the LAN side's updates, requests and bounds held" [ "$host" = 0 ]
check "the service still runs" kill -0 "$service"
updates=$(sed -n 's/^updates //p' /tmp/host-said)
row_per_update() { [ -n "$updates" ] && [ "$(wc -l < /var/soak/table)" = "$updates" ]; }
check "a row of figures after each of the $updates updates" row_per_update

# ERROR lines in the system log. The job logs its state at that level in every step
# while a package installs ("ZELT_UpdateServer_GetUpgradeState = 2" and, at the end,
# "= 1"); the run provokes one refusal on purpose before the soak: a job whose digest
# is wrong ("buf = ..." with the digest it expected; the system log writes the line
# break inside that message as spaces).
grep '\[ERROR\]' /var/log/messages > /var/soak/errors
grep -v 'ZELT_UpdateServer_GetUpgradeState = [12]!' /var/soak/errors |
  grep -v 'buf = [0-9a-f]* *g_tUpdatInfo.nMd5sum = 00000000000000000000000000000000' \
    > /var/soak/unexpected
echo "armvm-soak: ERROR lines in the system log: $(wc -l < /var/soak/errors)" \
  "(state lines while installing: $(grep -c 'GetUpgradeState = [12]!' /var/soak/errors))"
check "the provoked refusal is in the system log" \
  grep -q "g_tUpdatInfo.nMd5sum = 00000000000000000000000000000000" /var/soak/errors
check "no other ERROR line in the system log" [ ! -s /var/soak/unexpected ]
sed 's/^/armvm-soak: unexpected: /' /var/soak/unexpected | head -20

tail -n +2 /tmp/host-said > /var/soak/expected
while read -r kind what a b rest; do
  case $kind in
    image)
      check "$what holds the last package's image" \
        [ "$(camera_readback "$what" "$a" "$rest")" = "$b" ]
      ;;
    file)
      check "$what holds the last package's file" \
        [ "$(md5sum "$what" 2> /dev/null | cut -d" " -f1)" = "$a" ]
      ;;
  esac
done < /var/soak/expected
check "the watchdog runs again" [ "$(cat /sys/class/watchdog/watchdog0/state)" = active ]

if [ $failed = 0 ]; then
  echo "armvm-soak: PASS"
else
  echo "armvm-soak: FAIL; the end of the service's output:"
  tail -n 60 /var/log/updateserver.out
  echo "armvm-soak: the end of the system log:"
  tail -n 30 /var/log/messages
fi
exit $failed
