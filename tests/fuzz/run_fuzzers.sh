#!/bin/sh
# Runs libFuzzer harnesses of a fuzz build for a while each, then replays
# the inputs of earlier findings (regressions/<harness>/).
#
#   run_fuzzers.sh BUILD_DIR SECONDS [HARNESS...]     default: all three
#
# New corpus entries collect in BUILD_DIR/fuzz-corpus/<harness>, so later
# runs start where earlier ones stopped; a crashing input is saved as
# BUILD_DIR/fuzz-findings/<harness>-crash-...; turn it into a regression
# case by copying it to tests/fuzz/regressions/<harness>/.
set -eu
build=$1
seconds=$2
shift 2
[ $# -gt 0 ] || set -- fuzz_token_check fuzz_hex_entry fuzz_digest
here=$(cd "$(dirname "$0")" && pwd)

for harness in "$@"; do
    corpus="$build/fuzz-corpus/$harness"
    mkdir -p "$corpus" "$build/fuzz-findings"
    echo "== $harness: ${seconds}s"
    "$build/$harness" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$harness-" \
        "$corpus" "$build/fuzz-seeds/$harness"
    regressions="$here/regressions/$harness"
    if [ -d "$regressions" ]; then
        echo "== $harness: replaying $regressions"
        "$build/$harness" "$regressions"/*
    fi
done
