# shellcheck shell=sh
# Guest side of the power-cut suite, after disk_camera.sh: the camera as it boots after
# a cut. It starts the command server, the core-module stand-in and the update service
# (their output on the console, where the LAN side reads the service's progress), says
# it is ready, and then answers the LAN side's requests on port 7001, one a connection:
#   report TAG PATH...  prints what each flash partition and each PATH holds, one line
#                       each: "@@state TAG NAME MD5@@" (NAME mtd0..5 or the path; MD5
#                       "absent" for a missing file), then "@@state-end TAG@@"
#   settings TEXT       writes the camera's settings (/usr/etc/cfgfiles/network.cfg and
#                       user.cfg) with TEXT and flushes them, as the camera would have
#                       them before an update
#   quit                ends the script (0)
echo "powercut-camera: fsck and journal replay above; booted"
/root/bin/sysinit &
/root/bin/coremodule --serial ZC0000077002 > /tmp/coremodule.log 2>&1 &
# The service asks the core module for the device information when it starts: the
# stand-in listens first.
for _ in $(seq 300); do
  grep -q listening /tmp/coremodule.log && break
  sleep 0.1
done
/root/bin/updateserver &
echo "@@vm-ready@@"

report() {
  tag=$1
  shift
  for i in 0 1 2 3 4 5; do
    echo "@@state $tag mtd$i $(md5sum < /dev/mtd$i | cut -d' ' -f1)@@"
  done
  for path in "$@"; do
    if [ -f "$path" ]; then
      echo "@@state $tag $path $(md5sum < "$path" | cut -d' ' -f1)@@"
    else
      echo "@@state $tag $path absent@@"
    fi
  done
  echo "@@state-end $tag@@"
}

while :; do
  nc -l -p 7001 < /dev/null > /tmp/request
  read -r verb rest < /tmp/request
  # The request's words after "report" are report's arguments: split on purpose.
  # shellcheck disable=SC2086
  case $verb in
    report) report $rest ;;
    settings)
      mkdir -p /usr/etc/cfgfiles
      echo "ip=192.168.77.2 $rest" > /usr/etc/cfgfiles/network.cfg
      echo "admin $rest" > /usr/etc/cfgfiles/user.cfg
      sync
      echo "@@settings-written $rest@@"
      ;;
    quit) exit 0 ;;
  esac
done
