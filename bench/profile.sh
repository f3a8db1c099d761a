#!/usr/bin/env bash
# Counts the instructions each thread spends on one benchmark, under
# callgrind: unlike times, the counts repeat from run to run and do not care
# how busy the machine is. One short pass (one batch of 10,000 items, plus
# the benchmark's setup) is made.
#
#   bench/profile.sh <vora_bench> <benchmark filter> [items]
#   bench/profile.sh build/plain/bench/vora_bench notification/sink/queued
#
# Prints the instructions of the benchmark's own thread, of the backend's
# worker and of the stand-in's platform threads, in all and per item; the
# callgrind files stay in the printed folder for callgrind_annotate.
set -euo pipefail
# callgrind comes with valgrind, which make deps does not install.
if ! command -v valgrind >/dev/null; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind
fi

binary=${1:?usage: profile.sh <vora_bench> <filter> [items]}
filter=${2:?usage: profile.sh <vora_bench> <filter> [items]}
items=${3:-10000}
out=$(mktemp -d)

valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/callgrind.out" \
    "$binary" --benchmark_filter="$filter" --benchmark_repetitions=1 --benchmark_min_time=0 >/dev/null 2>"$out/valgrind.log"

printf '%-10s %15s %12s\n' thread instructions per-item
for file in "$out"/callgrind.out-*; do
    total=$(sed -n 's/^summary: //p' "$file")
    [ -n "$total" ] && [ "$total" -gt 1000000 ] || continue
    top=$(callgrind_annotate --inclusive=yes "$file" 2>/dev/null)
    # Each thread is known by the function it was started with.
    if grep -q 'Core::post(std::function<void ()>)::{lambda()#1}> > >::_M_run' <<<"$top"; then role=worker
    elif grep -q 'Pool::start_locked()::{lambda()#1}> > >::_M_run' <<<"$top"; then role=platform
    elif grep -q '__libc_start_main' <<<"$top"; then role=benchmark
    else role=other
    fi
    printf '%-10s %15s %12s\n' "$role" "$total" "$((total / items))"
done
echo "callgrind files: $out"
