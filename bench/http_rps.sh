#!/usr/bin/env bash
# Requests per second of a cheap route of stashly against nginx serving the same bytes as a static
# file, both with request logging on, measured by wrk in the same run.
# Usage: bench/http_rps.sh path/to/stashly [seconds]
set -euo pipefail
binary=$(realpath "$1")
seconds=${2:-10}
connections=64
work=$(mktemp -d /tmp/stashly-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The cheap route: until a handler is registered, the router's own 404 answer.
path=${STASHLY_BENCH_PATH:-/bench-missing}
stashly_port=$(free_port)
mkdir -p "$work/stashly"
(cd "$work/stashly" && STASHLY_PORT=$stashly_port exec "$binary" >requests.log 2>program.log) &
pids+=($!)
wait_port "$stashly_port"
curl -s -o "$work/body" "http://127.0.0.1:$stashly_port$path"
bytes=$(stat -c %s "$work/body")

nginx_port=$(free_port)
mkdir -p "$work/nginx/root"
cp "$work/body" "$work/nginx/root/file"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    location / { default_type text/plain; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nginx_port"

rps() {
  wrk -t2 -c$connections -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
# Warm both up, then measure.
wrk -t2 -c$connections -d2s "http://127.0.0.1:$stashly_port$path" >/dev/null
wrk -t2 -c$connections -d2s "http://127.0.0.1:$nginx_port/file" >/dev/null
ours=$(rps "http://127.0.0.1:$stashly_port$path")
theirs=$(rps "http://127.0.0.1:$nginx_port/file")
echo "body of $bytes bytes, $connections connections, ${seconds}s each"
printf 'stashly %-20s %12.0f req/s\n' "$path" "$ours"
printf 'nginx   %-20s %12.0f req/s\n' "/file (static)" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio stashly/nginx: %.2f\n", a / b }'
