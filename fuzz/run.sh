#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, each from its committed
# seed corpus (copied, so runs never rewrite the repository's files).
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
shopt -s nullglob
for bin in "$build"/fuzz/*_fuzz; do
    name=$(basename "$bin" _fuzz)
    work=$(mktemp -d)
    [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/"
    log=$(mktemp)
    if "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" >"$log" 2>&1; then
        execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
        echo "fuzz $name: ok, ${execs:-?} executions in ${seconds}s"
    else
        echo "fuzz $name: FAILED"
        tail -n 60 "$log"
        status=1
    fi
    rm -rf "$work" "$log"
done
exit $status
