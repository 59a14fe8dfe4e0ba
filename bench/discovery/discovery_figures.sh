#!/usr/bin/env bash
# Discovery at field scale, as root: a device sandbox of N cameras (100 by default),
# then R runs (10) of "updatectl discover" with its default timeout, each checked for
# every camera exactly once, and R single requests timed answer by answer.
#
#   bench/discovery/discovery_figures.sh [--build DIR] [--devices N] [--runs R]
#                                        [--state DIR]
#
# --state uses a sandbox already up (device.sh up DIR --devices N) and leaves it up.
# Figures only, no pass or fail: what the network and the cameras did is printed
# beside what the tool found (the client side's UDP receive-buffer drops included).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
DEVICE_SH=$REPO/testenv/device/device.sh
build=$REPO/build devices=100 runs=10 state=""
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    *) echo "discovery_figures.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
updatectl=$build/tools/updatectl/updatectl
[[ -x $updatectl ]] || { echo "no $updatectl" >&2; exit 1; }

# Seconds since START (an EPOCHREALTIME).
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }

if [[ -z $state ]]; then
  state=$(mktemp -d /tmp/discovery-figures.XXXXXX)
  trap '"$DEVICE_SH" down "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT
  start=$EPOCHREALTIME
  "$DEVICE_SH" up "$state" --devices "$devices" --build "$build" >/dev/null
  echo "sandbox of $devices devices up in $(since "$start") s"
fi
# shellcheck disable=SC1091
source "$state/env"
# The sandbox's env file sets DEVICES.
# shellcheck disable=SC2153
devices=$DEVICES
udp_drops() { awk '/^Udp:/ { if (seen) print $6; seen = 1 }' "/proc/$CLIENT_INIT/net/snmp"; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

drops=$(udp_drops)
for ((r = 1; r <= runs; r++)); do
  start=$EPOCHREALTIME
  out=$("$DEVICE_SH" client "$state" "$updatectl" discover --json)
  took=$(since "$start")
  python3 - "$devices" "$r" "$took" "$out" <<'EOF'
import json, sys
want, run, took, cams = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4])
macs = [c["Mac"] for c in cams]
expected = {"02:5a:00:00:00:%02x" % i for i in range(1, want + 1)}
missing = sorted(expected - set(macs))
print(f"discover run {run}: {len(cams)} listed, {len(set(macs))} distinct of {want}, "
      f"missing {missing or 'none'}, {took:.2f} s")
EOF
done
echo "client UDP receive-buffer drops during the runs: $(($(udp_drops) - drops))"

# One request, no repeat: when each camera's answer arrives.
for ((r = 1; r <= runs; r++)); do
  "$DEVICE_SH" client "$state" python3 - "$devices" <<'EOF'
import json, random, socket, struct, sys, time
want = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("", 0))
rid = random.randrange(65536)
text = b'{"Header":{"Method":"GET","Uri":"/Update/Discovery"}}\0'
# The module head: magic, payload length, reserved, extension length, sequence and
# reply flag, request id, reserved (little-endian).
s.sendto(struct.pack("<4siBBHHH", b"yelk", len(text), 0, 0, 0, rid, 0) + text,
         ("255.255.255.255", 10008))
start = time.monotonic()
seen = {}
s.settimeout(0.2)
while time.monotonic() - start < 10 and len(seen) < want:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    if len(data) > 16 and data[:4] == b"yelk" and struct.unpack_from("<H", data, 12)[0] == rid:
        seen.setdefault(peer[0], time.monotonic() - start)
t = sorted(seen.values())
q = lambda f: t[min(len(t) - 1, int(f * len(t)))] if t else float("nan")
print(f"one request: {len(t)} of {want} answered; first {q(0):.3f} s, median {q(0.5):.3f} s, "
      f"90 % {q(0.9):.3f} s, last {q(1):.3f} s")
EOF
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
