#!/usr/bin/env bash
# Installs the npm packages of the project in DIR exactly as its lockfile says. The registry is
# across the network, where a download now and then breaks off: try again a few times first.
# Usage: scripts/npm-ci.sh DIR
set -euo pipefail
cd "$1"
for attempt in 1 2 3 4; do
  if npm ci --no-audit --no-fund --loglevel=error --fetch-retries=5; then
    exit 0
  fi
  [ "$attempt" -lt 4 ] && { echo "npm ci in $1 failed; trying again" >&2; sleep $((attempt * 5)); }
done
exit 1
