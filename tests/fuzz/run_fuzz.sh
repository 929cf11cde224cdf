#!/usr/bin/env bash
# Runs one libFuzzer target briefly from its seed corpus; new inputs go to a
# scratch folder so the committed seeds stay as they are.
set -euo pipefail
target=$1 seeds=$2 work=$3
seconds=${DVR_FUZZ_SECONDS:-5}
rm -rf "$work"; mkdir -p "$work/corpus" "$work/artifacts"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
exec "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 corpus
