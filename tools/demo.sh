#!/usr/bin/env bash
# The service's main job on a virtual device, as root on a Debian 12 machine:
#
#   tools/demo.sh
#
# Installs what is missing (tools/setup.sh --packages-only), makes a signing key
# (Ed25519, openssl), builds the camera's programs for its own architecture
# (build-armhf/: updateserver built to require that key, the command server, the
# core-module stand-in, the package tool) and the client tool updatectl for this
# machine (build/), fetches Debian's ARMv7 kernel and armhf libsodium, then boots the
# ARM virtual camera (testenv/armvm) on a private LAN. There the package tool makes a
# firmware package (an MTD image for the partition "kernel", a file, an archive) and
# signs it, `updatectl discover` finds the camera by broadcast and `updatectl push
# --require-signature` checks the signature, serves the package by TFTP and follows
# the job's progress; at the end the camera reads its flash and files back and says
# whether the update succeeded and whether the package was signed with its key.
# Nothing stays behind: the camera, the servers and the LAN live in namespaces that
# end with the run.
set -euo pipefail
cd "$(dirname "$0")/.."
((EUID == 0)) || {
  echo "demo: run me as root (packages, private namespaces, a tap device)" >&2
  exit 1
}

tools/setup.sh --packages-only
# A new key for every run: the camera's service is built to require it, the LAN side
# signs with it. It stays in the build tree (never in the sources).
key=build-armhf/demo-signing
mkdir -p build-armhf
openssl genpkey -algorithm ed25519 -out "$key.pem"
openssl pkey -in "$key.pem" -pubout -out "$key.pub.pem"
fingerprint=$(openssl pkey -pubin -in "$key.pub.pem" -outform DER | tail -c 32 | sha256sum | cut -c1-16)
echo "demo: made the signing key $key.pem (Ed25519, fingerprint $fingerprint)"
echo "demo: building the camera's programs for ARMv7 (build-armhf/), the service requiring that key"
# The toolchain is named once, when the tree is made; CMake keeps it.
toolchain=()
[[ -f build-armhf/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)
cmake -S . -B build-armhf -G Ninja "${toolchain[@]}" \
  -DWITH_BENCH=OFF -DWITH_FUZZ=OFF -DARMVM_DEMO_KEY="$PWD/$key.pub.pem" > /dev/null
cmake --build build-armhf --target updateserver_demo sysinit coremodule updatepkg vm_kernel |
  tail -n 1
echo "demo: building the client tool updatectl for this machine (build/)"
cmake -S . -B build -G Ninja -DWITH_BENCH=OFF -DWITH_FUZZ=OFF > /dev/null
cmake --build build --target updatectl | tail -n 1

emulator="qemu-arm -L /usr/arm-linux-gnueabihf"
tty=0
[[ -t 1 ]] && tty=1
log=$(mktemp)
trap 'rm -f "$log" "$log.out"' EXIT
echo "demo: booting the ARM virtual camera (qemu-system-arm, Debian's armmp kernel)"
started=$(date +%s)
rc=0
testenv/armvm/run-armvm.sh --kernel build-armhf/vm-kernel \
  --script testenv/armvm/demo_camera.sh \
  --file build-armhf/testenv/armvm/updateserver_demo:/root/bin/updateserver \
  --file build-armhf/target-sodium/lib/libsodium.so.23:/lib/libsodium.so.23 \
  --file build-armhf/tools/sysinit/sysinit:/root/bin/sysinit \
  --file build-armhf/testenv/coremodule/coremodule:/root/bin/coremodule \
  --host "DEMO_TTY=$tty UPDATECTL=$PWD/build/tools/updatectl/updatectl UPDATEPKG='$emulator $PWD/build-armhf/tools/pkgtool/updatepkg' DEMO_KEY=$PWD/$key $PWD/testenv/armvm/demo_lan.sh" \
  --timeout 600 --quiet --log "$log" > "$log.out" 2>&1 &
run=$!
# The LAN side's lines as they come; the camera's verdict once it has read back.
tail -n +1 -f --pid=$run "$log.out" | grep --line-buffered -v '^run-vm:' || true
wait $run || rc=$?
rm -f "$log.out"
echo "demo: camera's read-back:"
grep '^demo:' "$log" | sed 's/^demo: /  /'
echo "demo: $(($(date +%s) - started)) s from boot to verdict"
if ((rc != 0)); then
  echo "demo: the update did not succeed (see the lines above)"
  exit 1
fi
echo "demo: the update succeeded"
