#!/usr/bin/env bash
# Replays on this host, in the simulator, what a real-stack run recorded:
# the engine and the project of the stage's share (the BlueZ build of the
# library, whose simulator needs no bluetoothd), one scenario that loads the
# recording and compares what the script sees with what the recorded run saw.
#
#   tests/bluez/vm/replay.sh <stage folder> <run name> <scenario> <recorded run>
#
# The recorded run's folder (<stage folder>/runs/<recorded run>/) holds
# heart_rate.jsonl and heart_rate.signals; the replay's engine.log and its
# own heart_rate.signals land in <stage folder>/runs/<run name>/. Exit
# status 0 when every check of the scenario held and the engine printed no
# error. The engine gets REPLAY_LIMIT s (60).
set -euo pipefail
stage=$(cd "${1:?stage folder}" && pwd)
name=${2:?run name}
scenario=${3:?scenario}
recorded="$stage/runs/${4:?recorded run}"
run="$stage/runs/$name"
limit=${REPLAY_LIMIT:-60}
rm -rf "$run"
mkdir -p "$run"
say() { echo "bluez-vm $name: $*"; }
for file in heart_rate.jsonl heart_rate.signals; do
    if [ ! -s "$recorded/$file" ]; then
        say "FAILED: the recorded run left no $file in $recorded"
        exit 1
    fi
done
# A copy of its own: the engine writes its cache into the project, and the
# share stays as the machines read it.
cp -R "$stage/share/project" "$run/project"
started=$(date +%s)
status=0
timeout -k 5 "$limit" "$stage/share/godot" --headless --path "$run/project" -- "$scenario" \
    "$recorded/heart_rate.jsonl" "$recorded/heart_rate.signals" "$run" > "$run/engine.log" 2>&1 || status=$?
rm -rf "$run/project"
elapsed=$(( $(date +%s) - started ))
summary=$(grep '^SCENARIO ' "$run/engine.log" | tail -n 1 || true)
errors=$(grep -c -E 'ERROR|leaked|still in use' "$run/engine.log" || true)
if [ "$status" -eq 0 ] && [ "${summary% passed}" != "$summary" ] && [ "$errors" -eq 0 ]; then
    say "passed in $elapsed s: $summary"
    exit 0
fi
echo "---- engine.log (last lines; all of it in $run/engine.log)"
tail -n 80 "$run/engine.log"
if [ "$status" -eq 124 ]; then
    say "FAILED after $elapsed s: the engine did not end within $limit s"
elif [ "$errors" -ne 0 ]; then
    say "FAILED after $elapsed s: the engine printed $errors error line(s)"
else
    say "FAILED after $elapsed s: ${summary:-the engine ended with status $status and no summary}"
fi
exit 1
