# shellcheck shell=sh
# Guest script of the kelvo_notify vm test (runs as part of the VM's init): loads the
# module, has kelvo_notify_guest check the relay, a flood from several processes and an
# unload while messages flow, then a second load, and reads the kernel's verdict from
# its log and its taint flags.
fail() {
  echo "kelvo_notify: FAIL $*"
  exit 1
}
# sysctl files answer only a read from their start, so they are read whole (cat), not
# byte by byte (the shell's read).
# A line in the kernel's log also reaches the console when its level (the module's
# load and unload lines are informational, 6) is below the console's.
console_level=$(cut -f1 /proc/sys/kernel/printk)
[ "$console_level" -gt 6 ] || fail "console log level $console_level hides informational lines"
taint0=$(cat /proc/sys/kernel/tainted)
[ "$taint0" = 0 ] || fail "kernel tainted ($taint0) before the module"

insmod /lib/modules/kelvo_notify.ko || fail "insmod"
dmesg | grep -q 'kelvo notify driver install successfully$' || fail "no install line"
kelvo_notify_guest relay || fail "relay"
kelvo_notify_guest flood 4 10000 || fail "flood"

rm -f /tmp/flowing
kelvo_notify_guest flow /tmp/flowing &
flow=$!
n=0
while [ ! -e /tmp/flowing ]; do
  kill -0 "$flow" 2> /dev/null || break
  n=$((n + 1))
  [ "$n" -lt 600 ] || fail "no relays flowing after 60 s"
  sleep 0.1
done
rmmod kelvo_notify || fail "rmmod while messages flow"
wait "$flow" || fail "flow"
dmesg | grep -q 'kelvo notify driver remove successfully$' || fail "no remove line"
! grep -q '^kelvo_notify ' /proc/modules || fail "still loaded after rmmod"

# The protocol's kernel socket is released cleanly: the module loads and relays again.
insmod /lib/modules/kelvo_notify.ko || fail "second insmod"
kelvo_notify_guest relay || fail "relay after reload"
rmmod kelvo_notify || fail "second rmmod"
[ "$(dmesg | grep -c 'kelvo notify driver remove successfully$')" = 2 ] || fail "no second remove line"

if dmesg | grep -E 'WARNING|BUG|Oops|Call Trace|general protection|refcount_t|list_(add|del) corruption'; then
  fail "the kernel reported a fault"
fi
# Out-of-tree (O, 4096) and, as Debian's kernel signs its own modules only, unsigned
# (E, 8192); any other flag (a warning, an oops, a forced load) is a fault.
taint=$(cat /proc/sys/kernel/tainted)
[ "$taint" = 12288 ] || fail "kernel taint $taint, not 12288 (O and E only)"
echo "kelvo_notify: PASS (taint $taint: out-of-tree, unsigned)"
