#!/usr/bin/env bash
# Runs the browser tests of both themes against BUILD_DIR/stashly with Debian's Chromium.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  ../../scripts/npm-ci.sh .
fi
export STASHLY_BUILD_DIR="$build"
# --test-timeout bounds each file as a whole as well as each test in it.
exec node --test --test-concurrency=1 --test-timeout=600000 theme-2024.test.mjs theme-2023.test.mjs \
  settings.test.mjs a11y.test.mjs flows.test.mjs features.test.mjs i18n.test.mjs
