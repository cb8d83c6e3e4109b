#!/usr/bin/env bash
# Runs every fuzz harness for SECONDS each, several at a time, each from its
# seed corpus (copied, so the repository's corpus stays as committed).
# Inputs that crash are kept in BUILD_FUZZ_DIR/artifacts/ for reproduction:
#   BUILD_FUZZ_DIR/<name>_fuzz BUILD_FUZZ_DIR/artifacts/<name>-crash-...
# usage: run_all.sh BUILD_FUZZ_DIR SECONDS
set -uo pipefail
dir=$1
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$(cd "$dir" && pwd)/artifacts
mkdir -p "$artifacts"
# CI runs start from a fixed seed, so a run there explores the same inputs
# each time and a new crash shows up in a developer's run first; set
# NVRKIT_FUZZ_SEED to choose one (0 lets libFuzzer pick).
seed=${NVRKIT_FUZZ_SEED:-}
if [ -z "$seed" ] && [ -n "${CI:-}" ]; then seed=1; fi
seed_arg=()
[ -n "$seed" ] && [ "$seed" != 0 ] && seed_arg=(-seed="$seed")
# Half the cores, and two on a machine of two (one at a time would double
# the run there).
parallel=$(( $(nproc) / 2 ))
[ "$parallel" -ge 2 ] || parallel=$(( $(nproc) >= 2 ? 2 : 1 ))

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
  HOSTUTIL_DEBUG_LOG=off "$bin" "${seed_arg[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^#[0-9]+.*(DONE|exec/s)' "$work/$name.log" | tail -n1)
  local runs execs
  runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$stats")
  execs=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$stats")
  if [ $rc -eq 0 ]; then
    printf 'fuzz %-16s ok  %10s executions  %7s exec/s  (%s)\n' "$name" "${runs:-?}" "${execs:-?}" "$stats"
  else
    echo "fuzz $name: FAILED (status $rc)"
    tail -n 40 "$work/$name.log"
    for a in "$artifacts/$name"-*; do [ -f "$a" ] && { echo "artifact: $a"; xxd "$a" | head -n 20; }; done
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
