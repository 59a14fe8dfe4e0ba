#!/bin/sh
# Guest helper of armvm_soak: one row of figures about the update service, taken after
# an update has ended. nc runs it for each connection of the LAN side to port 7002
# (stdin and stdout are the connection): it reads the update's number and answers
#   soak: row K VmRSS RssAnon VmSize fds threads free-slots busy-slots tmp-KiB tmp-entries dev-KiB dev-entries
# (memory in KiB as the kernel reports it), also kept in /var/soak/table.
#
# The LAN's requests of this update have all been answered when the row is asked for,
# but a connection thread of the service may still be on its way out: the figures are
# taken once the service is back at its idle thread count (counted when it started), or
# after 10 s, when the row shows the thread that stays.
read -r k
pid=$(cat /var/soak/pid)
idle=$(cat /var/soak/idle-threads)
status=/proc/$pid/status
field() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "$status"; }
i=0
while [ "$(field Threads)" -gt "$idle" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
rss=$(field VmRSS)
anon=$(field RssAnon)
size=$(field VmSize)
threads=$(field Threads)
# Counted by the shell's own glob: nothing opened, nothing added to the count.
set -- /proc/"$pid"/fd/*
fds=$#
slots=$(/root/bin/soak_slots)
# "free F busy B"
read -r _ free _ busy <<EOF
$slots
EOF
# df's "used" counts what tmpfs and devtmpfs hold, also files removed while still open.
tmp=$(df -k /tmp | awk 'NR == 2 { print $3 }')
tmpn=$(find /tmp | wc -l)
dev=$(df -k /dev | awk 'NR == 2 { print $3 }')
devn=$(find /dev | wc -l)
row="soak: row $k $rss $anon $size $fds $threads $free $busy $tmp $tmpn $dev $devn"
echo "$row" >> /var/soak/table
echo "$row"
