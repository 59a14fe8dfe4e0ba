#!/usr/bin/env bash
# Makes the disks of the x86-64 camera with persistent flash and files
# (disk_camera.sh): one raw image per flash partition, filled with random bytes so
# that any change shows, and an ext4 image of the camera's files.
#
#   make-disks.sh DIR [TREE]
#
# DIR receives boot.img (1 MiB), env.img (1 MiB), kernel.img (4 MiB), rootfs.img
# (8 MiB), app.img (4 MiB), data.img (4 MiB) and files.img (32 MiB, ext4, TREE's
# contents when given). Prints the run-vm.sh arguments that attach them, one a line.
set -euo pipefail
dir=$1 tree=${2:-}
mkdir -p "$dir"
for part in boot:1 env:1 kernel:4 rootfs:8 app:4 data:4; do
  name=${part%%:*}
  head -c $((${part#*:} * 1048576)) /dev/urandom > "$dir/$name.img"
  printf -- '--disk\n%s\n' "$dir/$name.img:$name"
done
rm -f "$dir/files.img"
# No lazy initialisation: the kernel would otherwise zero the inode tables in the
# background of every boot, under TCG, while the test runs.
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ${tree:+-d "$tree"} \
  "$dir/files.img" 32M > /dev/null
printf -- '--disk\n%s\n' "$dir/files.img:files"
