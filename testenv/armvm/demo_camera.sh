# shellcheck shell=sh
# The camera's side of tools/demo.sh: runs the command server, the core-module stand-in
# (the device information in the discovery answer) and the update service (built to
# require the demo's signing key), waits while the LAN side pushes the package, then
# reads the flash and the files back and says whether the update succeeded and whether
# the service verified the package's signature.
/root/bin/sysinit > /tmp/sysinit.log 2>&1 &
/root/bin/coremodule --serial ZC0000077002 > /tmp/coremodule.log 2>&1 &
# The service asks the core module for the device information when it starts (and then
# at most every 10 s): the stand-in listens first.
for _ in $(seq 300); do
  grep -q listening /tmp/coremodule.log && break
  sleep 0.1
done
/root/bin/updateserver > /tmp/updateserver.log 2>&1 &
camera_ready
host=$?
why=
[ $host = 0 ] || why="$why; the job did not end as a success on the LAN side"
tail -n +2 /tmp/host-said > /tmp/expected
fingerprint=unknown
while read -r kind what a b rest; do
  case $kind in
    image)
      if [ "$(camera_readback "$what" "$a" "$rest")" = "$b" ]; then
        echo "demo: $what holds the new image ($a bytes; bad block${rest:+ $rest} skipped)"
      else
        why="$why; $what does not hold the new image"
      fi
      ;;
    file)
      if [ "$(md5sum "$what" 2> /dev/null | cut -d' ' -f1)" = "$a" ]; then
        echo "demo: $what is in place: $(cat "$what")"
      else
        why="$why; $what is not what the package held"
      fi
      ;;
    signed) fingerprint=$what ;;
  esac
done < /tmp/expected
if grep -q "package signature verified" /tmp/updateserver.log; then
  echo "demo: the service verified the package's signature (key $fingerprint, the key it was built to require)"
else
  why="$why; the service did not verify a signature"
fi
if [ -z "$why" ]; then
  echo "demo: THE UPDATE SUCCEEDED: the camera's flash and files hold the new firmware, from a package signed with the camera's key."
  exit 0
fi
echo "demo: THE UPDATE FAILED: ${why#; }"
echo "demo: the service's output follows"
sed 's/^/demo:   /' /tmp/updateserver.log
exit 1
