# shellcheck shell=bash
# Sourced by the host sides of the ARM camera tests: a scratch folder that becomes the
# current directory, and serve_tftp, which has tftpd-hpa serve it to the camera; the
# server and the folder go when the script exits.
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
cd "$work" || exit 1

serve_tftp() {
  # No address: in a namespace, tftpd-hpa listens best on all of them.
  in.tftpd --listen --foreground --secure "$work" &
  tftpd=$!
}
