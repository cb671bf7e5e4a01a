#!/usr/bin/env bash
# Requests per second of a cheap route of stashly against nginx serving the same bytes as a static
# file, both with request logging on, measured by wrk in the same run.
# Usage: bench/http_rps.sh path/to/stashly [seconds per round]
set -euo pipefail
binary=$(realpath "$1")
seconds=${2:-5}
connections=64
work=$(mktemp -d /tmp/stashly-bench-XXXXXX)
source "$(dirname "$0")/lib.sh"

# The cheap route: the robots file, a fixed answer from memory.
path=${STASHLY_BENCH_PATH:-/robots.txt}
stashly_port=$(free_port)
start_stashly "$binary" "$work/stashly" "$stashly_port"
curl -s -o "$work/body" "http://127.0.0.1:$stashly_port$path"
bytes=$(stat -c %s "$work/body")

nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port"
cp "$work/body" "$work/nginx/root/file"

rps() { wrk -t2 -c$connections -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk -t2 -c$connections -d2s "http://127.0.0.1:$stashly_port$path" >/dev/null
wrk -t2 -c$connections -d2s "http://127.0.0.1:$nginx_port/file" >/dev/null
# Best of three rounds each, alternating, so that a slow spell of this shared machine costs both
# alike.
ours=0
theirs=0
for _ in 1 2 3; do
  ours=$(best "$(rps "http://127.0.0.1:$stashly_port$path")" "$ours")
  theirs=$(best "$(rps "http://127.0.0.1:$nginx_port/file")" "$theirs")
done
echo "body of $bytes bytes, $connections connections, best of 3 rounds of ${seconds}s each"
printf 'stashly %-20s %12.0f req/s\n' "$path" "$ours"
printf 'nginx   %-20s %12.0f req/s\n' "/file (static)" "$theirs"
echo "ratio stashly/nginx: $(ratio "$ours" "$theirs")"
record "cheap route ($path), requests per second" "$ours" "nginx serving the same bytes" "$theirs" ">=1.1" \
  "$connections keep-alive connections, request log on"
