# Shared by the benchmark scripts: ports, starting stashly and nginx, cleaning up.
# The caller sets `work` (a scratch directory) and sources this file.

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# start_stashly <binary> <dir> <port> [settings JSON merged into the stored settings]
# Sets stashly_pid.
start_stashly() {
  local binary=$1 dir=$2 port=$3 settings=${4:-}
  mkdir -p "$dir"
  if [ -n "$settings" ]; then
    (cd "$dir" && STASHLY_PORT=$port STASHLY_ADMIN_PASSWORD=bench exec "$binary" >requests.log 2>program.log) &
    local first=$!
    wait_port "$port"
    kill "$first"; wait "$first" 2>/dev/null || true
    sqlite3 "$dir/data/parcelhaven.db" \
      "UPDATE keyvalue SET value = json_patch(value, '$settings') WHERE key = 'settings'"
  fi
  (cd "$dir" && STASHLY_PORT=$port STASHLY_ADMIN_PASSWORD=bench exec "$binary" >requests.log 2>program.log) &
  stashly_pid=$!
  pids+=($stashly_pid)
  wait_port "$port"
}

# start_nginx <dir> <port> <extra server directives>; serves <dir>/root.
start_nginx() {
  local dir=$1 port=$2 extra=${3:-}
  mkdir -p "$dir/root"
  cat >"$dir/nginx.conf" <<CONF
user $(id -un);
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/root;
    location / { default_type text/plain; $extra }
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" &
  pids+=($!)
  wait_port "$port"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# record <workload> <stashly> <reference> <reference's figure> <target: ">=1.1" or "<=1.0"> [note]
# Appends one row to $STASHLY_BENCH_RESULTS (tab-separated), when bench/run.sh set it.
record() {
  [ -n "${STASHLY_BENCH_RESULTS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$STASHLY_BENCH_RESULTS"
}
