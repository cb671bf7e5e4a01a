#!/usr/bin/env bash
# Text shares and retrievals per second on each database the service can use, in one run:
#   1. one node on its SQLite file;
#   2. one node on PostgreSQL 15 (a server of this script's own, on loopback, with its default
#      durability: every commit flushed, as SQLite's WAL with synchronous NORMAL survives a
#      process crash);
#   3. two nodes on that PostgreSQL database and one shared folder, behind nginx (round-robin).
# All on this machine's two cores, shared with the load generator, PostgreSQL and nginx.
# Usage: bench/nodes_bench.sh <build dir> [seconds per figure]
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-10}
work=$(mktemp -d /tmp/stashly-nodes-XXXXXX)
source "$(dirname "$0")/lib.sh"
pg_bin=/usr/lib/postgresql/15/bin

# PostgreSQL refuses to run as root: then it runs as the tests' account.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u stashly-test --)
  chown stashly-test "$work"
fi
chmod 755 "$work"
pg_port=$(free_port)
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -U stashly --auth=trust -E UTF8 --locale=C >/dev/null
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w \
  -o "-p $pg_port -k $work -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null
stop_pg() { "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true; }
trap 'stop_pg; cleanup' EXIT

# measure <name> <port>: prints and records the two figures through <port>.
declare -A rate
measure() {
  local text text_p99 select select_p99
  read -r text text_p99 < <(text_share_rate "$2" "$seconds")
  read -r select select_p99 < <(retrieval_rate "$2" "$seconds")
  rate[$1.text]=${text%.*}
  rate[$1.select]=${select%.*}
  local refused
  refused=$(cat "$work"/*/requests*.log | grep -E '\| [0-9]{3} \|' | grep -vc '| 200 |' || true)
  echo "$1: text shares ${text%.*}/s (p99 $text_p99 ms), retrievals ${select%.*}/s" \
    "(p99 $select_p99 ms); answers other than 200 so far: $refused"
}

# 1. SQLite.
port=$(free_port)
start_stashly "$build/stashly" "$work/sqlite" "$port"
measure sqlite "$port"
kill "$stashly_pid"; wait "$stashly_pid" 2>/dev/null || true

# 2. One node on PostgreSQL.
"${as_pg[@]}" "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U stashly one
export STASHLY_DATABASE_URL="postgresql://stashly@127.0.0.1:$pg_port/one"
port=$(free_port)
start_stashly "$build/stashly" "$work/one" "$port"
measure postgres1 "$port"
kill "$stashly_pid"; wait "$stashly_pid" 2>/dev/null || true

# 3. Two nodes on PostgreSQL, one folder, nginx in front.
"${as_pg[@]}" "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U stashly two
export STASHLY_DATABASE_URL="postgresql://stashly@127.0.0.1:$pg_port/two"
port_a=$(free_port)
start_stashly "$build/stashly" "$work/two" "$port_a"
port_b=$(free_port)
(cd "$work/two" && STASHLY_PORT=$port_b exec "$build/stashly" >requests-b.log 2>program-b.log) &
pids+=($!)
wait_port "$port_b"
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "proxy_pass http://nodes;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header X-Real-IP \$http_x_real_ip;" \
  "upstream nodes { server 127.0.0.1:$port_a; server 127.0.0.1:$port_b; keepalive 64; }"
measure postgres2 "$nginx_port"

for what in text select; do
  label=$([ "$what" = text ] && echo "text shares per second" || echo "retrievals per second")
  record "$label, one node on PostgreSQL" "${rate[postgres1.$what]}" "one node on SQLite" \
    "${rate[sqlite.$what]}" "-"
  record "$label, two nodes on PostgreSQL behind nginx" "${rate[postgres2.$what]}" \
    "one node on SQLite" "${rate[sqlite.$what]}" "-" "the 2 cores shared with PostgreSQL and nginx"
done
