#!/usr/bin/env bash
# The LAN side of tools/demo.sh: makes a firmware package with the package tool, serves
# it by TFTP, finds the camera by broadcast and pushes the package to it, showing the
# job's progress. Tells the camera what to read back (lines in $ARMVM_TO_GUEST).
#
# UPDATEPKG: the command that runs the package tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${UPDATEPKG:?the package tool command}" "${ARMVM_TO_GUEST:?}"
client=("python3" "$here/lan_client.py")

work=$(mktemp -d)
chmod 755 "$work" # in.tftpd serves it as its own user
tftpd=
cleanup() {
  if [[ -n $tftpd ]]; then
    kill "$tftpd" 2> /dev/null || true
    wait "$tftpd" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

echo "demo: making the firmware package: a kernel image for the partition \"kernel\", a file, an archive"
head -c $((900 * 1024 + 321)) /dev/urandom > kernel.img
echo "firmware 2.0.7 (demo)" > camera-release
mkdir -p app/opt/app
echo "app 2.0.7" > app/opt/app/VERSION
tar -C app -czf app.tar.gz opt
$UPDATEPKG build -o firmware.pkg -b 0x1234 -i type=20,name=kernel,src=kernel.img \
  -i type=8,path=/etc/camera-release,src=camera-release -i type=9,src=app.tar.gz
chmod 644 firmware.pkg
$UPDATEPKG inspect firmware.pkg | sed 's/^/  /'
{
  echo "image /dev/mtd2 $(stat -c %s kernel.img) $(md5sum kernel.img | cut -d' ' -f1) 3"
  echo "file /etc/camera-release $(md5sum camera-release | cut -d' ' -f1)"
  echo "file /opt/app/VERSION $(md5sum app/opt/app/VERSION | cut -d' ' -f1)"
} > "$ARMVM_TO_GUEST"

in.tftpd --listen --foreground --secure "$work" &
tftpd=$!

echo "demo: looking for cameras on the LAN (broadcast to UDP port 10008)"
found=$("${client[@]}" discover --wait 180) || {
  echo "demo: no camera answered the discovery broadcast"
  exit 1
}
echo "$found" | sed 's/^/  /'
camera=$(echo "$found" | awk 'NR == 1 { sub(/:$/, "", $3); print $3 }')

echo "demo: pushing the package to the camera at $camera by TFTP"
"${client[@]}" update --camera "$camera" --package firmware.pkg --tftp-server 192.168.77.1 |
  sed 's/^update: /  /'
