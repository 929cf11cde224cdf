#!/usr/bin/env bash
# Installs what is missing, builds the recorder with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, which also builds the libFuzzer targets)
# and runs every test and every fuzz target for a fixed number of runs.
# Alongside, the same tree is built optimised with GCC (Debian's default
# compiler) and no tests are run from it: both compilers must build it
# without a warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
build=${DVR_TEST_BUILD:-build-test}
gcc_build=${DVR_GCC_BUILD:-$build-gcc}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DDVR_SANITIZE=ON -DDVR_FUZZ=ON >/dev/null
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

# The GCC build's output goes to its log, shown when it fails.
ninja -C "$gcc_build" -j "$jobs" >"$gcc_build/ninja.log" 2>&1 &
gcc_pid=$!
clang_ok=1
ninja -C "$build" -j "$jobs" || clang_ok=0
gcc_ok=1
wait "$gcc_pid" || gcc_ok=0
if [ "$gcc_ok" = 0 ]; then
  echo "test.sh: the GCC build failed ($gcc_build/ninja.log):" >&2
  grep -E -A3 'error|warning|FAILED' "$gcc_build/ninja.log" | head -60 >&2 || true
fi
[ "$clang_ok" = 1 ] && [ "$gcc_ok" = 1 ] || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" "$@"
