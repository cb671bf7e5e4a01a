#!/usr/bin/env bash
# Builds both front-end themes into OUTDIR/2023 and OUTDIR/2024 (index.html + assets/), writes
# compressed copies of their text assets, then checks the size of each theme's first load. Does nothing when no source changed since the last
# successful build into the same OUTDIR. Types, lint rules and formatting are checked by check.sh.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
stamp="$out.stamp"  # beside OUTDIR, so nothing but the two themes lands inside it
# The version the pages' footers show (the CMake project's, passed by the build).
export STASHLY_VERSION="${STASHLY_VERSION:-}"
cd "$here"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  ../scripts/npm-ci.sh .
fi

sources=(common 2023 2024 vite.config.mjs compress.mjs check-size.mjs package-lock.json tsconfig.json env.d.ts
  build.sh)
if [ -f "$stamp" ] && [ -f "$out/2023/index.html" ] && [ -f "$out/2024/index.html" ] &&
  [ "$(cat "$stamp")" = "$STASHLY_VERSION" ] &&
  [ -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi

rm -f "$stamp"
for theme in 2023 2024; do
  THEME="$theme" OUT="$out/$theme" node node_modules/vite/bin/vite.js build --config vite.config.mjs
done
node compress.mjs "$out/2023" "$out/2024"
node check-size.mjs "$out/2023" "$out/2024"
printf '%s' "$STASHLY_VERSION" >"$stamp"
