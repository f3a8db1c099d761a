#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, each from its committed
# seed corpus (copied, so runs never rewrite the repository's files), and
# prints each target's executions, their rate and the time they took.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
#   FUZZ_RUNS=N fuzz/run.sh BUILD_DIR    N inputs per target, however long
#   FUZZ_TARGETS="advert ids" ...        only these targets
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
runs=${FUZZ_RUNS:-}
here=$(cd "$(dirname "$0")" && pwd)
status=0
shopt -s nullglob
bins=("$build"/fuzz/*_fuzz)
if [ -n "${FUZZ_TARGETS:-}" ]; then
    bins=()
    for wanted in $FUZZ_TARGETS; do
        if [ ! -x "$build/fuzz/${wanted}_fuzz" ]; then
            echo "fuzz: no target $wanted in $build/fuzz" >&2
            exit 2
        fi
        bins+=("$build/fuzz/${wanted}_fuzz")
    done
fi
for bin in "${bins[@]}"; do
    name=$(basename "$bin" _fuzz)
    work=$(mktemp -d)
    [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/"
    log=$(mktemp)
    limit=(-max_total_time="$seconds")
    [ -n "$runs" ] && limit=(-runs="$runs")
    started=$(date +%s.%N)
    # Crash files land in the work folder, not wherever this was started.
    if "$bin" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$work/" "$work" >"$log" 2>&1; then
        took=$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')
        execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
        rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
        printf 'fuzz %s: ok, %s executions in %.0f s (%s/s)\n' "$name" "${execs:-?}" "$took" "${rate:-?}"
    else
        echo "fuzz $name: FAILED"
        tail -n 60 "$log"
        for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
            echo "fuzz $name: input $(basename "$crash"): $(base64 -w0 "$crash")"
        done
        status=1
    fi
    rm -rf "$work" "$log"
done
exit $status
