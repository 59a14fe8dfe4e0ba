#!/usr/bin/env bash
# What signed packages cost on the ARM virtual camera, in one boot:
#
# - validation time of a 32 MiB package (one 32 MiB item accepted without being
#   written): CreateTaskFile timed by validtime (package library as the service has it
#   without a key) on the unsigned and on the signed package, and by validtime_signed
#   (the same code with the keyed signature check: SHA-512 in the same read pass, then
#   Ed25519) on the signed package; five rounds, the three taken in turn each round;
#   medians and the ratio keyed/plain (goal: at most 1.5), and each program's peak RSS;
# - the digests alone over the same file (validtime_signed --hashes): MD5, SHA-512 and,
#   for comparison, SHA-256 and BLAKE2b;
# - the idle VmRSS of updateserver and updateserver_signed, one after the other;
# - on the host: sizes of the stripped armhf updateserver without and with the check,
#   of libsodium.so.23 (the library the keyed service loads) and, for comparison, of
#   Debian's armhf libcrypto.so.3 (libssl3).
#
# As root:
#
#   cmake --build build-armhf --target updateserver updateserver_signed validtime \
#     validtime_signed updatepkg vm_kernel
#   bench/armvm/signing_figures.sh [BUILD_DIR]       # default build-armhf
#
# The armhf libssl3 is fetched once with apt-get download and unpacked with dpkg-deb -x
# into BUILD_DIR/libssl3 (nothing is installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armvm=$here/../../testenv/armvm
build=$(cd "${1:-$here/../../build-armhf}" && pwd)
key=$here/../../testenv/keys/test-signing.pem
updatepkg=(qemu-arm -L /usr/arm-linux-gnueabihf "$build/tools/pkgtool/updatepkg")
plain=$build/update/updateserver
keyed=$build/testenv/armvm/updateserver_signed
sodium=$(readlink -f "$build/target-sodium/lib/libsodium.so.23")
ssl=$build/libssl3
if [[ ! -f $ssl/root/usr/lib/arm-linux-gnueabihf/libcrypto.so.3 ]]; then
  mkdir -p "$ssl"
  chmod 777 "$ssl" # apt-get download hands the file to its own user
  (cd "$ssl" && apt-get download -q libssl3:armhf)
  dpkg-deb -x "$(find "$ssl" -maxdepth 1 -name 'libssl3_*_armhf.deb' | head -n 1)" "$ssl/root"
fi
crypto=$(readlink -f "$ssl/root/usr/lib/arm-linux-gnueabihf/libcrypto.so.3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size() { stat -c %s "$1"; }
arm-linux-gnueabihf-strip -o "$work/plain" "$plain"
arm-linux-gnueabihf-strip -o "$work/keyed" "$keyed"
arm-linux-gnueabihf-strip -o "$work/sodium" "$sodium"
arm-linux-gnueabihf-strip -o "$work/crypto" "$crypto"
p=$(size "$work/plain") k=$(size "$work/keyed") s=$(size "$work/sodium") c=$(size "$work/crypto")
echo "signing-figures: stripped armhf updateserver: without a key $p bytes, with a key $k bytes (+$((k - p)))"
loaded() { arm-linux-gnueabihf-size "$1" | awk 'NR == 2 { print $1 + $2 }'; }
echo "signing-figures: text+data of updateserver: without a key $(loaded "$work/plain") bytes, with a key $(loaded "$work/keyed") bytes"
echo "signing-figures: the library the keyed service loads: $(basename "$sodium") $(size "$sodium") bytes ($s stripped)"
echo "signing-figures: for comparison: $(basename "$crypto") $(size "$crypto") bytes ($c stripped)"
echo "signing-figures: program plus library: with libsodium $((k + s)) bytes, $((k + s - p)) more than without a key"

# 36-byte header, one board type, one offset, a 56-byte item header: 32 MiB in all.
head -c $((32 * 1048576 - 100)) /dev/urandom > "$work/payload"
"${updatepkg[@]}" build -o "$work/unsigned.pkg" -b 0x1234 -i "type=3,src=$work/payload" > /dev/null
"${updatepkg[@]}" sign --key "$key" -o "$work/signed.pkg" "$work/unsigned.pkg" > /dev/null
rm "$work/payload"
echo "signing-figures: packages: unsigned $(size "$work/unsigned.pkg") bytes, signed $(size "$work/signed.pkg") bytes"

log=$work/log
rc=0
"$armvm/run-armvm.sh" --kernel "$build/vm-kernel" --script "$here/signing_figures_guest.sh" \
  --file "$build/bench/armvm/validtime:/root/bin/validtime" \
  --file "$build/bench/armvm/validtime_signed:/root/bin/validtime_signed" \
  --file "$plain:/root/bin/updateserver" --file "$keyed:/root/bin/updateserver_signed" \
  --file "$sodium:/lib/libsodium.so.23" \
  --file "$work/unsigned.pkg:/root/unsigned.pkg" --file "$work/signed.pkg:/root/signed.pkg" \
  --timeout 900 --quiet --log "$log" > /dev/null 2>&1 || rc=$?
grep '^signing-figures:' "$log" || true
grep '^ratio ' "$log" || true
exit $rc
