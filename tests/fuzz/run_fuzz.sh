#!/usr/bin/env bash
# Runs one libFuzzer target as a test: every committed seed, then a fixed
# number of mutations from a fixed random seed, so a run finds the same
# inputs whatever the host's speed or load. New inputs go to a scratch folder
# so the committed seeds stay as they are; a crash leaves its input in
# WORK/artifacts. DVR_FUZZ_RUNS and DVR_FUZZ_SEED override the run's numbers
# (scripts/fuzz.sh is the longer search with fresh seeds).
set -euo pipefail
target=$1 seeds=$2 work=$3 runs=${4:-10000}
runs=${DVR_FUZZ_RUNS:-$runs}
seed=${DVR_FUZZ_SEED:-1}
rm -rf "$work"; mkdir -p "$work/corpus" "$work/artifacts"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
# Nothing may depend on the clock or on chance beyond the seed: no rereading
# of the corpus folder (once a second), no guidance from the values compared
# (pointers among them) and no address randomisation (for this process only),
# under which a run reaching an address comparison would part ways.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
exec "${norandom[@]}" "$target" -runs="$runs" -seed="$seed" -reload=0 -use_cmp=0 -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 corpus
