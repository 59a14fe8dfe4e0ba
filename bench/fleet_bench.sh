#!/usr/bin/env bash
# A whole fleet against what the TFTP peer alone would take, in one run, as root:
#
#   bench/fleet_bench.sh [N] [--build DIR] [--mib M] [--keep] [--camera-path]
#
# In a device sandbox of N cameras (default 40) and a package of M MiB (default 8)
# holding one file item, it measures
#   T_one   "updatectl push" to one camera alone, from the command to its end;
#   T_peer  tftpd-hpa on the client side serving the same package to N busybox tftp
#           clients (one inside each camera, 512-byte blocks as the camera's own
#           download) started at the same moment, until the last one has it;
#   T_fleet "updatectl fleet --all --parallel N", discovery included, until it ends;
# and prints T_fleet / (T_one + T_peer): an ideal fleet would cost one camera's job
# plus the time the best server needs to hand everyone the file. Every camera's
# installed file (and every peer download) is compared with the original afterwards,
# outside the timed spans; a single difference fails the run. The load average is
# printed before and after, since the machine may be shared.
#
# Where the time goes: the CPU time of each server and of all the cameras (every
# process of every device) is printed for both spans. A camera runs its download
# through its command service, which polls every 10 ms until the command ends; in the
# sandbox all N cameras share this machine's cores with the server, which a real site
# does not. --camera-path measures the peer once more with each busybox tftp started
# the way the camera starts it (through the device's command service, by syscmd),
# printed as T_peer_path for diagnosis; the ratio stays the one against T_peer.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
# shellcheck source=bench/ratio.sh
. "$HERE/ratio.sh"
DEVICE_SH=$REPO/testenv/device/device.sh

N=40
BUILD=$REPO/build
MIB=8
KEEP=0
CAMERA_PATH=0
while (($#)); do
  case $1 in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --mib) MIB=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --camera-path) CAMERA_PATH=1; shift ;;
    -h | --help) sed -n '2,25p' "$0"; exit 0 ;;
    *)
      [[ $1 =~ ^[0-9]+$ ]] || { echo "fleet_bench: unknown argument $1" >&2; exit 2; }
      N=$1
      shift
      ;;
  esac
done
((EUID == 0)) || { echo "fleet_bench: needs root (device sandbox)" >&2; exit 2; }
# UPDATECTL names another build of the tool (an earlier one, to compare).
UPDATECTL=${UPDATECTL:-$BUILD/tools/updatectl/updatectl}
UPDATEPKG=$BUILD/tools/pkgtool/updatepkg
SYSCMD=$BUILD/testenv/device/syscmd
for p in "$UPDATECTL" "$UPDATEPKG" "$BUILD/update/updateserver" $( ((CAMERA_PATH)) && echo "$SYSCMD"); do
  [[ -x $p ]] || { echo "fleet_bench: $p is not built" >&2; exit 2; }
done

STATE=$(mktemp -d /tmp/fleet-bench.XXXXXX)
cleanup() {
  "$DEVICE_SH" down "$STATE" >/dev/null 2>&1 || true
  # The cameras' cgroup empties once the kernel has reaped the devices' processes.
  local w
  for ((w = 0; w < 50; w++)); do
    if [[ -z ${CG_ROOT:-} ]] || ! compgen -G "$CG_ROOT/fleet-bench-$$-*" >/dev/null; then
      break
    fi
    rmdir "$CG_ROOT"/fleet-bench-$$-* 2>/dev/null || sleep 0.1
  done
  if ((KEEP)); then echo "state kept in $STATE" >&2; else rm -rf "$STATE"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
dev() { "$DEVICE_SH" dev "$STATE" "$@"; }
client() { "$DEVICE_SH" client "$STATE" "$@"; }
addr() { echo "10.231.0.$((10 + $1))"; }
# CPU time of the two servers, each in a cgroup of its own (v1 cpuacct or v2): ours
# is the whole updatectl process, the peer every tftpd-hpa process of the run.
CG_ROOT=""
if [[ -d /sys/fs/cgroup/cpuacct ]]; then
  CG_ROOT=/sys/fs/cgroup/cpuacct
elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
  CG_ROOT=/sys/fs/cgroup
fi
cg_dir() { echo "$CG_ROOT/fleet-bench-$$-$1"; }
cg_make() { [[ -n $CG_ROOT ]] && mkdir -p "$(cg_dir "$1")"; }
# CPU seconds of the cameras' cgroup since an earlier reading.
cpu_since() {
  local s
  s=$(cg_seconds cameras)
  [[ $s == "?" || $1 == "?" ]] && { echo "?"; return; }
  awk -v a="$1" -v b="$s" 'BEGIN { printf "%.2f", b - a }'
}
cg_seconds() {
  local d
  d=$(cg_dir "$1")
  if [[ -f $d/cpuacct.usage ]]; then
    awk '{ printf "%.2f", $1 / 1e9 }' "$d/cpuacct.usage"
  elif [[ -f $d/cpu.stat ]]; then
    awk '$1 == "usage_usec" { printf "%.2f", $2 / 1e6 }' "$d/cpu.stat"
  else
    echo "?"
  fi
}

# Every camera's copy of the file item equals the original; the copies are removed
# again, so that a hundred cameras' tmpfs do not hold them all at once for long.
check_all() {
  local path=$1 count=$2 bad=0 i
  for ((i = 1; i <= count; i++)); do
    if ! dev "$i" cmp -s "$path" "$PKG_DIR/content"; then
      echo "fleet_bench: camera $i ($(addr "$i")): $path differs from the original" >&2
      bad=$((bad + 1))
    fi
    dev "$i" rm -f "$path"
  done
  ((bad == 0))
}

echo "fleet_bench: $N cameras, $MIB MiB package; load before: $(load)"
t0=$(now)
"$DEVICE_SH" up "$STATE" --devices "$N" --build "$BUILD" --owner $$ >/dev/null
echo "sandbox up in $(span "$t0" "$(now)") s"

# Every process of every device (each device is a PID namespace of its own) into one
# cgroup; what they start later joins it by itself.
# shellcheck disable=SC1091
CLIENT_INIT=$(source "$STATE/env" && echo "$CLIENT_INIT")
if cg_make cameras; then
  declare -A device_ns=()
  for ((i = 1; i <= N; i++)); do
    # shellcheck disable=SC1091
    init=$(source "$STATE/env" && v=DEV${i}_INIT && echo "${!v}")
    device_ns[$(readlink "/proc/$init/ns/pid")]=1
  done
  for p in /proc/[0-9]*; do
    ns=$(readlink "$p/ns/pid" 2>/dev/null) || continue
    [[ -n ${device_ns[$ns]:-} ]] || continue
    echo "${p#/proc/}" >"$(cg_dir cameras)/cgroup.procs" 2>/dev/null || true
  done
fi

PKG_DIR=$STATE/pkg
mkdir -p "$PKG_DIR"
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$PKG_DIR/content"
"$UPDATEPKG" build -o "$PKG_DIR/fw.pkg" -b 0x1234 \
  -i "type=8,src=$PKG_DIR/content,path=/tmp/fleet-bench.bin" >/dev/null
chmod -R go+rX "$PKG_DIR"
cp "$PKG_DIR/fw.pkg" "$STATE/client/tftp/fw.pkg"
chmod 644 "$STATE/client/tftp/fw.pkg"

# ---- T_one --------------------------------------------------------------------------
t0=$(now)
client "$UPDATECTL" push "$(addr 1)" "$PKG_DIR/fw.pkg" >"$STATE/one.log" 2>&1 ||
  { cat "$STATE/one.log" >&2; echo "fleet_bench: the single push failed" >&2; exit 1; }
T_ONE=$(span "$t0" "$(now)")
echo "T_one=$T_ONE s"
check_all /tmp/fleet-bench.bin 1

# ---- T_peer -------------------------------------------------------------------------
# N busybox tftp clients against tftpd-hpa, started together: each waits on a shared
# lock that this script holds; once all are waiting the lock is released. RUNNER
# starts the download command: "eval" in the client's shell, or syscmd through the
# device's command service. Sets SPAN (seconds) and SPAN_CPU (tftpd-hpa, cameras).
peer_run() {
  local runner=$1 name=$2 i w bad=0 c0
  exec 9>"$STATE/go.lock"
  flock -x 9
  rm -rf "$STATE/peer"
  mkdir -p "$STATE/peer"
  local pids=()
  for ((i = 1; i <= N; i++)); do
    # The client joins the cameras' cgroup itself: it is started from the host, and
    # only what a device starts is there already.
    dev "$i" sh -c '[ -d "$4" ] && echo $$ >"$4/cgroup.procs"; touch "$1/ready.$2";
flock -s "$1/../go.lock" true;
$3 "tftp -g -l /tmp/fleet-bench.pkg -r fw.pkg 10.231.0.1"; echo $? >"$1/rc.$2"' sh \
      "$STATE/peer" "$i" "$runner" "$(cg_dir cameras)" 9>&- &
    pids+=($!)
  done
  for ((w = 0; w < 600; w++)); do
    (($(find "$STATE/peer" -name 'ready.*' | wc -l) == N)) && break
    sleep 0.1
  done
  sleep 0.5 # the last one from its touch to its lock
  if cg_make "$name"; then
    for pid in $(ps -o pid= --ppid "$CLIENT_INIT" 2>/dev/null); do
      [[ $(cat "/proc/$pid/comm" 2>/dev/null) == in.tftpd ]] && echo "$pid" >"$(cg_dir "$name")/cgroup.procs"
    done
  fi
  c0=$(cg_seconds cameras)
  t0=$(now)
  flock -u 9
  wait "${pids[@]}"
  SPAN=$(span "$t0" "$(now)")
  exec 9>&-
  SPAN_CPU="tftpd-hpa CPU $(cg_seconds "$name") s, cameras' CPU $(cpu_since "$c0") s"
  for ((i = 1; i <= N; i++)); do
    [[ $(cat "$STATE/peer/rc.$i" 2>/dev/null) == 0 ]] || bad=$((bad + 1))
    dev "$i" cmp -s /tmp/fleet-bench.pkg "$PKG_DIR/fw.pkg" || bad=$((bad + 1))
    dev "$i" rm -f /tmp/fleet-bench.pkg
  done
  ((bad == 0)) || { echo "fleet_bench: $bad peer downloads failed ($name)" >&2; exit 1; }
}
peer_run eval peer
T_PEER=$SPAN
PEER_CPU=$SPAN_CPU
echo "T_peer=$T_PEER s ($PEER_CPU)"
if ((CAMERA_PATH)); then
  peer_run "$SYSCMD" peer-path
  T_PEER_PATH=$SPAN
  echo "T_peer_path=$T_PEER_PATH s ($SPAN_CPU): the same, each download run through the camera's command service"
fi

# ---- T_fleet ------------------------------------------------------------------------
c0=$(cg_seconds cameras)
t0=$(now)
rc=0
cg_make fleet || true
client sh -c '[ -d "$1" ] && echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$(cg_dir fleet)" \
  "$UPDATECTL" fleet "$PKG_DIR/fw.pkg" --all --parallel "$N" >"$STATE/fleet.log" 2>&1 || rc=$?
T_FLEET=$(span "$t0" "$(now)")
FLEET_CPU="updatectl CPU $(cg_seconds fleet) s, cameras' CPU $(cpu_since "$c0") s"
echo "T_fleet=$T_FLEET s ($FLEET_CPU)"
updated=$(grep -c '  updated  ' "$STATE/fleet.log" || true)
if ((rc != 0 || updated != N)); then
  tail -n $((N + 5)) "$STATE/fleet.log" >&2
  echo "fleet_bench: the fleet ended with $rc, $updated of $N updated" >&2
  exit 1
fi
check_all /tmp/fleet-bench.bin "$N"

echo "load after: $(load)"
echo "CPU: fleet: $FLEET_CPU (updatectl: the whole fleet command); peer: $PEER_CPU"
printf 'N=%d  T_fleet=%s s  T_one=%s s  T_peer=%s s\n' "$N" "$T_FLEET" "$T_ONE" "$T_PEER"
if ((CAMERA_PATH)); then
  awk -v f="$T_FLEET" -v o="$T_ONE" -v p="$T_PEER_PATH" \
    'BEGIN { printf "for diagnosis: T_fleet / (T_one + T_peer_path) = %.2f\n", f / (o + p) }'
fi
echo "goal: T_fleet / (T_one + T_peer) at most 1.00"
ratio_line "T_fleet / (T_one + T_peer)" "$T_FLEET" "one update, then tftpd-hpa to all," \
  "$(awk -v o="$T_ONE" -v p="$T_PEER" 'BEGIN { print o + p }')" s
