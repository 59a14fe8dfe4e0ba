#!/usr/bin/env bash
# The LAN side of tools/demo.sh: makes a firmware package with the package tool and
# signs it, finds the camera by broadcast and pushes the package to it with the client
# tool updatectl, which checks the signature first, serves the package by TFTP itself
# and shows the job's progress. Tells the camera what to read back and which key
# signed (lines in $ARMVM_TO_GUEST).
#
# UPDATEPKG: the command that runs the package tool. UPDATECTL: the client tool (a
# program of this machine). DEMO_KEY: the signing key, DEMO_KEY.pem (private) and
# DEMO_KEY.pub.pem (public). DEMO_TTY=1: the demo's output is a terminal, so the
# progress bar is drawn in place (updatectl runs on a pseudo-terminal of its own).
set -euo pipefail
: "${UPDATEPKG:?the package tool command}" "${UPDATECTL:?the client tool}" "${ARMVM_TO_GUEST:?}"
: "${DEMO_KEY:?the signing key}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "demo: making the firmware package: a kernel image for the partition \"kernel\", a file, an archive"
head -c $((900 * 1024 + 321)) /dev/urandom > kernel.img
echo "firmware 2.0.7 (demo)" > camera-release
mkdir -p app/opt/app
echo "app 2.0.7" > app/opt/app/VERSION
tar -C app -czf app.tar.gz opt
$UPDATEPKG build -o unsigned.pkg -b 0x1234 -i type=20,name=kernel,src=kernel.img \
  -i type=8,path=/etc/camera-release,src=camera-release -i type=9,src=app.tar.gz
echo "demo: signing it: updatepkg sign --key $(basename "$DEMO_KEY").pem"
$UPDATEPKG sign --key "$DEMO_KEY.pem" -o firmware.pkg unsigned.pkg | sed 's/^/  /'
$UPDATEPKG inspect firmware.pkg | sed 's/^/  /'
{
  $UPDATEPKG inspect firmware.pkg | sed -n 's/^signature: Ed25519, key fingerprint /signed /p'
  echo "image /dev/mtd2 $(stat -c %s kernel.img) $(md5sum kernel.img | cut -d' ' -f1) 3"
  echo "file /etc/camera-release $(md5sum camera-release | cut -d' ' -f1)"
  echo "file /opt/app/VERSION $(md5sum app/opt/app/VERSION | cut -d' ' -f1)"
} > "$ARMVM_TO_GUEST"

# The camera may still be starting its service on a loaded machine: a discovery round
# of a few seconds, repeated for up to three minutes. The service asks the core module
# for the device information at most every 10 s, with a 3 s limit that a freshly booted
# emulated camera can miss: an answer without a serial number is asked again for a while.
echo "demo: updatectl discover (broadcast to UDP port 10008)"
found="" first=""
for _ in $(seq 60); do
  answer=$("$UPDATECTL" discover --timeout 3 2> /dev/null) || continue
  found=$answer
  [[ $(echo "$found" | awk 'NR == 2 { print $1 }') != - ]] && break
  first=${first:-$SECONDS}
  ((SECONDS - first < 40)) || break
done
if [[ -z $found ]]; then
  echo "demo: no camera answered the discovery broadcast"
  exit 1
fi
while IFS= read -r line; do echo "  $line"; done <<< "$found"
camera=$(echo "$found" | awk 'NR == 2 { print $2 }')

push=("$UPDATECTL" push "$camera" firmware.pkg --require-signature "$DEMO_KEY.pub.pem")
echo "demo: updatectl push $camera firmware.pkg --require-signature $(basename "$DEMO_KEY").pub.pem" \
  "(checks the signature, then serves the package by TFTP)"
if [[ ${DEMO_TTY:-} == 1 ]]; then
  # script(1) gives updatectl a terminal, so its progress bar is redrawn in place.
  script -qefc "$(printf '%q ' "${push[@]}")" /dev/null < /dev/null
else
  "${push[@]}"
fi
