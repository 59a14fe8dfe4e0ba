#!/usr/bin/env bash
# Set-up on a Debian 12 machine, as root: installs the packages in tools/packages.txt
# that are missing, then configures and builds the three build trees:
#   build/       gcc, the service, the tests and the benchmarks
#   build-asan/  clang with AddressSanitizer+UndefinedBehaviorSanitizer, tests and fuzz targets
#   build-tsan/  clang with ThreadSanitizer, the tests of every multi-threaded subsystem
#                (tools and testenv for the simulators and the package builder the tests use)
#   build-armhf/ the camera's own architecture (32-bit ARMv7), cross-built; its tests
#                run under qemu-arm and on the ARM virtual camera
# Safe to run again: installed packages and configured trees are reused.
# With --packages-only it installs the packages and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The camera's architecture: apt must know Debian's armhf packages for the kernel and
# busybox the ARM virtual camera boots (apt-get download, never installed here).
update_lists=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "setup: adding the armhf architecture"
  dpkg --add-architecture armhf
  update_lists=1
fi
compgen -G '/var/lib/apt/lists/*_binary-armhf_Packages*' > /dev/null || update_lists=1

missing=()
while read -r pkg; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done < <(sed -e 's/#.*//' tools/packages.txt | awk 'NF { print $1 }')
if ((${#missing[@]} || update_lists)); then
  apt-get update -q
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# tools/demo.sh builds only what it needs.
if [[ ${1:-} == --packages-only ]]; then
  exit 0
fi

cmake -S . -B build -G Ninja
cmake --build build

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWITH_ASAN=ON -DWITH_FUZZ=ON
cmake --build build-asan

cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWITH_TSAN=ON "-DSUBSYSTEMS=common;json;http;transport;flash;package;secchip;update;tools;testenv"
cmake --build build-tsan

# The toolchain is named once, when the tree is made; CMake keeps it.
toolchain=()
[[ -f build-armhf/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)
cmake -S . -B build-armhf -G Ninja "${toolchain[@]}" \
  -DWITH_BENCH=OFF -DWITH_FUZZ=OFF
cmake --build build-armhf
