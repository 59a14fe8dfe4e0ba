# shellcheck shell=bash
# Sourced by the camera figures that time mtd-utils: Debian's armhf mtd-utils, fetched
# once with apt-get download and unpacked with dpkg-deb -x into BUILD_DIR/mtd-utils
# (nothing is installed). Sets mtd_sbin to the folder that holds nandwrite and
# flash_erase.
#   fetch_mtd_utils BUILD_DIR
fetch_mtd_utils() {
  local mtd=$1/mtd-utils
  if [[ ! -x $mtd/root/usr/sbin/nandwrite ]]; then
    mkdir -p "$mtd"
    chmod 777 "$mtd" # apt-get download hands the file to its own user
    (cd "$mtd" && apt-get download -q mtd-utils:armhf)
    dpkg-deb -x "$(find "$mtd" -maxdepth 1 -name 'mtd-utils_*_armhf.deb' | head -n 1)" "$mtd/root"
  fi
  # shellcheck disable=SC2034 # the result, read by the script that sources this file
  mtd_sbin=$mtd/root/usr/sbin
}
