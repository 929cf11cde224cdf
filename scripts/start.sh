#!/usr/bin/env bash
# Installs what is missing, builds the recorder, creates a simulated board with
# its default settings (./board, kept between runs) and starts the recorder on
# it with its log on the terminal, until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
build=${DVR_RUN_BUILD:-build-run}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$(nproc)" d7206 dvr-board
root=${DVR_ROOT:-$top/board}
export DVR_BUILD_DIR=$top/$build
[ -d "$root/sim" ] || tools/board init "$root"
# Where the screen is, how to press a key, where the other controls are.
tools/board hints "$root"
exec "$build/d7206" --root "$root"
