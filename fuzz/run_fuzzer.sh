#!/usr/bin/env bash
# Fuzzes one target for $FUZZ_SECONDS seconds (default 60): run_fuzzer.sh
# <fuzzer> <seed corpus> <work dir>. New inputs go to <work dir>/corpus (kept
# between runs, never into the committed seeds); a crashing input is written to
# <work dir>/ and the run fails.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
mkdir -p "$work/corpus"
# UndefinedBehaviorSanitizer's runtime stops the process with abort(), which
# libFuzzer catches to keep the crashing input.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:abort_on_error=1}"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
