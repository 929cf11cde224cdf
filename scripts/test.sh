#!/usr/bin/env bash
# Installs what is missing, builds the recorder with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, which also builds the libFuzzer targets)
# and runs every test and every fuzz target briefly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
build=${DVR_TEST_BUILD:-build-test}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DDVR_SANITIZE=ON -DDVR_FUZZ=ON >/dev/null
ninja -C "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" "$@"
