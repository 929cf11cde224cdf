#!/bin/bash
# The long run of the recordings' cut tests: every case of KeepRecordings
# (MP4: a kill, a pulled card, a write-protect over no split, size and duration
# splits, a power cut of the card, a write error) and of KeepTsRecordings (MPEG-TS: a kill, a pulled card, a power cut)
# for many seeds, each drawing other moments. Not part of the test
# command: it takes about five minutes per seed on an idle host.
#
#   bash scripts/keep_sweep.sh [FIRST_SEED [COUNT]]
#
# Uses the sanitizer build of scripts/test.sh (build-test), building the
# program and the test binary when needed. Each seed's output goes to
# build-test/keep-sweep/SEED.log; the seeds that failed are listed at the end.
set -u
cd "$(dirname "$0")/.."
first=${1:-1}
count=${2:-20}
build=build-test
if [ ! -d "$build" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDVR_SANITIZE=ON -DDVR_FUZZ=ON || exit 1
fi
ninja -C "$build" -j3 d7206 test_recsystem || exit 1
mkdir -p "$build/keep-sweep"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export DVR_BUILD_DIR="$PWD/$build"
failed=()
for ((seed = first; seed < first + count; seed++)); do
  log="$build/keep-sweep/$seed.log"
  if DVR_KEEP_SEED=$seed "$build/tests/test_recsystem" --gtest_filter='*KeepRecordings*:*KeepTsRecordings*' >"$log" 2>&1; then
    echo "seed $seed: ok"
  else
    echo "seed $seed: FAILED (see $log)"
    failed+=("$seed")
  fi
done
[ ${#failed[@]} -eq 0 ] && { echo "all seeds passed"; exit 0; }
echo "failed seeds: ${failed[*]}"
exit 1
