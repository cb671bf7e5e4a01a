#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file under src/ (the tests
# beside the code included) and prints only its findings; fails when there is any.
# Usage: scripts/lint-cpp.sh <build folder with compile_commands.json> [jobs]
set -euo pipefail
build=$1
jobs=${2:-$(nproc)}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy-16 -p "$build" -quiet -j "$jobs" "$PWD/src/" >"$log" 2>&1 || status=$?
grep -v -e '^clang-tidy-16 ' -e 'warnings generated\.$' -e '^Suppressed ' \
  -e '^Use -header-filter' -e '^Running clang-tidy' -e 'error(s) treated as warning' \
  -e '^Error while processing' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found problems (above)" >&2
else
  echo "clang-tidy: src/ is clean"
fi
exit "$status"
