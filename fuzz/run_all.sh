#!/usr/bin/env bash
# Runs every fuzz harness for SECONDS each, several at a time, each from its
# seed corpus (copied, so the repository's corpus stays as committed).
# usage: run_all.sh BUILD_FUZZ_DIR SECONDS
set -uo pipefail
dir=$1
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
parallel=$(( $(nproc) / 2 ))
[ "$parallel" -ge 1 ] || parallel=1

harnesses=()
for bin in "$dir"/*_fuzz; do [ -x "$bin" ] && harnesses+=("$bin"); done
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "no fuzz harnesses built in $dir"
  exit 1
fi

run_one() {
  local bin=$1 name
  name=$(basename "$bin" _fuzz)
  mkdir -p "$work/$name"
  [ -d "$src/corpus/$name" ] && cp -r "$src/corpus/$name/." "$work/$name/"
  HOSTUTIL_DEBUG_LOG=off "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^#[0-9]+.*(DONE|exec/s)' "$work/$name.log" | tail -n1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ok  $stats"
  else
    echo "fuzz $name: FAILED (status $rc)"
    tail -n 40 "$work/$name.log"
    for a in "$work/$name"-*; do [ -f "$a" ] && { echo "artifact: $a"; xxd "$a" | head -n 20; }; done
  fi
  return $rc
}

failed=0
pids=()
for bin in "${harnesses[@]}"; do
  run_one "$bin" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
passed=$(( ${#harnesses[@]} ))
if [ $failed -ne 0 ]; then
  echo "fuzz: some harnesses failed"
  exit 1
fi
echo "fuzz: ${passed} harnesses ran ${seconds}s each with no crash"
