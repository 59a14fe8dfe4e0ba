#!/usr/bin/env bash
# Boots Debian's kernel under qemu (TCG, no network) with an initramfs of
# busybox-static, the named kernel modules and files, runs a test script as part of
# init, and reports the result from the console.
#
#   run-vm.sh --kernel CACHE_DIR --script SCRIPT [--module NAME]... [--file SRC[:DEST]]...
#             [--expect REGEX] [--timeout SECONDS] [--memory SIZE] [--log FILE]
#
# CACHE_DIR is what fetch-kernel.sh filled. Modules are found by name in the kernel's
# module tree and land uncompressed in /lib/modules/NAME.ko, so the script loads them
# with a plain busybox insmod (in dependency order, with its own parameters). Files
# land at DEST (default /bin/<name of SRC>). The script runs with /proc, /sys, a
# devtmpfs /dev and a tmpfs /tmp mounted; its exit status is the VM's result.
#
# Exit status 0 only when the script exited 0 and, with --expect, the console shows a
# line matching REGEX. qemu is killed (by its pid) after the time-out: a hung guest
# fails the run instead of hanging it. The console goes to standard output (and to
# --log FILE when given).
set -euo pipefail

kernel= script= expect= log= timeout=180 memory=512M
modules=() files=()
usage() {
  sed -n '2,15p' "$0" >&2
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
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n $kernel && -n $script ]] || usage
[[ $timeout =~ ^[0-9]+$ ]] || usage

fail() {
  echo "run-vm: $*" >&2
  exit 1
}
[[ -f $kernel/complete && -f $kernel/vmlinuz ]] ||
  fail "no kernel in $kernel (testenv/vm/fetch-kernel.sh fills it)"
version=$(cat "$kernel/version")
moddir=$kernel/modules/$version
busybox=$(command -v busybox) || fail "busybox not installed (package busybox-static)"
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
  ldd "$busybox" 2>&1 | grep -q 'not a dynamic' || fail "$busybox is not static (package busybox-static)"
command -v qemu-system-x86_64 > /dev/null || fail "qemu-system-x86_64 not installed (package qemu-system-x86)"
command -v cpio > /dev/null || fail "cpio not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-vm.XXXXXX")
qemu_pid=
cleanup() {
  if [[ -n $qemu_pid ]] && kill -0 "$qemu_pid" 2> /dev/null; then
    kill -KILL "$qemu_pid" 2> /dev/null || true
    wait "$qemu_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root file system.
root=$work/root
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,lib/modules,etc}
cp "$busybox" "$root/bin/busybox"
for name in "${modules[@]}"; do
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

console=$work/console.log
started=$(date +%s)
qemu-system-x86_64 -accel tcg -m "$memory" -smp 1 -nographic -no-reboot -nic none \
  -kernel "$kernel/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 no_timer_check" < /dev/null > "$console" 2>&1 &
qemu_pid=$!
timed_out=0
init_at=
while kill -0 "$qemu_pid" 2> /dev/null; do
  if [[ -z $init_at ]] && grep -q '@@vm-init' "$console" 2> /dev/null; then
    init_at=$(($(date +%s) - started))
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

# The serial console ends lines with CR LF.
tr -d '\r' < "$console" > "$work/console.txt"
cat "$work/console.txt"
[[ -n $log ]] && cp "$work/console.txt" "$log"

init_line=$(grep -o '@@vm-init uptime=[0-9.]*@@' "$work/console.txt" | head -n 1 || true)
exit_line=$(grep -o '@@vm-exit rc=[0-9]* uptime=[0-9.]*@@' "$work/console.txt" | tail -n 1 || true)
boot=${init_line#@@vm-init uptime=}
boot=${boot%@@}
echo "run-vm: host ${elapsed}s (init after ${init_at:-?}s); guest reached init at ${boot:-?}s of uptime," \
  "${exit_line:-no exit line}"
if ((timed_out)); then
  fail "time-out: qemu killed after ${timeout}s"
fi
[[ -n $exit_line ]] || fail "the guest ended without a result (panic or crash?)"
rc=${exit_line#@@vm-exit rc=}
rc=${rc%% *}
((rc == 0)) || fail "the test script exited $rc"
if [[ -n $expect ]] && ! grep -Eq -- "$expect" "$work/console.txt"; then
  fail "no console line matches: $expect"
fi
echo "run-vm: passed"
