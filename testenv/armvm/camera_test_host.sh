#!/usr/bin/env bash
# Host side of armvm_camera, in the camera's LAN namespace: reaches the camera over
# the tap device.
for _ in $(seq 30); do
  echo "hello camera" 2> /dev/null > /dev/tcp/192.168.77.2/7002 && exit 0
  sleep 1
done
echo "camera_test_host: the camera never took the connection" >&2
exit 1
