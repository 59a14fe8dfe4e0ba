# shellcheck shell=sh
# The LAN side of both virtual cameras (the ARM camera's camera.sh, the x86-64 camera's
# disk_camera.sh), put before their start-up by the harness: "eth0" 192.168.77.2/24
# with the host's tap device, 192.168.77.1, as the default route. The start-up calls
# camera_lan_up once the network card's driver is in.
camera_lan_up() {
  for _ in $(seq 100); do
    [ -e /sys/class/net/eth0 ] && break
    sleep 0.1
  done
  ip link set lo up
  ip addr add 192.168.77.2/24 brd + dev eth0
  ip link set eth0 up
  ip route add default via 192.168.77.1
}
