#!/usr/bin/env bash
# Checks the Debian package that `make deb` wrote into BUILD/package: its control data and
# dependencies, its files and their modes, the service unit (systemd-analyze verify), the
# environment file, and the program unpacked from it, started the way the unit starts it, in a
# scratch root. Closes with a "N passed, N failed" line; exits 1 on any failure.
# Usage: tests/package/run.sh BUILD
set -uo pipefail

build="$(cd "${1:?usage: $0 BUILD}" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
deb="$build/package/stashly_${version}_amd64.deb"
scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then pass; else fail "$what"; fi
}
finish() {
  echo "package: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

if [ ! -f "$deb" ]; then
  fail "no package $deb"
  finish
fi

# --- Control data: name, version, architecture, maintainer scripts, conffiles.
info="$(dpkg-deb -f "$deb")"
field() { sed -n "s/^$1: //p" <<<"$info"; }
check "package name" test "$(field Package)" = stashly
check "package version $version" test "$(field Version)" = "$version"
check "architecture" test "$(field Architecture)" = amd64
control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)"
for entry in "-rwxr-xr-x postinst" "-rwxr-xr-x prerm" "-rwxr-xr-x postrm" "-rw-r--r-- conffiles"; do
  check "control member $entry" grep -Eq "^${entry% *} .* \./${entry#* }\$" <<<"$control"
done
check "the environment file is a conffile" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/default/stashly
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script" >"$scratch/$script"
  check "$script is valid sh" sh -n "$scratch/$script"
done
# Continued lines joined, so that each command reads as one line.
sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' "$scratch/postinst" >"$scratch/postinst.joined"
check "postinst creates a system user without a login shell" grep -Eq \
  'adduser --system .*--home /var/lib/stashly .*--shell /usr/sbin/nologin' "$scratch/postinst.joined"
check "postinst makes the working folder 0750 for the user" \
  grep -q 'install -d -o stashly -g stashly -m 0750' "$scratch/postinst"
check "postrm keeps the data" bash -c "! grep -Eq 'rm -r|rm -fr|rm -rf|deluser' '$scratch/postrm'"

# --- Dependencies: adduser, and for every library the binary links itself (its NEEDED entries;
# what those load in turn their own packages depend on), the package that owns it (or a name
# that package provides, as libspdlog1.10 provides libspdlog1.10-fmt9).
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
has_dependency() {  # has_dependency NAME...: one of the names is in Depends
  local name
  for name in "$@"; do grep -qxF "$name" <<<"$depends" && return 0; done
  return 1
}
check "depends on adduser" has_dependency adduser
while read -r library; do
  owner="$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)"
  [ -z "$owner" ] && owner="$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)"
  if [ -z "$owner" ]; then
    fail "no Debian package owns $library"
    continue
  fi
  provides="$(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
  # shellcheck disable=SC2086 # one name a word
  check "depends on $owner (for $library)" has_dependency "$owner" $provides
done < <(needed="$(objdump -p "$build/stashly" | awk '$1 == "NEEDED" { print $2 }')"
         ldd "$build/stashly" | awk -v needed="$needed" '
           BEGIN { n = split(needed, names, "\n"); for (i = 1; i <= n; i++) want[names[i]] = 1 }
           $3 ~ /^\// && ($1 in want) { print $3 }')

# --- Files and modes.
listing="$(dpkg-deb -c "$deb")"
expect_file() {  # expect_file MODE PATH
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./${2#/}\$" <<<"$listing"
}
for entry in \
  "-rwxr-xr-x /usr/bin/stashly" \
  "-rw-r--r-- /lib/systemd/system/stashly.service" \
  "-rw-r--r-- /etc/default/stashly" \
  "-rw-r--r-- /usr/share/doc/stashly/copyright" \
  "-rw-r--r-- /usr/share/doc/stashly/README.md" \
  "-rw-r--r-- /usr/share/doc/stashly/CHANGELOG.md"; do
  check "package holds $entry" expect_file $entry
done

root="$scratch/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/stashly.service"
envfile="$root/etc/default/stashly"

check "copyright names the Apache License 2.0" \
  grep -q '^License: Apache-2.0$' "$root/usr/share/doc/stashly/copyright"

# --- The environment file names every setting the program reads, each commented out.
while read -r variable; do
  check "environment file documents $variable" grep -q "^#$variable=" "$envfile"
done < <(grep -rhoE '"STASHLY_[A-Z_]+"' "$src/src" --include='*.cc' --include='*.h' \
           --exclude='*_test.cc' | tr -d '"' | sort -u)
check "environment file sets nothing by default" bash -c "! grep -Eq '^[^#[:space:]]' '$envfile'"
check "environment file says where the initial password is" \
  grep -q '/var/lib/stashly/data/initial-admin-password' "$envfile"

# --- The unit.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
for setting in "User=stashly" "WorkingDirectory=/var/lib/stashly" \
  "EnvironmentFile=-/etc/default/stashly" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "ReadWritePaths=/var/lib/stashly" "PrivateTmp=yes" "ProtectHome=yes" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "CapabilityBoundingSet=" \
  "SystemCallArchitectures=native" "Restart=on-failure" "KillSignal=SIGTERM"; do
  check "unit has $setting" grep -qx "$setting" "$unit"
done
# The stop must wait longer than the program's default grace of 30 s.
stop_timeout="$(unit_value TimeoutStopSec)"
check "TimeoutStopSec ($stop_timeout) above the 30 s grace" test "${stop_timeout%s}" -gt 30
# Two descriptors a connection for the default 16384 connections.
check "LimitNOFILE leaves room for 16384 connections" test "$(unit_value LimitNOFILE)" -ge 33000

# systemd-analyze verify: the unit as installed, except that ExecStart names the unpacked
# binary (it checks that the command exists, and --root wants a whole system beside the unit).
# It returns 0 for unknown keys and values it cannot parse, so any word from it is a failure.
mkdir -p "$scratch/unit"
sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$scratch/unit/stashly.service"
verify="$(systemd-analyze verify "$scratch/unit/stashly.service" 2>&1)"
verify_status=$?
check "systemd-analyze verify accepts the unit: $verify" test "$verify_status" -eq 0 -a -z "$verify"

# --- The program from the package, started as the unit starts it: its working directory and
# environment file mapped into the scratch root, every documented default switched on, and a
# free port instead of 29344.
exec_start="$(unit_value ExecStart)"
workdir="$root$(unit_value WorkingDirectory)"
environment_file="$(unit_value EnvironmentFile)"
environment_file="$root${environment_file#-}"
check "ExecStart is the packaged binary" test -x "$root$exec_start"
mkdir -p -m 0750 "$workdir"
sed -n 's/^#\(STASHLY_[A-Z_]*=.*\)$/\1/p' "$environment_file" |
  sed 's/^STASHLY_PORT=.*/STASHLY_PORT=0/' >"$scratch/environment"
mapfile -t environment <"$scratch/environment"

check "--version prints the package version" \
  test "$(env -i "$root$exec_start" --version)" = "stashly $version"

(cd "$workdir" && exec env -i PATH=/usr/bin:/bin "${environment[@]}" "$root$exec_start") \
  >"$scratch/stdout" 2>"$scratch/stderr" &
server_pid=$!
port=""
for _ in $(seq 1 200); do
  port="$(sed -n 's/.*服务监听地址：0\.0\.0\.0:\([0-9]*\).*/\1/p' "$scratch/stderr" | head -n 1)"
  [ -n "$port" ] || ! kill -0 "$server_pid" 2>/dev/null && break
  sleep 0.05
done
if [ -z "$port" ]; then
  fail "the packaged program did not start: $(cat "$scratch/stderr")"
  finish
fi
answer="$(curl -sS --max-time 10 -X POST "http://127.0.0.1:$port/")"
check "the public settings answer ($answer)" grep -q '^{"code":200,"detail":{.*"message":"ok"}$' <<<"$answer"
check "the page answers" curl -sSf --max-time 10 -o /dev/null "http://127.0.0.1:$port/"
password_file="$workdir/data/initial-admin-password"
check "the initial password is in a 0600 file" test "$(stat -c %a "$password_file" 2>/dev/null)" = 600

# SIGTERM, as systemd stops it: a graceful stop with status 0.
kill -TERM "$server_pid"
status=""
for _ in $(seq 1 200); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid"
    status=$?
    break
  fi
  sleep 0.05
done
server_pid=""
check "SIGTERM stops the program with status 0 (got ${status:-none})" test "$status" = 0

finish
