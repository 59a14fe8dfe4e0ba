#!/usr/bin/env bash
# Boots Debian's kernel under qemu (TCG, no network unless asked) with an initramfs of
# busybox-static, the named kernel modules and files, runs a test script as part of
# init, and reports the result from the console.
#
#   run-vm.sh --kernel CACHE_DIR --script SCRIPT [--module NAME]... [--file SRC[:DEST]]...
#             [--expect REGEX] [--timeout SECONDS] [--memory SIZE] [--log FILE]
#             [--tap IFNAME [--host COMMAND [--power-cut]]] [--disk FILE[:SERIAL]]...
#             [--quiet]
#
# CACHE_DIR is what fetch-kernel.sh filled; its architecture (amd64, or armhf for the
# ARM virtual camera: qemu-system-arm -M virt, the cache's own busybox) picks the
# machine. Modules are found by name in the kernel's module tree and land uncompressed
# in /lib/modules/NAME.ko, so the script loads them with a plain busybox insmod (in
# dependency order, with its own parameters); modules built into the kernel are left
# out. Files land at DEST (default /bin/<name of SRC>). The script runs with /proc,
# /sys, a devtmpfs /dev and a tmpfs /tmp mounted; its exit status is the VM's result.
#
# --tap gives the guest a virtio network card on the existing tap device IFNAME (the
# caller owns it, normally inside a private network namespace). --host runs COMMAND
# with bash on the host once the guest prints "@@vm-ready@@"; its exit status joins the
# result. --quiet shows the console only when the run fails.
#
# --disk attaches FILE (raw) as a virtio disk, /dev/vda, vdb... in the order given, with
# SERIAL in /sys/block/vdX/serial when given. The guest's writes reach FILE only when
# its kernel hands them to the disk: what still sits in the guest's page cache is lost
# when qemu dies, as a camera loses it when its power goes (README.md: write caching).
# With --power-cut the host command may end qemu itself, SIGKILL to the pid in
# $VM_QEMU_PID, as a power cut; the run's result is then the host command's alone. The
# host command always finds the console's file (CR LF line ends) in $VM_CONSOLE.
#
# Exit status 0 only when the script exited 0 and, with --expect, the console shows a
# line matching REGEX. qemu is killed (by its pid) after the time-out: a hung guest
# fails the run instead of hanging it. The console goes to standard output (and to
# --log FILE when given).
set -euo pipefail

kernel="" script="" expect="" log="" timeout=180 memory=512M tap="" host="" quiet=0 power_cut=0
modules=() files=() disks=()
usage() {
  sed -n '2,34p' "$0" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --kernel) kernel=$2 ;;
    --script) script=$2 ;;
    --module) modules+=("$2") ;;
    --file) files+=("$2") ;;
    --expect) expect=$2 ;;
    --timeout) timeout=$2 ;;
    --memory) memory=$2 ;;
    --log) log=$2 ;;
    --tap) tap=$2 ;;
    --host) host=$2 ;;
    --disk) disks+=("$2") ;;
    --power-cut)
      power_cut=1
      shift
      continue
      ;;
    --quiet)
      quiet=1
      shift
      continue
      ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $kernel && -n $script ]] || usage
[[ -z $host || -n $tap ]] || usage
[[ $power_cut = 0 || -n $host ]] || usage
[[ $timeout =~ ^[0-9]+$ ]] || usage

fail() {
  echo "run-vm: $*" >&2
  exit 1
}
[[ -f $kernel/complete && -f $kernel/vmlinuz ]] ||
  fail "no kernel in $kernel (testenv/vm/fetch-kernel.sh fills it)"
version=$(cat "$kernel/version")
moddir=$kernel/modules/$version
arch=amd64
[[ -f $kernel/arch ]] && arch=$(cat "$kernel/arch")
case $arch in
  amd64)
    busybox=$(command -v busybox) || fail "busybox not installed (package busybox-static)"
    file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
      ldd "$busybox" 2>&1 | grep -q 'not a dynamic' || fail "$busybox is not static (package busybox-static)"
    qemu=(qemu-system-x86_64 -accel tcg)
    # tsc=unstable: the guest calibrates its TSC against the emulated PIT by a busy
    # wait, which a busy host stretches ("Fast TSC calibration failed"); the guest
    # then keeps time by the emulated HPET, which follows the host's clock.
    serial=ttyS0 nic=virtio-net-pci blk=virtio-blk-pci append=" no_timer_check tsc=unstable"
    ;;
  armhf)
    # Debian's armmp kernel on the generic ARMv7 board; qemu hands it the device tree.
    busybox=$kernel/busybox
    [[ -x $busybox ]] || fail "no armhf busybox in $kernel (testenv/vm/fetch-kernel.sh fills it)"
    qemu=(qemu-system-arm -M virt -cpu cortex-a15 -accel tcg)
    serial=ttyAMA0 nic=virtio-net-device blk=virtio-blk-device append=
    ;;
  *) fail "unknown architecture $arch in $kernel" ;;
esac
command -v "${qemu[0]}" > /dev/null || fail "${qemu[0]} not installed"
command -v cpio > /dev/null || fail "cpio not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-vm.XXXXXX")
qemu_pid="" host_pid=""
cleanup() {
  local pid
  for pid in $host_pid $qemu_pid; do
    if kill -0 "$pid" 2> /dev/null; then
      kill -KILL "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root file system.
root=$work/root
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,lib/modules,etc}
cp "$busybox" "$root/bin/busybox"
for name in "${modules[@]}"; do
  if grep -q "/$name\.ko\(\.[a-z]*\)\?$" "$moddir/modules.builtin" 2> /dev/null; then
    continue
  fi
  found=$(find "$moddir/kernel" \( -name "$name.ko" -o -name "$name.ko.xz" -o -name "$name.ko.zst" \
    -o -name "$name.ko.gz" \) -print -quit)
  [[ -n $found ]] || fail "module $name not in $moddir"
  # busybox insmod reads only plain modules; Debian may ship them compressed.
  case $found in
    *.xz) xz -dc "$found" > "$root/lib/modules/$name.ko" ;;
    *.zst) zstd -dcq "$found" > "$root/lib/modules/$name.ko" ;;
    *.gz) gzip -dc "$found" > "$root/lib/modules/$name.ko" ;;
    *) cp "$found" "$root/lib/modules/$name.ko" ;;
  esac
done
for spec in "${files[@]}"; do
  src=${spec%%:*}
  dest=/bin/${src##*/}
  [[ $spec == *:* ]] && dest=${spec#*:}
  [[ -f $src ]] || fail "no file $src"
  mkdir -p "$root$(dirname "$dest")"
  cp -p "$src" "$root$dest"
done
cp "$script" "$root/test.sh"
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
read -r up _ < /proc/uptime
echo "@@vm-init uptime=$up@@"
sh /test.sh
rc=$?
# Kernel messages stop here, so that they cannot cut into the result line.
dmesg -n 1
read -r up _ < /proc/uptime
echo "@@vm-exit rc=$rc uptime=$up@@"
sync
poweroff -f
INIT
chmod 755 "$root/init" "$root/test.sh"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) > "$work/initramfs.cpio" ||
  fail "cpio failed"

network=(-nic none)
if [[ -n $tap ]]; then
  # A fixed address from the locally administered range, so a test can name it.
  network=(-netdev "tap,id=net0,ifname=$tap,script=no,downscript=no"
    -device "$nic,netdev=net0,mac=02:00:00:77:00:02")
fi

# cache=unsafe: qemu writes what the guest hands it into FILE at once (through the
# host's page cache, which survives qemu's death) and ignores the guest's flushes,
# which only matter when the host itself loses power. The guest still sees a disk
# with a write cache and flushes as on a real disk.
storage=()
n=0
for spec in "${disks[@]}"; do
  file=${spec%%:*}
  [[ -f $file ]] || fail "no disk image $file"
  device="$blk,drive=disk$n"
  [[ $spec == *:* ]] && device+=",serial=${spec#*:}"
  storage+=(-drive "file=$file,format=raw,if=none,id=disk$n,cache=unsafe" -device "$device")
  n=$((n + 1))
done

console=$work/console.log
started=$(date +%s)
"${qemu[@]}" -m "$memory" -smp 1 -nographic -no-reboot "${network[@]}" "${storage[@]}" \
  -kernel "$kernel/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=$serial panic=-1$append" < /dev/null > "$console" 2>&1 &
qemu_pid=$!
timed_out=0
init_at=
host_rc=
while kill -0 "$qemu_pid" 2> /dev/null; do
  if [[ -z $init_at ]] && grep -q '@@vm-init' "$console" 2> /dev/null; then
    init_at=$(($(date +%s) - started))
  fi
  if [[ -n $host && -z $host_pid ]] && grep -q '@@vm-ready@@' "$console" 2> /dev/null; then
    VM_QEMU_PID=$qemu_pid VM_CONSOLE=$console bash -c "$host" < /dev/null &
    host_pid=$!
  fi
  if [[ -n $host_pid && -z $host_rc ]] && ! kill -0 "$host_pid" 2> /dev/null; then
    host_rc=0
    wait "$host_pid" || host_rc=$?
  fi
  if (($(date +%s) - started >= timeout)); then
    timed_out=1
    kill -TERM "$qemu_pid" 2> /dev/null || true
    for _ in 1 2 3 4 5; do
      kill -0 "$qemu_pid" 2> /dev/null || break
      sleep 1
    done
    kill -KILL "$qemu_pid" 2> /dev/null || true
    break
  fi
  sleep 0.5
done
wait "$qemu_pid" 2> /dev/null || true
qemu_pid=
elapsed=$(($(date +%s) - started))

if ((power_cut)) && [[ -n $host_pid && -z $host_rc ]]; then
  # The host command may have cut the power: it goes on checking what it did until
  # it ends on its own, within what is left of the time-out.
  while kill -0 "$host_pid" 2> /dev/null && (($(date +%s) - started < timeout)); do
    sleep 0.5
  done
fi

if [[ -n $host_pid && -z $host_rc ]]; then
  # The guest ended first: the host side has nothing left to talk to.
  if kill -0 "$host_pid" 2> /dev/null; then
    echo "run-vm: the host command still ran when the guest had ended; ending it" >&2
    kill -TERM "$host_pid" 2> /dev/null || true
  fi
  host_rc=0
  wait "$host_pid" || host_rc=$?
fi
host_pid=

# The serial console ends lines with CR LF.
tr -d '\r' < "$console" > "$work/console.txt"
[[ -n $log ]] && cp "$work/console.txt" "$log"
show_console() {
  if ((quiet)); then
    cat "$work/console.txt" >&2
  fi
}
((quiet)) || cat "$work/console.txt"

init_line=$(grep -o '@@vm-init uptime=[0-9.]*@@' "$work/console.txt" | head -n 1 || true)
exit_line=$(grep -o '@@vm-exit rc=[0-9]* uptime=[0-9.]*@@' "$work/console.txt" | tail -n 1 || true)
boot=${init_line#@@vm-init uptime=}
boot=${boot%@@}
echo "run-vm: host ${elapsed}s (init after ${init_at:-?}s); guest reached init at ${boot:-?}s of uptime," \
  "${exit_line:-no exit line}"
if ((timed_out)); then
  show_console
  fail "time-out: qemu killed after ${timeout}s"
fi
exit_line_seen=$(grep -c '@@vm-exit rc=' "$work/console.txt" || true)
if ((power_cut)) && [[ -n $host_rc ]] && ((exit_line_seen == 0)); then
  ((host_rc == 0)) || {
    show_console
    fail "the host command exited $host_rc"
  }
  echo "run-vm: passed (the host command cut the power)"
  exit 0
fi
if [[ -n $host ]]; then
  [[ -n $host_rc ]] || {
    show_console
    fail "the guest never got ready for the host command"
  }
  ((host_rc == 0)) || {
    show_console
    fail "the host command exited $host_rc"
  }
fi
[[ -n $exit_line ]] || {
  show_console
  fail "the guest ended without a result (panic or crash?)"
}
rc=${exit_line#@@vm-exit rc=}
rc=${rc%% *}
((rc == 0)) || {
  show_console
  fail "the test script exited $rc"
}
if [[ -n $expect ]] && ! grep -Eq -- "$expect" "$work/console.txt"; then
  show_console
  fail "no console line matches: $expect"
fi
echo "run-vm: passed"
