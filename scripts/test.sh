#!/usr/bin/env bash
# Installs what is missing, builds the recorder with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, which also builds the libFuzzer targets)
# and runs every test and every fuzz target for a fixed number of runs.
# Alongside, the same tree is built optimised with GCC (Debian's default
# compiler) and no tests are run from it: both compilers must build it
# without a warning. Nothing waits for the GCC build, so it runs at idle
# priority and takes only the time the clang build and the tests leave: the
# cores the tests wait on. At the end: the build times and the ten slowest
# tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
start=$(date +%s)
bash scripts/setup.sh
build=${DVR_TEST_BUILD:-build-test}
gcc_build=${DVR_GCC_BUILD:-$build-gcc}
jobs=$(nproc)
# The sanitizers' reports need a function's name, file and line, not a
# debugger's whole picture: line tables only, which compile and link faster.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DDVR_SANITIZE=ON -DDVR_FUZZ=ON >/dev/null
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
configured=$(date +%s)

# The GCC build's output goes to its log, shown when it fails; its end time
# to a file beside it. It compiles the test programs first: each is one
# large unit, and what is left when the tests are done (the cores then idle
# but for it) is the libraries' many small files, which share them evenly.
idle=()
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
rm -f "$gcc_build/build-end"
gcc_first=$(ninja -C "$gcc_build" -t targets all | sed -n 's/^\(tests\/CMakeFiles\/[^:]*\/Unity\/[^:]*\.o\): .*/\1/p')
( rc=0
  { [ -z "$gcc_first" ] || "${idle[@]}" ninja -C "$gcc_build" -j "$jobs" $gcc_first; } >"$gcc_build/ninja.log" 2>&1 &&
    "${idle[@]}" ninja -C "$gcc_build" -j "$jobs" >>"$gcc_build/ninja.log" 2>&1 || rc=$?
  date +%s >"$gcc_build/build-end"
  exit $rc ) &
gcc_pid=$!
clang_ok=1
ninja -C "$build" -j "$jobs" || clang_ok=0
clang_end=$(date +%s)

gcc_result() {
  gcc_ok=1
  wait "$gcc_pid" || gcc_ok=0
  if [ "$gcc_ok" = 0 ]; then
    echo "test.sh: the GCC build failed ($gcc_build/ninja.log):" >&2
    grep -E -A3 'error|warning|FAILED' "$gcc_build/ninja.log" | head -60 >&2 || true
  fi
}

if [ "$clang_ok" = 0 ]; then
  gcc_result
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
test_rc=0
# A test takes one slot, a whole-program test or a fuzz target two
# (tests/test_resources.cmake). Most tests wait more than they compute, so
# there are more slots than cores: half again as many, at least two more.
# Every slot is taken from start to end either way: on eight cores sixteen
# slots ran the tests no sooner than twelve, each test taking longer and a
# quarter more CPU time, and the cores twelve leave free go to the GCC build.
slots=$((jobs + (jobs / 2 > 2 ? jobs / 2 : 2)))
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$slots" "$@" | tee "$build/ctest.log" ||
  test_rc=${PIPESTATUS[0]}
tests_end=$(date +%s)
gcc_result
end=$(date +%s)

echo
echo "test.sh: set-up and configuration $((configured - start)) s, clang build $((clang_end - configured)) s," \
  "tests $((tests_end - clang_end)) s; the GCC build ended $(( $(cat "$gcc_build/build-end" 2>/dev/null || echo "$end") - configured )) s" \
  "after the configuration; $((end - start)) s in all"
echo "test.sh: the ten slowest tests (seconds):"
# (awk reads to the end: a reader that stops early would end sort with SIGPIPE.)
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$build/ctest.log" | sort -rn |
  awk 'NR <= 10 { printf "  %8.1f  %s\n", $1, $2 }'
[ "$test_rc" = 0 ] && [ "$gcc_ok" = 1 ]
