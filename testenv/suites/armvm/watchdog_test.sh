#!/usr/bin/env bash
# armvm_watchdog_success and armvm_watchdog_failure: the camera's watchdog resets it for
# real. run-armvm.sh boots the camera with softdog set to reset after a margin of 10 s
# (--softdog soft_margin=10, soft_noboot off) and the options given here (the guest
# script watchdog_guest.sh, the host side watchdog_host.sh with its case, the files);
# the board-system module's stand-in (watchdog_feeder.sh as /root/bin/zelt_boardsystem)
# feeds the watchdog until the job stops it.
#
#   watchdog_test.sh RUN-ARMVM-OPTIONS...
#
# qemu runs with -no-reboot: the watchdog's reset ends it. The guest never reaches its
# exit line, so run-armvm.sh's own verdict does not count; this script judges the
# console, on the kernel log's clock (the guest's lines go through /dev/kmsg):
#   - the host side's job ended as it expected;
#   - the watchdog was off, with nothing feeding it, for longer than the margin while
#     the job ran, and the camera did not reset then;
#   - after the job the watchdog ran again and softdog reset the camera ("softdog:
#     Initiating system reboot") within the margin plus 5 s, and qemu ended by itself
#     before its time-out;
#   - no kernel panic, oops or crash: the reset is the watchdog's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../armvm
margin=10

log=$(mktemp "${TMPDIR:-/tmp}/watchdog-console.XXXXXX")
out=$(mktemp "${TMPDIR:-/tmp}/watchdog-run.XXXXXX")
trap 'rm -f "$log" "$out"' EXIT
"$armvm/run-armvm.sh" "$@" --softdog "soft_margin=$margin soft_noboot=0" --log "$log" \
  > "$out" 2>&1 || true
cat "$out"

failed=0
# check WHAT CMD...: runs the command; its exit status is the verdict on WHAT.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "watchdog: ok: $what"
  else
    echo "watchdog: FAILED: $what"
    failed=1
  fi
}
not() { ! "$@"; }
# The kernel-log stamp (seconds) of the first kernel-log message matching REGEX after
# the stamp FROM (default: any); empty when there is none. The service's output shares
# the console, so a message may begin in the middle of one of its lines.
stamp() {
  awk -v re="$1" -v from="${2:--1}" '
    match($0, /\[ *[0-9]+\.[0-9]+\] /) {
      t = substr($0, RSTART + 1, RLENGTH - 3) + 0
      if (t > from && substr($0, RSTART) ~ re) { printf "%.3f\n", t; exit }
    }' "$log"
}
# The last such stamp before TO.
last_stamp() {
  awk -v re="$1" -v to="$2" '
    match($0, /\[ *[0-9]+\.[0-9]+\] /) {
      t = substr($0, RSTART + 1, RLENGTH - 3) + 0
      if (t < to && substr($0, RSTART) ~ re) last = t
    }
    END { if (last != "") printf "%.3f\n", last }' "$log"
}
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
# Both stamps there, the first not after the second.
ordered() { [[ -n $1 && -n $2 ]] && le "$1" "$2"; }

runs=$(stamp 'watchdog-guest: feeder [0-9]+ runs')
reset=$(stamp 'softdog: Initiating system reboot')
ended=$(stamp 'watchdog-guest: job ended')
check "the feeder's stand-in ran before the job" test -n "$runs"
check "the host side's job ended as it expected" \
  grep -q "watchdog-guest: job ended (host side: 0)" "$log"
check "softdog reset the camera" test -n "$reset"
no_reset_in_job() { [[ -z $reset ]] || ordered "$ended" "$reset"; }
check "no reset while the job ran" no_reset_in_job
check "no kernel panic, oops or crash" \
  not grep -Eq "Kernel panic|Internal error|Oops|Unable to handle kernel" "$log"
check "the camera never got past the reset (no exit line, no \"no reset\")" \
  not grep -Eq "@@vm-exit|watchdog-guest: no reset" "$log"
qemu_ended_itself() { grep -q "^run-vm: host" "$out" && ! grep -q "time-out" "$out"; }
check "qemu ended by itself (the reset), before the harness's time-out" qemu_ended_itself

if [[ -n $runs && -n $reset && -n $ended ]]; then
  off=$(stamp 'watchdog-guest: state inactive' "$runs")
  # The job's end armed the watchdog again: the first change to "active" after the last
  # switch-off before the reset. Not "before the host side reported": the host may see
  # the job's final status a moment before the service re-arms, and the sampler sees a
  # change up to 0.1 s late, so the re-arm is often logged just after "job ended".
  on=$(stamp 'watchdog-guest: state active' "$(last_stamp 'watchdog-guest: state inactive' "$reset")")
  gone=$(stamp 'watchdog-guest: feeder gone' "$runs")
  check "the job switched the watchdog off and its end armed it again" ordered "$off" "$on"
  check "the job stopped the feeder" ordered "$gone" "$on"
  if [[ -n $off && -n $on && -n $gone ]]; then
    # From when nothing fed the watchdog and it was last switched off until the job's
    # end armed it again.
    last_off=$(last_stamp 'watchdog-guest: state inactive' "$on")
    quiet=$gone
    le "$gone" "$last_off" && quiet=$last_off
    echo "watchdog: switched off at ${off}s, feeder gone at ${gone}s, armed again at ${on}s," \
      "reset at ${reset}s (kernel log clock)"
    echo "watchdog: the job kept the watchdog off and unfed for $(minus "$on" "$quiet") s" \
      "(margin ${margin} s); the reset came $(minus "$reset" "$on") s after the re-arm"
    off_past_margin() { le "$margin" "$(minus "$on" "$quiet")" && le "$on" "$reset"; }
    check "off and unfed for longer than the margin during the job, and no reset then" \
      off_past_margin
    check "the reset came within the margin plus 5 s of the re-arm" \
      le "$(minus "$reset" "$on")" $((margin + 5))
  fi
fi

if ((failed == 0)); then
  echo "watchdog: PASS"
else
  echo "watchdog: FAIL"
fi
exit $failed
