#!/usr/bin/env bash
# How fast a new client is answered while thousands of idle connections from other addresses are
# open. Usage: bench/idle_connections.sh <stashly binary> [idle connections, default 5000]
set -euo pipefail
binary=$(realpath "$1")
idle=${2:-5000}
work=$(mktemp -d)
source "$(dirname "$0")/lib.sh"
ulimit -n "$(ulimit -Hn)"
port=$(free_port)
# No trusted proxy, so that the idle connections count per address like strangers'.
export STASHLY_TRUSTED_PROXIES=192.0.2.1
start_stashly "$binary" "$work/stashly" "$port"
python3 - "$port" "$idle" <<'PY'
import socket, statistics, sys, time
port, idle = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(idle):
    s = socket.socket()
    s.bind((f"127.0.2.{1 + i % 100}", 0))  # 100 addresses, well under the per-address cap each
    s.connect(("127.0.0.1", port))
    held.append(s)
time.sleep(0.5)
times = []
for _ in range(50):
    started = time.perf_counter()
    s = socket.socket()
    s.bind(("127.0.3.1", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := s.recv(4096):
        answer += chunk
    s.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:40]
    times.append((time.perf_counter() - started) * 1000)
print(f"{idle} idle connections: new request answered in median {statistics.median(times):.2f} ms, "
      f"max {max(times):.2f} ms over {len(times)} requests")
PY
