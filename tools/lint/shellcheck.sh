#!/usr/bin/env bash
# Runs shellcheck over every tracked shell script: the *.sh files and the scripts
# without an extension whose first line runs sh or bash. Scripts that run inside a
# guest (busybox ash, no first line of their own) and the files other scripts source
# name their shell with a "shell=" directive; the project's exceptions are in
# .shellcheckrc at the root.
#
#   tools/lint/shellcheck.sh [REPO]        # default: the repository of this script
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$repo"
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    */*.* | *.*) ;;
    *) if head -n 1 "$file" | grep -qE '^#!(/usr/bin/env |/bin/)(ba)?sh\b'; then
         scripts+=("$file")
       fi ;;
  esac
done < <(git ls-files -z)
if ((${#scripts[@]} == 0)); then
  echo "shellcheck: no scripts found in $repo (not a git checkout?)" >&2
  exit 1
fi
shellcheck --external-sources "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
