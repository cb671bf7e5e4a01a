#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time over a copy of its committed corpus;
# fails on the first target that crashes, leaks or trips a sanitizer.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (TARGET such as "multipart"; default: all)
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
shift 2
root=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/fuzz/*_fuzz; do
    name=$(basename "$binary")
    targets+=("${name%_fuzz}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its log goes to fuzz-work/<name>.log, its summary (or the log's tail) to
# fuzz-work/<name>.out, and fuzz-work/<name>.failed marks a failure.
run_target() {
  local name=$1
  local binary="$build/fuzz/${name}_fuzz"
  # The committed corpus is only read: the run works on a scratch copy.
  local scratch="$build/fuzz-work/$name"
  local artifacts="$build/fuzz-artifacts"
  local out="$build/fuzz-work/$name.out"
  rm -rf "$scratch" "$build/fuzz-work/$name.failed"
  mkdir -p "$scratch" "$artifacts"
  cp -r "$root/corpus/$name/." "$scratch/"
  echo "== $name: ${seconds}s over $(ls "$scratch" | wc -l) corpus inputs" >"$out"
  if "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$scratch" >"$build/fuzz-work/$name.log" 2>&1; then
    grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|Done)" \
      "$build/fuzz-work/$name.log" >>"$out" || true
  else
    tail -n 60 "$build/fuzz-work/$name.log" >>"$out"
    touch "$build/fuzz-work/$name.failed"
  fi
}

# As many targets at once as there are processors; each one is single-threaded.
mkdir -p "$build/fuzz-work"
parallel=$(nproc)
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${targets[@]}"; do
  cat "$build/fuzz-work/$name.out"
  [ -e "$build/fuzz-work/$name.failed" ] && failed+=("$name")
done

echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/fuzz-artifacts)"
  exit 1
fi
