#!/usr/bin/env bash
# The thread-sanitizer build of the tests (run before an issue that touches threads is closed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${DVR_TSAN_BUILD:-build-tsan}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDVR_TSAN=ON >/dev/null
ninja -C "$build" -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Two slots per core: a test takes one, a whole-program test two (tests/test_resources.cmake).
ctest --test-dir "$build" --no-tests=error --output-on-failure -j $((2 * $(nproc))) -LE fuzz "$@"
