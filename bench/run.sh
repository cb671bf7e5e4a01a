#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build, then the side-by-side runs
# against nginx, SQLite and a tus server. Every pair (Stashly ÷ reference) goes into
# bench/results/latest.md (a Markdown table, also copied into the README between its markers),
# latest.tsv and latest.svg (a chart made by gnuplot).
# Usage: bench/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
scratch=$(mktemp -d /tmp/stashly-bench-run-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export STASHLY_BENCH_RESULTS=$scratch/rows.tsv
: >"$STASHLY_BENCH_RESULTS"

for program in "$build"/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  if [ "$(basename "$program")" = scale_bench ]; then
    "$program" --benchmark_min_time=0.2 --benchmark_out="$scratch/scale.json" \
      --benchmark_out_format=json
  else
    "$program" --benchmark_min_time=0.2
  fi
done

echo "== requests per second, 64 keep-alive connections"
"$here/http_rps.sh" "$build/stashly"

echo "== sharing: downloads, uploads, text shares and retrievals against nginx and SQLite"
"$here/share_bench.sh" "$build"

echo "== one node on SQLite, one and two nodes on PostgreSQL"
"$here/nodes_bench.sh" "$build"

echo "== chunked upload against a tus server"
"$here/chunk_bench.sh" "$build"

echo "== a new client among idle connections"
"$here/idle_connections.sh" "$build/stashly" 5000

echo "== summary (bench/results/latest.md)"
mkdir -p "$here/results"
cp "$STASHLY_BENCH_RESULTS" "$here/results/latest.tsv"
"$here/report.py" "$STASHLY_BENCH_RESULTS" "$scratch/scale.json" "$here/results" "$here/../README.md"
