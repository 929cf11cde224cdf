#!/usr/bin/env bash
# The longer fuzzing: builds the fuzz targets as the test command does and runs
# each one for a while with a fresh random seed, from the committed seeds and
# from what earlier runs of this script found (kept in the build folder).
#
#   bash scripts/fuzz.sh [TARGET...]     (default: every fuzz_* target)
#
# DVR_FUZZ_SECONDS (default 300) is the time per target, DVR_FUZZ_JOBS
# (default half the cores) the targets run at once. A crash leaves its input
# in BUILD/fuzz-long/TARGET/artifacts (emptied when the target runs again)
# and the script ends with status 1 and a list of them: mend the fault, then
# add the input to tests/fuzz/corpus/TARGET/ so the test command runs it from
# then on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${DVR_TEST_BUILD:-build-test}
seconds=${DVR_FUZZ_SECONDS:-300}
jobs=${DVR_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DDVR_SANITIZE=ON -DDVR_FUZZ=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
ninja -C "$build" -j "$(nproc)" "${targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its own corpus folder (libFuzzer adds new inputs to the first
# folder only, so the committed seeds stay as they are) and its own log.
fuzz_one() {
  local name=$1
  local work=$top/$build/fuzz-long/$name
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  (cd "$work" && "$top/$build/tests/$name" -max_total_time="$seconds" -seed=0 -timeout=30 \
     -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
     corpus "$top/tests/fuzz/corpus/$name" >"$work/log" 2>&1) || true
  local seed
  seed=$(grep -m1 -o 'Seed: [0-9]*' "$work/log" | cut -d' ' -f2 || true)
  echo "$name: seed ${seed:-?}, $(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$work/log" \
    | tr -s ' ' | cut -d' ' -f2 || echo '?') runs, corpus $(ls "$work/corpus" | wc -l)"
}

running=0
for name in "${targets[@]}"; do
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

found=0
for name in "${targets[@]}"; do
  for a in "$build/fuzz-long/$name/artifacts"/*; do
    [ -e "$a" ] || continue
    found=1
    echo "CRASH $name: $a (log: $build/fuzz-long/$name/log)"
    echo "  again: $build/tests/$name $a"
  done
done
exit "$found"
