# Shared part of the fetch-target-*.sh scripts (sourced, not run): Debian packages of
# the target architecture, downloaded with apt-get download and unpacked with
# dpkg-deb -x, so that the machine's own packages stay untouched (installing them
# with apt would pull the host's packages to the same version).
# shellcheck shell=bash

# target_debs_fetch NAME DIR ARCH PACKAGE...: exits 0 at once when DIR is complete;
# otherwise sets $triplet, $work (a scratch folder beside DIR, removed at exit) and
# $debs (the file names), with every package unpacked into $work/root. The caller lays
# out $work/out and calls target_debs_finish.
target_debs_fetch() {
  fetch_name=$1 fetch_dir=$2
  local arch=$3
  shift 3
  [[ -f $fetch_dir/complete ]] && exit 0
  # shellcheck disable=SC2034 # read by the scripts that source this one
  triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2> /dev/null) ||
    target_debs_fail "unknown architecture $arch"
  mkdir -p "$(dirname "$fetch_dir")"
  work=$(mktemp -d "$fetch_dir.tmp.XXXXXX")
  chmod 755 "$work" # apt-get download hands the file to its own user
  trap 'rm -rf "$work"' EXIT
  local packages=("${@/%/:$arch}")
  if ! (cd "$work" && apt-get download -q "${packages[@]}" >&2); then
    # The package lists may not know the architecture yet on a fresh machine.
    apt-get update -q >&2 || target_debs_fail "apt-get update failed"
    (cd "$work" && apt-get download -q "${packages[@]}" >&2) ||
      target_debs_fail "apt-get download ${packages[*]} failed"
  fi
  debs=()
  local name deb
  for name in "$@"; do
    deb=$(find "$work" -maxdepth 1 -name "${name}_*_$arch.deb" | head -n 1)
    [[ -n $deb ]] || target_debs_fail "apt-get download left no $name package"
    dpkg-deb -x "$deb" "$work/root" || target_debs_fail "dpkg-deb -x $deb failed"
    debs+=("$(basename "$deb")")
  done
}

target_debs_fail() {
  echo "$fetch_name: $*" >&2
  exit 1
}

# Puts $work/out in DIR's place, marked complete with the packages it came from.
target_debs_finish() {
  printf '%s\n' "${debs[@]}" > "$work/out/complete"
  rm -rf "$fetch_dir"
  mv "$work/out" "$fetch_dir"
}
