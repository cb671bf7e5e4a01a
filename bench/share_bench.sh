#!/usr/bin/env bash
# Side-by-side figures for sharing, each in one run:
#   1. download of a 1 GiB stored file through /share/download against nginx (sendfile);
#   2. upload of a 256 MiB file through /share/file/ (curl -F) against nginx storing it with PUT,
#      and the server's peak resident memory;
#   3. text shares created per second (distinct client addresses through the trusted loopback
#      proxy) against a bare SQLite loop inserting the same rows, one transaction each;
#   4. retrievals per second of count-limited text shares (POST /share/select/) against a bare
#      SQLite loop doing the same select and conditional update, one transaction each.
# 3. and 4. run 64 connections and report the 99th percentile of the answers' latency.
# Usage: bench/share_bench.sh <build dir> [seconds for 3. and 4.]
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-10}
work=$(mktemp -d /tmp/stashly-bench-XXXXXX)
source "$(dirname "$0")/lib.sh"
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
# Best of five downloads of each URL, alternating between the two so that a slow spell of this
# shared machine costs both alike; bytes/s of each, on one line.
best_speeds() {
  local best_a=0 best_b=0
  for _ in 1 2 3 4 5; do
    best_a=$(best "$(curl -s -o /dev/null -w '%{speed_download}' "$1")" "$best_a")
    best_b=$(best "$(curl -s -o /dev/null -w '%{speed_download}' "$2")" "$best_b")
  done
  echo "$best_a $best_b"
}

head -c $((1 << 30)) /dev/urandom >"$work/big.bin"
head -c $((256 << 20)) /dev/urandom >"$work/upload.bin"

# 2. Uploads first, on a fresh server, so that its peak memory is the upload's.
port=$(free_port)
start_stashly "$build/stashly" "$work/up" "$port" '{"uploadSize":4294967296}'
best_upload=0
for _ in 1 2 3; do
  t=$(curl -s -o /dev/null -w '%{time_total}' -F "file=@$work/upload.bin" -H "X-Real-IP: 10.9.$((RANDOM % 256)).$((RANDOM % 256))" \
        "http://127.0.0.1:$port/share/file/")
  best_upload=$(awk -v t="$t" -v b="$best_upload" 'BEGIN { s = 268435456 / t; print (s > b) ? s : b }')
done
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$stashly_pid/status")

nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "dav_methods PUT; client_max_body_size 0; create_full_put_path on;"
best_put=0
for i in 1 2 3; do
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$work/upload.bin" "http://127.0.0.1:$nginx_port/put/$i.bin")
  best_put=$(awk -v t="$t" -v b="$best_put" 'BEGIN { s = 268435456 / t; print (s > b) ? s : b }')
done

# 1. Downloads of the same 1 GiB file.
code=$(curl -s -F "file=@$work/big.bin" -H "X-Real-IP: 10.8.0.1" "http://127.0.0.1:$port/share/file/" |
       python3 -c 'import json,sys; print(json.load(sys.stdin)["detail"]["code"])')
link=$(curl -s -d "{\"code\":\"$code\"}" -H "X-Real-IP: 10.8.0.2" "http://127.0.0.1:$port/share/select/" |
       python3 -c 'import json,sys; print(json.load(sys.stdin)["detail"]["text"])')
stored=$(find "$work/up/data/share" -name big.bin)
ln "$stored" "$work/nginx/root/big.bin"
read -r ours_down nginx_down < <(best_speeds "http://127.0.0.1:$port$link" \
                                              "http://127.0.0.1:$nginx_port/big.bin")

# 3. Text shares per second (text_share_rate in lib.sh says which shares).
kill "$stashly_pid"; wait "$stashly_pid" 2>/dev/null || true
port=$(free_port)
start_stashly "$build/stashly" "$work/text" "$port"
read -r ours_text text_p99 < <(text_share_rate "$port" "$seconds")
non_200=$(grep -E '\| [0-9]{3} \|' "$work/text/requests.log" | grep -vc '| 200 |' || true)
baseline=$("$build/sqlite_insert_baseline" "$work/baseline.db" "$seconds")

# 4. Retrievals of count-limited shares (retrieval_rate in lib.sh).
logged=$(wc -l <"$work/text/requests.log")
read -r ours_select select_p99 < <(retrieval_rate "$port" "$seconds")
select_non_200=$(tail -n +"$((logged + 1))" "$work/text/requests.log" | grep -E '\| [0-9]{3} \|' | grep -vc '| 200 |' || true)
select_baseline=$("$build/sqlite_insert_baseline" "$work/baseline-select.db" "$seconds" retrieve)

echo "download 1 GiB:   stashly $(mib "$ours_down") MiB/s   nginx $(mib "$nginx_down") MiB/s   ratio $(ratio "$ours_down" "$nginx_down")"
echo "upload 256 MiB:   stashly $(mib "$best_upload") MiB/s   nginx PUT $(mib "$best_put") MiB/s   ratio $(ratio "$best_upload" "$best_put")   stashly peak RSS $((peak_kib / 1024)) MiB"
echo "text shares:      stashly ${ours_text%.*}/s (p99 $text_p99 ms, answers other than 200: $non_200)   bare SQLite loop $baseline/s   ratio $(ratio "$ours_text" "$baseline")"
echo "retrievals:       stashly ${ours_select%.*}/s (p99 $select_p99 ms, answers other than 200: $select_non_200)   bare SQLite loop $select_baseline/s   ratio $(ratio "$ours_select" "$select_baseline")"
record "text shares per second" "$ours_text" "bare SQLite loop, one transaction per row" "$baseline" ">=1.0" \
  "p99 $text_p99 ms at 64 connections"
record "retrievals per second (count-limited)" "$ours_select" "bare SQLite loop, select + update" \
  "$select_baseline" ">=0.8" "p99 $select_p99 ms at 64 connections"
record "1 GiB download, MiB/s" "$(mib "$ours_down")" "nginx sendfile" "$(mib "$nginx_down")" ">=0.95"
record "256 MiB multipart upload, MiB/s" "$(mib "$best_upload")" "nginx storing it with PUT" \
  "$(mib "$best_put")" ">=0.6" "peak RSS $((peak_kib / 1024)) MiB"
