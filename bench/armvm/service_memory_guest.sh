# shellcheck shell=sh
# Guest side of service_memory.sh: the update service's VmRSS and VmSize when idle and
# while the LAN holds idle TCP connections to it, in two rounds, so that memory kept
# after the first (thread stacks and allocator arenas the C library keeps for reuse)
# can be told from memory lost per connection. Each round the host side opens the
# connections (as many as the service lets in, up to 300) and says how many on TCP
# port 7002; the guest measures and tells the host (TCP 192.168.77.1:7003) that it
# may let go, and tells it again once it has measured the service without them.
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
service=$!
sleep 10 # the service's start-up is over: threads made, first queries done
mem() {
  what=$1
  timeout 60 cat /proc/$service/status > /tmp/status
  echo "memory: $what: $(grep -E '^(VmSize|VmRSS|RssAnon|RssFile|RssShmem|Threads)' /tmp/status | tr -s ' \t' ' ' | tr '\n' ' ')"
  # Counted by the shell's own glob: nothing to stat, nothing to print per entry.
  set -- /proc/$service/fd/*
  echo "memory: $what: open files: $#"
}
mem idle
threads() { sed -n 's/^Threads:[[:space:]]*//p' /proc/$service/status; }
idle_threads=$(threads)
measured() {
  for _ in $(seq 30); do
    echo measured | nc 192.168.77.1 7003 && break
    sleep 1
  done
}
# Established (state 01) connections with local port 10008 (0x2718).
held() { grep -c '^ *[0-9]*: [0-9A-F]*:2718 [0-9A-F]*:[0-9A-F]* 01 ' /proc/net/tcp; }
(
  for round in 1 2; do
    rm -f /tmp/held
    nc -l -p 7002 > /tmp/held < /dev/null
    echo "memory: round $round: the LAN says it holds $(cat /tmp/held) connections"
    sleep 2 # the service has taken them all in
    echo "memory: round $round: established connections to port 10008: $(held)"
    mem "round $round: with the idle connections held"
    measured
    for _ in $(seq 60); do
      [ "$(held)" = 0 ] && break
      sleep 1
    done
    for _ in $(seq 120); do # the connection threads have ended
      [ "$(threads)" = "$idle_threads" ] && break
      sleep 1
    done
    mem "round $round: after the connections closed"
    measured
  done
) &
measurer=$!
camera_ready
host=$?
# A LAN side that gave up leaves the measurer waiting for a round that never comes.
[ $host = 0 ] || kill $measurer 2> /dev/null
wait $measurer
# The figures count only when the service lived through it and the LAN side held its
# connections and saw the measurement out.
kill -0 $service || { echo "memory: the service ended"; exit 1; }
echo "memory: the service still runs"
[ $host = 0 ] || { echo "memory: the LAN side failed ($host)"; exit 1; }
echo "memory: DONE"
exit 0
