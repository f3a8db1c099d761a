#!/usr/bin/env bash
# Counts the instructions each thread spends on the benchmarks, under
# callgrind: unlike times, the counts repeat from run to run and do not care
# how busy the machine is. Installs valgrind first when it is missing
# (without prompting, so CI=true runs it unattended).
#
#   bench/profile.sh <vora_bench> <benchmark filter> [items]
#       One short pass of one benchmark (one batch of 10,000 items plus the
#       benchmark's setup and teardown); prints the instructions of every
#       thread, in all and per item. The callgrind files stay in the printed
#       folder for callgrind_annotate.
#
#   bench/profile.sh --figures <vora_bench> <output file> ["<benchmark> <items>"]...
#       The figures `make bench` shows (or those of the benchmarks given,
#       each with the items of one batch; the output file is then appended
#       to): each benchmark below run twice, with
#       one and with three batches, and the difference between the two runs
#       divided by the items of the two extra batches. Setup, teardown and
#       warm-up cancel out; what is left is the steady cost of an item. Each
#       line of the output is "<benchmark> <thread role> <instructions per
#       item>", the roles being worker (the backend's worker, or the floor's
#       consumer in its place), platform (the stand-in's pool threads, all
#       together) and driver (the benchmark's own thread), and worker-engine,
#       the part of the worker's spent inside the engine stand-in.
set -euo pipefail
# callgrind comes with valgrind, which make deps does not install.
if ! command -v valgrind >/dev/null 2>&1 || ! command -v callgrind_annotate >/dev/null 2>&1; then
    echo "Installing: valgrind" >&2
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

# The role of one thread, known by the function it was started with: the
# first entries of its call tree by inclusive cost. (A search of the whole
# file would also find a function the thread only created a thread with, or
# destroyed.)
role_of() {
    local top
    top=$(callgrind_annotate --inclusive=yes "$1" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | head -n 8 || true)
    # The Windows backend's worker and its closer both start in
    # Core::start_thread; the closer only works at teardown, which the
    # figures' two runs cancel. The BlueZ backend's starts in its worker
    # frame's start_worker, the Linux floor's and libdbus peer's consumers
    # in BusConsumer::start.
    if grep -q 'Core::start_thread(.*{lambda()#1}> > >::_M_run' <<<"$top" ||
        grep -qF 'WorkerFrame::start_worker()::{lambda()#1}> > >::_M_run' <<<"$top" ||
        grep -q 'FloorQueue<.*::{lambda()#1}> > >::_M_run' <<<"$top" ||
        grep -qF 'BusConsumer::start()::{lambda()#1}> > >::_M_run' <<<"$top"; then
        echo worker
    elif grep -qF 'Pool::start_locked()::{lambda()#1}> > >::_M_run' <<<"$top"; then
        echo platform
    elif grep -qF '(below main)' <<<"$top"; then
        echo driver
    else
        echo other
    fi
}

# Runs one benchmark under callgrind, one callgrind file per thread in $1.
counted_run() {
    local out=$1 binary=$2 filter=$3
    shift 3
    mkdir -p "$out"
    env "$@" valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/callgrind.out" \
        "$binary" --benchmark_filter="^$filter\$" --benchmark_repetitions=1 --benchmark_min_time=0 \
        >"$out/benchmark.log" 2>"$out/valgrind.log" || {
        echo "profile.sh: $filter failed under callgrind (see $out/valgrind.log)" >&2
        return 1
    }
    # A benchmark that gave up (lost items, a failed setup) still exits 0.
    if grep -q 'ERROR OCCURRED' "$out/benchmark.log"; then
        echo "profile.sh: $filter: $(grep -m1 'ERROR OCCURRED' "$out/benchmark.log")" >&2
        return 1
    fi
}

# The instructions a thread spent inside the engine stand-in (the engine's
# side of the extension interface, namespace engine_sim), entered from
# outside it: the inclusive cost of every call from a function outside the
# namespace into one inside. In a game, Godot itself runs that part.
engine_share() {
    awk '
        # Function names are compressed: "(id) name" the first time, "(id)" after.
        function named(text,   id, rest) {
            if (!match(text, /^\([0-9]+\)/)) return text
            id = substr(text, 2, RLENGTH - 2)
            rest = substr(text, RLENGTH + 1)
            sub(/^ /, "", rest)
            if (rest != "") names[id] = rest
            return names[id]
        }
        /^fn=/ { caller = named(substr($0, 4)); next }
        /^cfn=/ { callee = named(substr($0, 5)); next }
        /^calls=/ {
            getline
            if (callee ~ /^engine_sim::/ && caller !~ /^engine_sim::/) total += $2
            next
        }
        END { printf "%.0f\n", total }
    ' "$1"
}

# "<role> <instructions>" for every role of a run, summed over its threads,
# and "worker-engine <instructions>" for the engine stand-in's share of the
# worker's.
totals_by_role() {
    local file total role
    for file in "$1"/callgrind.out-*; do
        total=$(sed -n 's/^summary: //p' "$file")
        [ -n "$total" ] || continue
        role=$(role_of "$file")
        echo "$role $total"
        # The worker's calls into the engine never come back out into the
        # library and in again; other threads' do (the main thread runs
        # deferred calls inside the engine's flush), which would count twice.
        if [ "$role" = worker ]; then echo "worker-engine $(engine_share "$file")"; fi
    done | awk '{ sum[$1] += $2 } END { for (r in sum) print r, sum[r] }'
}

if [ "${1:-}" = "--figures" ]; then
    binary=${2:?usage: profile.sh --figures <vora_bench> <output file>}
    output=${3:?usage: profile.sh --figures <vora_bench> <output file>}
    work=$(mktemp -d)
    # benchmark, items per batch
    shift 3
    benchmarks=("$@")
    [ ${#benchmarks[@]} -gt 0 ] || benchmarks=(
        "floor/notification/queued 10000"
        "floor/advertisement/queued 10000"
        "notification/sink/queued 10000"
        "notification/engine-queue/queued 10000"
        "notification/engine-flush/queued 10000"
        "stand-in/emission/bare 10000"
        "ingestion/queued/devices:10000 10000"
        "stand-in/advertisement/bare-handler 10000"
        "stand-in/notification/bare-handler/throughput 10000"
    )
    if [ $# -gt 0 ] && [ -f "$output" ]; then cp "$output" "$output.partial"; else : >"$output.partial"; fi
    for entry in "${benchmarks[@]}"; do
        read -r name items <<<"$entry"
        dir="$work/${name//[^a-zA-Z0-9]/_}"
        # A benchmark that fails is left out; its rows then say "not counted".
        counted_run "$dir/one" "$binary" "$name(/.*)?" VORA_BENCH_ITERATIONS=1 &&
            counted_run "$dir/three" "$binary" "$name(/.*)?" VORA_BENCH_ITERATIONS=3 || continue
        join <(totals_by_role "$dir/one" | sort) <(totals_by_role "$dir/three" | sort) |
            awk -v name="$name" -v items="$items" '$1 !~ /^other/ { printf "%s %s %.0f\n", name, $1, ($3 - $2) / (2 * items) }' \
                >>"$output.partial"
        echo "counted: $name" >&2
    done
    mv "$output.partial" "$output"
    rm -rf "$work"
    exit 0
fi

binary=${1:?usage: profile.sh <vora_bench> <filter> [items]}
filter=${2:?usage: profile.sh <vora_bench> <filter> [items]}
items=${3:-10000}
out=$(mktemp -d)
counted_run "$out" "$binary" "$filter(/.*)?"

printf '%-10s %15s %12s\n' thread instructions per-item
for file in "$out"/callgrind.out-*; do
    total=$(sed -n 's/^summary: //p' "$file")
    [ -n "$total" ] && [ "$total" -gt 1000000 ] || continue
    printf '%-10s %15s %12s\n' "$(role_of "$file")" "$total" "$((total / items))"
done
echo "callgrind files: $out"
