#!/usr/bin/env bash
# Optimised build without sanitizers; runs every benchmark in tools/bench/.
# bench_realtime records 60 s of each of three input formats with the whole
# program on two cores (about four minutes); "scripts/bench.sh
# --benchmark_filter=realtime" runs it alone, "--benchmark_filter=BM_" the others.
# Then scripts/bench_compare.py prints the table of our MP4 and TS writers
# against ffmpeg on the same inputs (60 s and 300 s, whole processes, about
# five minutes); "scripts/bench.sh compare" runs that alone.
# "scripts/bench.sh realtime OPTIONS" runs bench_realtime alone with its own
# options ("--cpus=0,1 --seconds=30 --table": the whole table of busy
# neighbours, about 45 minutes).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${DVR_BENCH_BUILD:-build-bench}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDVR_BENCH=ON >/dev/null
ninja -C "$build" -j "$(nproc)"
if [ "${1:-}" = compare ]; then
  exec /usr/bin/python3 scripts/bench_compare.py --build "$build"
fi
if [ "${1:-}" = realtime ]; then
  shift
  exec "$build/tools/bench_realtime" "$@"
fi
for b in "$build"/tools/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ]; then "$b" "$@"; else "$b"; fi
done
if [ $# -eq 0 ]; then
  /usr/bin/python3 scripts/bench_compare.py --build "$build"
fi
