#!/bin/sh
# Stand-in for the camera's board-system module as far as the watchdog goes: installed
# as /root/bin/zelt_boardsystem (camera.sh starts it as the watchdog is armed), it feeds
# the watchdog every second until an update job stops it with the other modules.
#
# Each feed opens the device, writes one character (not the magic "V") and closes it
# again, so that the device is free between feeds: the update service must be able to
# open it to switch it off. Each close leaves the watchdog running ("watchdog did not
# stop!" in the kernel log).
# The job's killall ends it; the kernel log says when (the loop feeds no more once the
# signal has come).
trap 'echo "zelt_boardsystem: stopped by SIGTERM" > /dev/kmsg; exit 143' TERM
while :; do
  printf . 2> /dev/null > /dev/watchdog
  sleep 1
done
