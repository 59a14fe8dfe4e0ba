# shellcheck shell=sh
# Guest side of armvm_watchdog_*: the camera with a watchdog that resets it (softdog
# without soft_noboot, run-armvm.sh --softdog) and the board-system module's stand-in
# feeding it (watchdog_feeder.sh, started by camera.sh). The command server and the
# update service run; the host side (watchdog_host.sh) runs one job whose download
# lasts about three times the watchdog's margin.
#
# The camera reports through the kernel log (/dev/kmsg), so that its lines carry the
# same clock as the kernel's own, softdog's "Initiating system reboot" among them:
#   "watchdog-guest: feeder N runs"        the stand-in runs as process N
#   "watchdog-guest: state S"              the watchdog's state as it changes (sampled
#                                          every 0.1 s)
#   "watchdog-guest: feeder gone"          the stand-in has stopped (the job stopped it)
#   "watchdog-guest: job ended (host side: R)"   the host side is done, R its status
# and then waits for the watchdog. The judge (watchdog_test.sh) reads the console. A
# camera still up 60 s after the job says "watchdog-guest: no reset" and fails.
say() { echo "watchdog-guest: $*" > /dev/kmsg; }

feeder=$(pidof zelt_boardsystem)
[ -n "$feeder" ] || feeder=$(ps -o pid,args | awk '/[z]elt_boardsystem/ { print $1; exit }')
if [ -z "$feeder" ]; then
  say "the watchdog's feeder did not start"
  exit 1
fi
say "feeder $feeder runs"

(
  last='' gone=''
  while :; do
    read -r state < /sys/class/watchdog/watchdog0/state
    [ "$state" = "$last" ] || say "state $state"
    last=$state
    if [ -z "$gone" ] && ! kill -0 "$feeder" 2> /dev/null; then
      say "feeder gone"
      gone=1
    fi
    sleep 0.1
  done
) &

# The reset takes /tmp with it: the service's and the command server's output go to the
# console.
/root/bin/sysinit 2>&1 | while read -r line; do echo "sysinit: $line"; done &
/root/bin/updateserver 2>&1 | while read -r line; do echo "updateserver: $line"; done &
camera_ready
host=$?
say "job ended (host side: $host)"
sleep 60
say "no reset"
exit 1
