#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3 libssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  curl python3-jwt
  chromium fonts-liberation unzip
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-tidy-16
  dpkg-dev file systemd adduser
  nginx
  postgresql-15 libpqxx-dev
  libjemalloc-dev
)
# dpkg-dev (dpkg-shlibdeps) and file let CPack work out the package's library dependencies;
# systemd brings systemd-analyze, which checks the service unit. The end-to-end tests run the
# README's nginx recipe in front of the program. The browser tests read the ZIPs that the pages
# make with unzip. The program allocates with jemalloc (libjemalloc-dev).
# Node and npm build the front-ends and run the browser tests. A Node installed from elsewhere is
# used as it is (Debian's npm conflicts with some of them).
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk gnuplot-nox)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # No default cluster: the tests run their own servers.
  $sudo mkdir -p /etc/postgresql-common/createcluster.d
  echo 'create_main_cluster = false' |
    $sudo tee /etc/postgresql-common/createcluster.d/stashly.conf >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# PostgreSQL refuses to run as root: as root, the tests run its programs as this user.
if [ "$(id -u)" -eq 0 ] && ! id stashly-test >/dev/null 2>&1; then
  adduser --system --group --no-create-home --home /nonexistent --quiet stashly-test
fi

# The tus server that the chunked-upload benchmark compares against (Node from the machine).
if [ "${1:-}" = "--bench" ]; then
  "$(dirname "$0")/npm-ci.sh" "$(dirname "$0")/../bench/tus"
fi

# The OpenAPI linter and the YAML reader of the route-table check (docs/package-lock.json).
docs="$(dirname "$0")/../docs"
if [ ! -d "$docs/node_modules" ] || [ "$docs/package-lock.json" -nt "$docs/node_modules/.package-lock.json" ]; then
  "$(dirname "$0")/npm-ci.sh" "$docs"
fi
