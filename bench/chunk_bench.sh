#!/usr/bin/env bash
# Side-by-side figures for a chunked upload, in one run: a 256 MiB file in 5 MiB chunks sent one
# after the other through the /chunk endpoints (opening, chunks, completion with the merge),
# against the same upload through a tus server (@tus/server with @tus/file-store on Node), both
# driven by the same Node client; best of three each, alternating. Also the peak resident memory
# of both servers.
# Needs: scripts/install-deps.sh --bench (npm ci in bench/tus).
# Usage: bench/chunk_bench.sh <build dir> [rounds]
set -euo pipefail
build=$(realpath "$1")
rounds=${2:-3}
here=$(realpath "$(dirname "$0")")
work=$(mktemp -d /tmp/stashly-bench-XXXXXX)
source "$here/lib.sh"
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

[ -d "$here/tus/node_modules/@tus/server" ] || { echo "run scripts/install-deps.sh --bench" >&2; exit 1; }
head -c $((256 << 20)) /dev/urandom >"$work/upload.bin"

port=$(free_port)
start_stashly "$build/stashly" "$work/stashly" "$port" '{"uploadSize":4294967296}'
tus_port=$(free_port)
mkdir -p "$work/tus-files"
node "$here/tus/server.mjs" "$tus_port" "$work/tus-files" &
tus_pid=$!
pids+=($tus_pid)
wait_port "$tus_port"

ours=0
theirs=0
for _ in $(seq 1 "$rounds"); do
  ours=$(best "$(node "$here/tus/chunk_client.mjs" stashly "http://127.0.0.1:$port" "$work/upload.bin")" "$ours")
  theirs=$(best "$(node "$here/tus/chunk_client.mjs" tus "http://127.0.0.1:$tus_port" "$work/upload.bin")" "$theirs")
  rm -rf "$work/tus-files"/*
done
# The client's own floor: the same uploads to a server that reads and drops every body and answers
# at once (nginx), which bounds what any server can reach with this client.
null_port=$(free_port)
start_nginx "$work/null" "$null_port" \
  "client_max_body_size 0; return 200 '{\"code\":200,\"detail\":{\"upload_id\":\"0123456789abcdef0123456789abcdef\"}}';"
floor=0
for _ in $(seq 1 "$rounds"); do
  floor=$(best "$(node "$here/tus/chunk_client.mjs" stashly "http://127.0.0.1:$null_port" "$work/upload.bin")" "$floor")
done

ours_kib=$(awk '/VmHWM/ {print $2}' "/proc/$stashly_pid/status")
tus_kib=$(awk '/VmHWM/ {print $2}' "/proc/$tus_pid/status")
merged=$(find "$work/stashly/data/share" -name bench.bin | head -1)
[ -n "${SHOW_LOG:-}" ] && cat "$work/stashly/requests.log" >&2
cmp -s "$merged" "$work/upload.bin" || { echo "merged file differs from the upload" >&2; exit 1; }

echo "chunked upload 256 MiB in 5 MiB chunks: stashly $(mib "$ours") MiB/s   tus $(mib "$theirs") MiB/s   ratio $(ratio "$ours" "$theirs")"
echo "peak RSS: stashly $((ours_kib / 1024)) MiB   tus $((tus_kib / 1024)) MiB"
echo "the client alone (a server that drops the bodies): $(mib "$floor") MiB/s, $(ratio "$floor" "$theirs") x tus"
record "256 MiB in 5 MiB chunks, MiB/s" "$(mib "$ours")" "tus server (@tus/server, file store)" \
  "$(mib "$theirs")" ">=2.0" \
  "peak RSS $((ours_kib / 1024)) MiB (tus $((tus_kib / 1024)) MiB); the client alone $(mib "$floor") MiB/s"
