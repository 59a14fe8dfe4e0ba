#!/usr/bin/env bash
# Set-up on a Debian 12 machine, as root: installs the packages in tools/packages.txt
# that are missing, then configures and builds the three build trees:
#   build/       gcc, the service, the tests and the benchmarks
#   build-asan/  clang with AddressSanitizer+UndefinedBehaviorSanitizer, tests and fuzz targets
#   build-tsan/  clang with ThreadSanitizer, the tests of every multi-threaded subsystem
#                (tools and testenv for the simulators and the package builder the tests use)
# Safe to run again: installed packages and configured trees are reused.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done < <(sed -e 's/#.*//' tools/packages.txt | awk 'NF { print $1 }')
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja
cmake --build build

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWITH_ASAN=ON -DWITH_FUZZ=ON
cmake --build build-asan

cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWITH_TSAN=ON "-DSUBSYSTEMS=common;json;http;transport;flash;package;tools;testenv"
cmake --build build-tsan
