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

# start_nginx <dir> <port> <extra location directives> [extra http directives]; serves
# <dir>/root.
start_nginx() {
  local dir=$1 port=$2 extra=${3:-} http_extra=${4:-}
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
  $http_extra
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
# The larger of two figures.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

# record <workload> <stashly> <reference> <reference's figure> <target: ">=1.1" or "<=1.0"> [note]
# Appends one row to $STASHLY_BENCH_RESULTS (tab-separated), when bench/run.sh set it.
record() {
  [ -n "${STASHLY_BENCH_RESULTS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$STASHLY_BENCH_RESULTS"
}

# Each wrk thread counts its own requests and sends each from a new client address (through the
# trusted loopback proxy), so that no per-address limit applies; the threads' addresses differ in
# their second byte (10.0.x.x, 10.64.x.x), so no two requests share one.
addresses_lua() {
  cat <<'LUA'
local counter = 0
local threads = 0
function setup(thread) thread:set("id", threads); threads = threads + 1 end
function init(args) counter = id * 4194304 end
function next_address()
  counter = counter + 1
  return counter, string.format("10.%d.%d.%d", math.floor(counter / 65536) % 256,
    math.floor(counter / 256) % 256, counter % 256)
end
LUA
}

# wrk_run <port> <seconds> <lua script>: "<requests per second> <99th percentile in ms>" over 64
# connections, after two seconds of warming up.
wrk_run() {
  wrk -t2 -c64 -d2s -s "$3" "http://127.0.0.1:$1" >/dev/null
  wrk -t2 -c64 -d"$2s" --latency -s "$3" "http://127.0.0.1:$1" |
    awk '/Requests\/sec/ { rps = $2 }
         $1 == "99%" { v = $2; ms = v + 0
                       if (v ~ /us$/) ms /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) ms *= 1000 }
         END { printf "%s %.1f\n", rps, ms }'
}

# text_share_rate <port> <seconds>: text shares created per second through <port>, and the 99th
# percentile. They live for ever, so their codes come from the 60 million five-character texts:
# shares with an expiry draw from the 90000 five-digit codes, which a run of this length fills,
# and the figure would then measure redraws of taken codes.
text_share_rate() {
  {
    addresses_lua
    cat <<'LUA'
function request()
  local _, ip = next_address()
  return wrk.format("POST", "/share/text/",
    {["Content-Type"] = "application/x-www-form-urlencoded", ["X-Real-IP"] = ip},
    "text=hello&expire_value=1&expire_style=forever")
end
LUA
  } >"$work/share-$1.lua"
  wrk_run "$1" "$2" "$work/share-$1.lua"
}

# retrieval_rate <port> <seconds>: retrievals per second (POST /share/select/) of 64
# count-limited shares that each allow more retrievals than the run makes, looked up in turn,
# and the 99th percentile.
retrieval_rate() {
  local codes=() i
  for i in $(seq 1 64); do
    codes+=("$(curl -s -H "X-Real-IP: 10.7.0.$i" \
                 --data "text=retrieve+me&expire_value=1000000000&expire_style=count" \
                 "http://127.0.0.1:$1/share/text/" |
               python3 -c 'import json,sys; print(json.load(sys.stdin)["detail"]["code"])')")
  done
  {
    addresses_lua
    echo "local codes = {\"$(IFS=,; echo "${codes[*]}" | sed 's/,/","/g')\"}"
    cat <<'LUA'
function request()
  local n, ip = next_address()
  return wrk.format("POST", "/share/select/",
    {["Content-Type"] = "application/json", ["X-Real-IP"] = ip},
    '{"code":"' .. codes[n % #codes + 1] .. '"}')
end
LUA
  } >"$work/select-$1.lua"
  wrk_run "$1" "$2" "$work/select-$1.lua"
}
