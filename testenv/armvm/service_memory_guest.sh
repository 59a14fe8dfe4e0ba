# Guest side of service_memory.sh: the update service's VmRSS and VmSize when idle and
# while the LAN holds idle TCP connections to it. The host side opens them (as many as
# the service lets in, up to 300) and says how many on TCP port 7002; the guest
# measures and tells the host (TCP 192.168.77.1:7003) that it may let go.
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
# Established (state 01) connections with local port 10008 (0x2718).
held() { grep -c '^ *[0-9]*: [0-9A-F]*:2718 [0-9A-F]*:[0-9A-F]* 01 ' /proc/net/tcp; }
nc -l -p 7002 > /tmp/held < /dev/null &
(
  for _ in $(seq 3000); do
    [ -s /tmp/held ] && break
    sleep 0.1
  done
  sleep 2 # the service has taken them all in
  echo "memory: the LAN says it holds $(cat /tmp/held) connections"
  echo "memory: established connections to port 10008: $(held)"
  mem "with the idle connections held"
  for _ in $(seq 30); do
    echo measured | nc 192.168.77.1 7003 && break
    sleep 1
  done
) &
measurer=$!
camera_ready
host=$?
wait $measurer
# The figures count only when the service lived through it and the LAN side held its
# connections and saw the measurement out.
kill -0 $service || { echo "memory: the service ended"; exit 1; }
echo "memory: the service still runs"
mem "after the connections closed"
[ $host = 0 ] || { echo "memory: the LAN side failed ($host)"; exit 1; }
echo "memory: DONE"
exit 0
