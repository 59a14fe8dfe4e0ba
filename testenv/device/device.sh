#!/usr/bin/env bash
# The device sandbox: throw-away cameras and one client side, each in namespaces of
# their own, joined by one bridge so broadcasts are real and stay inside.
#
#   device.sh up STATE_DIR [--devices N] [--no-service] [--no-core] [--owner PID]
#                          [--build DIR] [--sysinit-limit-ms MS]
#   device.sh down STATE_DIR
#   device.sh client STATE_DIR CMD...        run CMD on the client side
#   device.sh dev STATE_DIR I CMD...         run CMD inside device I (1..N)
#   device.sh service STATE_DIR I start|stop|kill|pid|wait
#   device.sh core STATE_DIR I start|stop
#   device.sh modules STATE_DIR I            start the module stand-ins (zelt_*)
#   device.sh info STATE_DIR                 the facts of the sandbox, KEY=VALUE
#
# See README.md beside this file for what a device holds. Every process started here
# lives in a PID namespace whose first process ("init" below) is killed by "down", so
# the kernel ends everything in it; the network and mount namespaces are anonymous
# and vanish with their last process. Nothing is created in the host's namespaces.
# The upper-case names DEVICES, BUILD, UPDATESERVER, ... come from the sandbox's env
# file, which "up" writes and every other command sources.
# shellcheck disable=SC2153
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SELF="$HERE/device.sh"
REPO=$(cd "$HERE/../.." && pwd)

SUBNET=10.231.0
CLIENT_ADDR=$SUBNET.1
BASE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
FTP_USER=updater
# A password the shell would take apart if it were not quoted.
FTP_PASSWORD='p;w$(id)`id` '"'"'q"z'
MODULES=(zelt_boardsystem zelt_ptz zelt_record zelt_filemanage zelt_alarm zelt_mediaserver
  zelt_smartserver)

die() {
  echo "device.sh: $*" >&2
  exit 1
}
dev_addr() { echo "$SUBNET.$((10 + $1))"; }
dev_mac() { printf '02:5a:00:00:00:%02x' "$1"; }

# Polls the command CMD... every 0.1 s for at most SECONDS seconds: wait_for SECONDS CMD...
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# True when pid runs and its command line holds every word given.
pid_is() {
  local pid=$1 line
  shift
  [[ -n $pid && -r /proc/$pid/cmdline ]] || return 1
  line=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  local word
  for word in "$@"; do [[ $line == *"$word"* ]] || return 1; done
}
pid_gone() { ! pid_is "$@"; }

load_state() {
  STATE=$(cd "$1" 2>/dev/null && pwd) || die "no state directory $1"
  [[ -f $STATE/env ]] || die "$STATE holds no sandbox"
  # shellcheck disable=SC1091
  source "$STATE/env"
}

# ---- commands inside -------------------------------------------------------------------

client_enter() {
  nsenter -t "$CLIENT_INIT" -n -m -u -i -p --wd=/ -- env PATH="$BASE_PATH" "$@"
}

dev_enter() {
  local i=$1 var
  shift
  var=DEV${i}_INIT
  [[ -n ${!var:-} ]] || die "no device $i"
  nsenter -t "${!var}" -n -m -u -i -p --wd=/ -- \
    env PATH="$STATE/dev$i/bin:$BASE_PATH" "$@"
}

# Starts a daemon inside device I, its output appended to LOG and its pid (as the
# device sees it) in PIDFILE: dev_daemon I LOG PIDFILE CMD...
dev_daemon() {
  local i=$1 log=$2 pidfile=$3
  shift 3
  dev_enter "$i" sh -c 'cd /tmp; log=$1; pidfile=$2; shift 2; "$@" >>"$log" 2>&1 </dev/null &
echo $! >"$pidfile"' sh "$log" "$pidfile" "$@"
}

# True while the pid in PIDFILE lives in device I (a zombie counts as gone).
dev_alive() {
  local i=$1 pidfile=$2 pid
  [[ -s $pidfile ]] || return 1
  pid=$(cat "$pidfile")
  dev_enter "$i" sh -c '[ -e /proc/$1/stat ] && ! grep -q ") Z " /proc/$1/stat' sh "$pid"
}
dev_gone() { ! dev_alive "$@"; }

dev_stop() {
  local i=$1 pidfile=$2 signal=$3
  [[ -s $pidfile ]] || return 0
  if dev_alive "$i" "$pidfile"; then
    dev_enter "$i" kill "-$signal" "$(cat "$pidfile")" 2>/dev/null || true
    wait_for 20 dev_gone "$i" "$pidfile" || die "device $i: $(basename "$pidfile" .pid) does not end"
  fi
  rm -f "$pidfile"
}

# True when device I listens on TCP port PORT (4 hexadecimal digits) and, with a
# third word, has a UDP socket bound to it too; read from outside, through its init's
# view of the device's network.
dev_listens() {
  local i=$1 port=$2 var=DEV$1_INIT
  grep -q ":$port 00000000:0000 0A" "/proc/${!var}/net/tcp" || return 1
  (($# < 3)) || grep -q ":$port " "/proc/${!var}/net/udp"
}

service_cmd() {
  local i=$1 action=$2 d=$STATE/dev$1
  case $action in
    start)
      dev_alive "$i" "$d/service.pid" && die "device $i: the service already runs"
      [[ -x $UPDATESERVER ]] || die "no service program $UPDATESERVER"
      echo "---- started $(date -u +%FT%TZ)" >>"$d/service.log"
      # Line-buffered, so that what it prints is in the log file at once.
      dev_daemon "$i" "$d/service.log" "$d/service.pid" stdbuf -oL -eL "$UPDATESERVER"
      # Ready once both ports are bound (10008 = 0x2718).
      wait_for 30 dev_listens "$i" 2718 udp || die "device $i: the service does not listen"
      ;;
    stop) dev_stop "$i" "$d/service.pid" TERM ;;
    kill) dev_stop "$i" "$d/service.pid" KILL ;;
    pid) cat "$d/service.pid" ;;
    wait) wait_for 30 dev_alive "$i" "$d/service.pid" ;;
    *) die "service: start|stop|kill|pid|wait" ;;
  esac
}

core_cmd() {
  local i=$1 action=$2 d=$STATE/dev$1
  case $action in
    start)
      dev_alive "$i" "$d/core.pid" && return 0
      dev_daemon "$i" "$d/core.log" "$d/core.pid" "$COREMODULE" --script "$d/core-script.json" \
        --record "$d/core-record.jsonl" --serial "$(printf 'ZC%010d' "$i")"
      wait_for 30 dev_listens "$i" 2719 || die "device $i: the core module does not listen"
      ;;
    stop) dev_stop "$i" "$d/core.pid" TERM ;;
    *) die "core: start|stop" ;;
  esac
}

# Starts the module stand-ins of device I that do not run, all from one shell inside.
modules_cmd() {
  local i=$1
  dev_enter "$i" sh -c 'cd /tmp; d=$1; shift
for m; do
  f=$d/$m.pid
  if [ -s "$f" ]; then
    p=$(cat "$f")
    [ -e /proc/$p/stat ] && ! grep -q ") Z " /proc/$p/stat && continue
  fi
  "$m" 100000 >/dev/null 2>&1 </dev/null &
  echo $! >"$f"
done' sh "$STATE/dev$i" "${MODULES[@]}"
}

# ---- the namespaces' first processes -------------------------------------------------------

# PID 1 of the client side: the bridge, the TFTP and FTP servers.
client_init() {
  STATE=$1
  local c=$STATE/client
  trap 'kill -KILL -1 2>/dev/null; exit 0' TERM INT
  hostname client
  ip link set lo up
  ip link add br0 type bridge forward_delay 0
  ip addr add "$CLIENT_ADDR/24" broadcast "$SUBNET.255" dev br0
  ip link set br0 up
  # Limited broadcasts (255.255.255.255) need a route.
  ip route add default dev br0

  # The FTP user lives in private copies of the account files.
  mkdir -p "$c/etc" "$c/tftp" "$c/ftp" "$c/ftpuser" "$c/empty"
  chmod 755 "$c" "$c/tftp" "$c/ftp" "$c/ftpuser"
  chmod 555 "$c/empty"
  cp /etc/passwd /etc/group /etc/shadow "$c/etc/"
  echo "$FTP_USER:x:2001:2001::$c/ftpuser:/bin/sh" >>"$c/etc/passwd"
  echo "$FTP_USER:x:2001:" >>"$c/etc/group"
  echo "$FTP_USER:$(printf '%s' "$FTP_PASSWORD" | openssl passwd -6 -stdin):19000:0:99999:7:::" \
    >>"$c/etc/shadow"
  local f
  for f in passwd group shadow; do mount --bind "$c/etc/$f" "/etc/$f"; done
  printf '%s' "$FTP_USER" >"$c/ftp-user"
  printf '%s' "$FTP_PASSWORD" >"$c/ftp-password"

  cat >"$c/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$c/ftp
local_enable=YES
local_root=$c/ftpuser
write_enable=NO
pam_service_name=vsftpd
secure_chroot_dir=$c/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=YES
vsftpd_log_file=$c/vsftpd.log
dual_log_enable=YES
xferlog_file=$c/xfer.log
log_ftp_protocol=YES
EOF
  # A slow anonymous server on port 2121 (512 KiB/s): downloads that last long enough
  # to be cancelled or to have requests arrive while they run.
  sed -e "s|^vsftpd_log_file=.*|vsftpd_log_file=$c/vsftpd-slow.log|" \
    -e "s|^xferlog_file=.*|xferlog_file=$c/xfer-slow.log|" "$c/vsftpd.conf" >"$c/vsftpd-slow.conf"
  printf 'listen_port=2121\nanon_max_rate=524288\n' >>"$c/vsftpd-slow.conf"
  # All addresses: a fixed address with AI_ADDRCONFIG may find none at start.
  in.tftpd --foreground --secure --verbose "$c/tftp" >>"$c/tftpd.log" 2>&1 &
  echo $! >"$c/tftpd.pid"
  vsftpd "$c/vsftpd.conf" >>"$c/vsftpd.out" 2>&1 &
  echo $! >"$c/vsftpd.pid"
  vsftpd "$c/vsftpd-slow.conf" >>"$c/vsftpd-slow.out" 2>&1 &
  echo $! >"$c/vsftpd-slow.pid"
  touch "$c/ready"
  while :; do
    sleep 3600 &
    wait $! || true
  done
}

# PID 1 of device I: private /dev, /tmp, /root/bin and configuration directory, the
# system log, the command-server host; once the host has given it its end of the
# bridge, its address, the core-module stand-in, the module stand-ins and the service
# (those two as CORE and SERVICE in the environment file say). "ready" in the
# device's folder says all of it runs; "up.failed" says what did not.
#
# A hundred devices start at once on a machine that may be busy, so this start runs
# as few programs as it can: waiting and polling use the shell's own reads.
dev_init() {
  STATE=$1
  local i=$2 d=$1/dev$2
  trap 'kill -KILL -1 2>/dev/null; exit 0' TERM INT
  # shellcheck disable=SC1091
  source "$STATE/env"
  echo "dev$i" >/proc/sys/kernel/hostname
  ip link set lo up
  # As on the camera: a connection burst past the request port's backlog of 20 is
  # dropped and retried by the clients, not answered by SYN cookies and then reset.
  echo 0 >/proc/sys/net/ipv4/tcp_syncookies
  # A pipe nobody writes to: reading it with a time limit is a sleep without a process.
  exec {NAP_FD}<> <(:)

  # The host folders the device runs things from (the state directory, the checkout,
  # the build tree, the programs' folders) may lie under what is covered below, as a
  # checkout under /tmp or /root does: each is held open now and laid back over its
  # own path afterwards, from the open folder itself, since its path then names the
  # covering tmpfs.
  local keep=() keep_fd=() keep_id=() path fd
  for path in "$STATE" "$REPO" "$BUILD" "${UPDATESERVER%/*}" "${SYSINIT%/*}" "${COREMODULE%/*}"; do
    [[ -d $path ]] || continue
    exec {fd}<"$path"
    keep+=("$path")
    keep_fd+=("$fd")
  done
  mapfile -t keep_id < <(stat -c %d:%i "${keep[@]}")

  mount -t tmpfs -o mode=0755 device-dev /dev
  # null, zero, full, random, urandom, tty, shm and the fd links, made once by "up".
  cp -a "$STATE/dev-template/." /dev/
  mount -t tmpfs -o mode=1777 device-tmp /tmp
  if [[ -d /root/bin ]]; then
    mount -t tmpfs -o mode=0755 device-bin /root/bin
  else
    mount -t tmpfs -o mode=0700 device-root /root
    mkdir -m 755 /root/bin
  fi
  if [[ -d /usr/etc/cfgfiles ]]; then
    mount -t tmpfs -o mode=0755 device-cfg /usr/etc/cfgfiles
  elif [[ -d /usr/etc ]]; then
    mount -t tmpfs -o mode=0755 device-usretc /usr/etc
    mkdir -m 755 /usr/etc/cfgfiles
  else
    # No mount point to lay a tmpfs on: a private writable layer over /usr.
    mkdir -p /dev/.usr
    mount -t tmpfs device-usr /dev/.usr
    mkdir /dev/.usr/upper /dev/.usr/work
    mount -t overlay device-usr -o lowerdir=/usr,upperdir=/dev/.usr/upper,workdir=/dev/.usr/work /usr
    mkdir -p /usr/etc
    [[ -d /usr/etc/cfgfiles ]] || mkdir -m 755 /usr/etc/cfgfiles
  fi
  # A folder inside another kept one comes back with it (either order works, as both
  # show the same host folder).
  local k now=()
  mapfile -t now < <(stat -c %d:%i "${keep[@]}" 2>/dev/null || true)
  for k in "${!keep[@]}"; do
    path=${keep[k]}
    if [[ ${now[k]:-} != "${keep_id[k]}" ]]; then
      mkdir -p "$path"
      # Not canonicalized: the link names the open folder, its text the covered path.
      mount --no-canonicalize --bind "/proc/$$/fd/${keep_fd[k]}" "$path"
    fi
    fd=${keep_fd[k]}
    exec {fd}<&-
  done

  install -m 755 "$SYSINIT" /root/bin/sysinit
  export PATH="$d/bin:$BASE_PATH"
  cd /tmp
  busybox syslogd -n -O "$d/syslog.log" >>"$d/syslogd.out" 2>&1 &
  echo $! >"$d/syslogd.pid"
  local limit=()
  [[ -n ${SYSINIT_LIMIT_MS:-} ]] && limit=(--time-limit-ms="$SYSINIT_LIMIT_MS")
  /root/bin/sysinit "${limit[@]}" >>"$d/sysinit.log" 2>&1 &
  echo $! >"$d/sysinit.pid"

  # The host moves eth0 in (its MAC already set) once every device's namespaces exist.
  in_time 6000 has_link eth0 || dev_fail "eth0 never arrived"
  printf '%s\n' "addr add $(dev_addr "$i")/24 broadcast $SUBNET.255 dev eth0" "link set eth0 up" \
    "route add default via $CLIENT_ADDR" | ip -batch - || dev_fail "its address could not be set"
  if ((CORE)); then
    "$COREMODULE" --script "$d/core-script.json" --record "$d/core-record.jsonl" \
      --serial "$(printf 'ZC%010d' "$i")" >>"$d/core.log" 2>&1 </dev/null &
    echo $! >"$d/core.pid"
    in_time 600 tcp_listens 2719 || dev_fail "the core module does not listen"
  fi
  local m
  for m in "${MODULES[@]}"; do
    "$m" 100000 >/dev/null 2>&1 </dev/null &
    echo $! >"$d/$m.pid"
  done
  if ((SERVICE)); then
    echo "---- started $(date -u +%FT%TZ)" >>"$d/service.log"
    stdbuf -oL -eL "$UPDATESERVER" >>"$d/service.log" 2>&1 </dev/null &
    echo $! >"$d/service.pid"
    in_time 600 service_listens || dev_fail "the service does not listen"
  fi
  touch "$d/ready"
  while :; do
    sleep 3600 &
    wait $! || true
  done
}

# For dev_init: the reason its start failed, for "up" to show; the device then ends.
dev_fail() {
  echo "device $i: $*" >"$d/up.failed"
  exit 1
}

# For dev_init: true once CMD... is, polled every 0.1 s for at most TENTHS tenths.
in_time() {
  local tenths=$1 n
  shift
  for ((n = 0; n < tenths; n++)); do
    "$@" && return 0
    read -r -t 0.1 -u "$NAP_FD" || true
  done
  return 1
}

# For dev_init, read in the device's own network: whether interface NAME exists,
# whether a TCP socket listens on port PORT (4 hexadecimal digits), whether the
# service's TCP and UDP sockets on 10008 are there.
has_link() {
  local line
  while read -r line; do [[ $line == "$1:"* ]] && return 0; done </proc/net/dev
  return 1
}
tcp_listens() {
  local line
  while read -r line; do [[ $line == *":$1 00000000:0000 0A "* ]] && return 0; done </proc/net/tcp
  return 1
}
service_listens() {
  tcp_listens 2718 || return 1
  local line
  while read -r line; do [[ $line == *":2718 "* ]] && return 0; done </proc/net/udp
  return 1
}

# ---- up and down ---------------------------------------------------------------------------

# What every device's tool directory holds alike: busybox's tools as on the camera
# and the module stand-ins (copies of sleep under the modules' names).
make_bin_template() {
  local t=$STATE/bin-template tool m
  rm -rf "$t"
  mkdir -p "$t"
  for tool in tftp ftpget killall ifconfig route; do ln -s "$BUSYBOX" "$t/$tool"; done
  for m in "${MODULES[@]}"; do cp "$(command -v sleep)" "$t/$m"; done
}

# Writes the private tool directory of device I.
make_bin() {
  local i=$1 bin=$STATE/dev$1/bin
  mkdir -p "$bin"
  cp -a "$STATE/bin-template/." "$bin/"
  # The platform's flash tool: records its arguments and keeps a copy of the image;
  # it takes as many seconds as the file upflash.delay says (none when absent).
  cat >"$bin/upflash" <<EOF
#!/bin/sh
[ -s "$STATE/dev$i/upflash.delay" ] && sleep "\$(cat "$STATE/dev$i/upflash.delay")"
n=\$(ls "$STATE/dev$i" | grep -c '^upflash\\.[0-9]*\\.bin\$')
printf '%s\\n' "\$*" >>"$STATE/dev$i/upflash.log"
[ -f "\$1" ] && cp "\$1" "$STATE/dev$i/upflash.\$n.bin"
exit 0
EOF
  chmod 755 "$bin/upflash"
}


# The first process of the namespaces that holder pid made (its only child).
child_of() {
  local holder=$1 child="" n
  for ((n = 0; n < 200; n++)); do
    read -r child _ </proc/"$holder"/task/"$holder"/children 2>/dev/null || true
    [[ -n $child ]] && echo "$child" && return 0
    sleep 0.1
  done
  return 1
}

# The nodes and links of a device's /dev, copied in by each device.
make_dev_template() {
  local t=$STATE/dev-template
  rm -rf "$t"
  mkdir -p "$t"
  mknod -m 666 "$t/null" c 1 3
  mknod -m 666 "$t/zero" c 1 5
  mknod -m 666 "$t/full" c 1 7
  mknod -m 666 "$t/random" c 1 8
  mknod -m 666 "$t/urandom" c 1 9
  mknod -m 666 "$t/tty" c 5 0
  mkdir -m 1777 "$t/shm"
  ln -s /proc/self/fd "$t/fd"
  ln -s /proc/self/fd/0 "$t/stdin"
  ln -s /proc/self/fd/1 "$t/stdout"
  ln -s /proc/self/fd/2 "$t/stderr"
}

# The EXIT trap of "up": a sandbox that did not come up whole is taken down again.
up_undo() {
  ((UP_DONE)) || cmd_down "$STATE" >/dev/null 2>&1 || true
}

cmd_up() {
  local state=$1 devices=1 service=1 core=1 owner="" build="$REPO/build" limit_ms=""
  shift
  while (($#)); do
    case $1 in
      --devices) devices=$2; shift 2 ;;
      --no-service) service=0; shift ;;
      --no-core) core=0; shift ;;
      --owner) owner=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --sysinit-limit-ms) limit_ms=$2; shift 2 ;;
      *) die "up: unknown option $1" ;;
    esac
  done
  ((EUID == 0)) || die "needs root"
  if [[ ! $devices =~ ^[0-9]+$ ]] || ((devices < 1 || devices > 240)); then
    die "--devices 1..240"
  fi
  mkdir -p "$state"
  STATE=$(cd "$state" && pwd)
  [[ -f $STATE/env ]] && die "$STATE already holds a sandbox (device.sh down first)"
  # The FTP user and the TFTP and FTP servers' own users pass through on their way in.
  chmod go+x "$STATE"
  [[ -d $build ]] && build=$(cd "$build" && pwd)
  local updateserver=${UPDATESERVER:-$build/update/updateserver}
  local sysinit=${SYSINIT:-$build/tools/sysinit/sysinit}
  local coremodule=${COREMODULE:-$build/testenv/coremodule/coremodule}
  local busybox
  busybox=$(command -v busybox) || die "no busybox"
  [[ -x $sysinit ]] || die "no command-server host $sysinit"
  ((core == 0)) || [[ -x $coremodule ]] || die "no core-module stand-in $coremodule"
  ((service == 0)) || [[ -x $updateserver ]] || die "no service program $updateserver"
  if ! command -v in.tftpd >/dev/null || ! command -v vsftpd >/dev/null; then
    die "needs tftpd-hpa and vsftpd"
  fi
  cat >"$STATE/env" <<EOF
DEVICES=$devices
BUILD=$build
UPDATESERVER=$updateserver
SYSINIT=$sysinit
COREMODULE=$coremodule
BUSYBOX=$busybox
SYSINIT_LIMIT_MS=$limit_ms
CLIENT_ADDR=$CLIENT_ADDR
CORE=$core
SERVICE=$service
EOF
  # Anything that fails from here on takes the sandbox down again.
  UP_DONE=0
  trap up_undo EXIT
  # shellcheck disable=SC1091
  source "$STATE/env"
  mkdir -p "$STATE/client"
  setsid unshare --net --mount --uts --ipc --pid --fork --mount-proc --propagation private \
    bash "$SELF" _client-init "$STATE" </dev/null >>"$STATE/client/init.log" 2>&1 &
  echo "CLIENT_HOLDER=$!" >>"$STATE/env"
  CLIENT_INIT=$(child_of $!) || die "the client side does not start"
  echo "CLIENT_INIT=$CLIENT_INIT" >>"$STATE/env"
  # All devices start at once: each device's init starts its own programs once the
  # host has given it its end of the bridge, so that a hundred devices take about as
  # long as the slowest one rather than the sum of them.
  local i holders=()
  make_bin_template
  make_dev_template
  for ((i = 1; i <= devices; i++)); do
    mkdir -p "$STATE/dev$i"
    make_bin "$i"
    : >"$STATE/dev$i/core-record.jsonl"
    rm -f "$STATE/dev$i/up.failed" "$STATE/dev$i/ready"
    setsid unshare --net --mount --uts --ipc --pid --fork --mount-proc --propagation private \
      bash "$SELF" _dev-init "$STATE" "$i" </dev/null >>"$STATE/dev$i/init.log" 2>&1 &
    holders[i]=$!
    echo "DEV${i}_HOLDER=$!" >>"$STATE/env"
  done
  local links=$STATE/client/links.batch
  : >"$links"
  for ((i = 1; i <= devices; i++)); do
    local init
    init=$(child_of "${holders[i]}") || die "device $i does not start"
    echo "DEV${i}_INIT=$init" >>"$STATE/env"
    printf '%s\n' "link add c$i type veth peer name eth0 address $(dev_mac "$i") netns $init" \
      "link set c$i master br0 up" >>"$links"
  done
  if [[ -n $owner ]]; then
    setsid bash "$SELF" _watch "$STATE" "$owner" </dev/null >/dev/null 2>&1 &
    echo "WATCHER=$!" >>"$STATE/env"
  fi
  # shellcheck disable=SC1091
  source "$STATE/env"
  wait_for 30 test -f "$STATE/client/ready" || die "the client side is not ready"
  nsenter -t "$CLIENT_INIT" -n ip -batch "$links" || die "the devices' links could not be made"
  # Generous: on a busy machine a hundred devices have taken minutes.
  local deadline=$((SECONDS + 120 + 2 * devices)) waiting var
  while :; do
    waiting=0
    for ((i = 1; i <= devices; i++)); do
      [[ -f $STATE/dev$i/ready ]] && continue
      if [[ -f $STATE/dev$i/up.failed ]]; then die "$(cat "$STATE/dev$i/up.failed")"; fi
      var=DEV${i}_INIT
      [[ -d /proc/${!var} ]] || die "device $i ended while it started (see $STATE/dev$i/init.log)"
      waiting=$i
    done
    ((waiting)) || break
    ((SECONDS < deadline)) || die "device $waiting is not ready"
    sleep 0.2
  done
  UP_DONE=1
  echo "$STATE"
}

kill_init() {
  local pid=$1
  shift
  if pid_is "$pid" "$@"; then kill -KILL "$pid" 2>/dev/null || true; fi
}

cmd_down() {
  STATE=$(cd "$1" 2>/dev/null && pwd) || return 0
  [[ -f $STATE/env ]] || return 0
  # shellcheck disable=SC1091
  source "$STATE/env"
  local i var holders=()
  if [[ -n ${WATCHER:-} && ${WATCHER} != "$$" ]]; then kill_init "$WATCHER" _watch "$STATE"; fi
  for ((i = 1; i <= ${DEVICES:-0}; i++)); do
    var=DEV${i}_INIT
    kill_init "${!var:-}" _dev-init "$STATE"
    var=DEV${i}_HOLDER
    holders+=("${!var:-}")
  done
  kill_init "${CLIENT_INIT:-}" _client-init "$STATE"
  holders+=("${CLIENT_HOLDER:-}")
  local pid
  for pid in "${holders[@]}"; do
    [[ -n $pid ]] || continue
    wait_for 20 pid_gone "$pid" unshare || echo "device.sh: holder $pid does not end" >&2
  done
  rm -f "$STATE/env" "$STATE"/client/ready "$STATE"/dev*/ready "$STATE"/dev*/up.failed \
    "$STATE"/dev*/*.pid
}

cmd_info() {
  local i
  echo "STATE=$STATE"
  echo "DEVICES=$DEVICES"
  echo "CLIENT_ADDR=$CLIENT_ADDR"
  echo "CLIENT_NETNS=/proc/$CLIENT_INIT/ns/net"
  echo "TFTP_DIR=$STATE/client/tftp"
  echo "FTP_ANON_DIR=$STATE/client/ftp"
  echo "FTP_USER_DIR=$STATE/client/ftpuser"
  for ((i = 1; i <= DEVICES; i++)); do
    local var=DEV${i}_INIT
    echo "DEV${i}_ADDR=$(dev_addr "$i")"
    echo "DEV${i}_MAC=$(dev_mac "$i")"
    echo "DEV${i}_DIR=$STATE/dev$i"
    echo "DEV${i}_NETNS=/proc/${!var}/ns/net"
  done
}

main() {
  (($#)) || die "usage: see the head of $SELF"
  local cmd=$1
  shift
  case $cmd in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    client)
      load_state "$1"
      shift
      client_enter "$@"
      ;;
    dev)
      load_state "$1"
      local i=$2
      shift 2
      dev_enter "$i" "$@"
      ;;
    service) load_state "$1" && service_cmd "$2" "$3" ;;
    core) load_state "$1" && core_cmd "$2" "$3" ;;
    modules) load_state "$1" && modules_cmd "$2" ;;
    info) load_state "$1" && cmd_info ;;
    _client-init) client_init "$@" ;;
    _dev-init) dev_init "$@" ;;
    _watch)
      local state=$1 owner=$2
      while kill -0 "$owner" 2>/dev/null; do sleep 1; done
      cmd_down "$state"
      ;;
    *) die "unknown command $cmd" ;;
  esac
}

main "$@"
