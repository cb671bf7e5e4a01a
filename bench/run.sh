#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build, then the side-by-side runs
# against nginx. Usage: bench/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

for program in "$build"/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done

echo "== requests per second, 64 keep-alive connections"
"$here/http_rps.sh" "$build/stashly"

echo "== sharing: downloads, uploads and text shares against nginx and SQLite"
"$here/share_bench.sh" "$build"

echo "== chunked upload against a tus server"
"$here/chunk_bench.sh" "$build"

echo "== a new client among idle connections"
"$here/idle_connections.sh" "$build/stashly" 5000
