#!/usr/bin/env bash
# clang-format (the root's .clang-format) over every tracked C and C++ source, changing
# nothing: any line it would write otherwise fails the check. kmod/ is left out: the
# kernel module follows the kernel's own coding style (tabs, 80 columns, its brace
# rules), which is what a kernel maintainer reads and what checkpatch.pl expects.
#
#   tools/lint/clang_format.sh [REPO]      # default: the repository of this script
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$repo"
sources=()
while IFS= read -r -d '' file; do
  sources+=("$file")
done < <(git ls-files -z -- '*.cc' '*.h' '*.c' ':!:kmod/*')
if ((${#sources[@]} == 0)); then
  echo "clang-format: no sources found in $repo (not a git checkout?)" >&2
  exit 1
fi
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} sources clean"
