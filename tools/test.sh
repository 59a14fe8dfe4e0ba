#!/usr/bin/env bash
# Every test: set-up and build, then all ctest labels in the normal build (unit,
# system, vm, kmod, and lint: the shellcheck and clang-format runs over the tracked
# sources), the unit tests and a short run of every fuzz target under ASan+UBSan, and
# the unit tests of every multi-threaded subsystem under TSan (the system and vm tests
# run whole programs in namespaces and virtual machines, not under the race detector),
# and in the armhf tree the unit tests under qemu-arm and the vm tests on the ARM
# virtual camera.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

tools/setup.sh || exit 1

jobs=$(nproc)
failed=()
# The power-cut suite's full run (label powercut, testenv/powercut) is left out; its
# short run (label vm) is part of this one.
ctest --test-dir build --output-on-failure -j "$jobs" -LE powercut || failed+=(build)
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|fuzz' || failed+=(asan)
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit || failed+=(tsan)
ctest --test-dir build-armhf --output-on-failure -j "$jobs" -L 'unit|vm' || failed+=(armhf)

if ((${#failed[@]})); then
  # Repeated at the very end, where a truncated log still shows it: which tests failed
  # in which tree (each tree's full output with the failure is above).
  for tree in "${failed[@]}"; do
    dir=build
    [[ $tree == build ]] || dir=build-$tree
    echo "test.sh: failed in $dir:"
    while IFS=: read -r _ name; do
      echo "  $name, the end of its output:"
      awk -v t="Testing: $name" 'index($0, t) { on = 1; n = 0 }
        on && /^<end of output>/ { exit } on { last[n++ % 25] = $0 }
        END { for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "    " last[i % 25] }' \
        "$dir/Testing/Temporary/LastTest.log"
    done < "$dir/Testing/Temporary/LastTestsFailed.log"
  done
  echo "test.sh: failures in: ${failed[*]}"
  exit 1
fi
echo "test.sh: all test runs passed"
