#!/usr/bin/env bash
# The example project in the real engine on the shipped Linux build (the
# BlueZ backend) with no bluetoothd on any bus: its "no sensor" switch runs
# it, unchanged, against a virtual strap.
#
#   scripts/virtual_engine.sh <engine folder> <build folder> <jobs>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/engine_library.sh"
engine_library virtual-engine "$1" "$2" "$3"
run="$build/virtual-engine"
rm -rf "$run"
mkdir -p "$run"
cp -R "$root/project" "$run/project"
install_library "$run/project/addons/vora_ble"
# The first run imports the project; the second is the one judged.
"$godot" --headless --path "$run/project" --import >"$run/import.log" 2>&1 || true
# Each check prints "check NAME: ok" or "check NAME: FAILED" (what .ci/run
# counts); a failed one shows its log, and the stage fails once both ran.
failed=0
run_check() {
    local name=$1
    shift
    if "$@"; then
        echo "check $name: ok"
    else
        echo "check $name: FAILED"
        failed=$((failed + 1))
    fi
}
fail() {
    echo "virtual-engine: $1" >&2
    cat "$log" >&2
    return 1
}
expect() { grep -qE "$1" "$log" || fail "no line matching '$1'"; }
# The engine headless on the project, with no system bus, into $log:
#   engine_run <seconds> <what ran, for the failure> <engine arguments>...
engine_run() {
    local limit=$1 what=$2 status=0
    shift 2
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent timeout "$limit" "$godot" --headless --path "$run/project" "$@" \
        >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$what ended with status $status"
}
no_errors() { ! grep -qE "ERROR|leaked" "$log" || fail "the engine reported errors"; }

# The example project, unchanged, with its "no sensor" switch.
example() {
    log="$run/run.log"
    engine_run 120 "the engine" -- --no-sensor || return 1
    expect "No sensor: a virtual strap A1:B2:C3:D4:E5:F6 stands in" &&
        expect "A1:B2:C3:D4:E5:F6  Virtual HR +-58 dBm  connectable=true" &&
        expect "^Connecting to Virtual HR \(A1:B2:C3:D4:E5:F6\)" &&
        expect "^A1:B2:C3:D4:E5:F6 connected" &&
        expect "characteristic 00002a37-0000-1000-8000-00805f9b34fb \[\"notify\"\]" &&
        expect "^Sensor worn on the chest" || return 1
    local beats
    beats=$(grep -c "^Heart rate: 72 bpm" "$log" || true)
    [ "$beats" -ge 5 ] || { fail "$beats heart rate lines, not 5 or more"; return 1; }
    expect "^A1:B2:C3:D4:E5:F6 disconnected: local" && no_errors || return 1
    echo "virtual-engine: the example ran against the virtual strap ($beats readings)"
}

# The simulator's faults, objects freed mid-stream, a deactivation
# mid-session and the quit, from a script of its own.
session() {
    cp "$root/tests/virtual/engine/virtual_session.gd" "$run/project/"
    log="$run/session.log"
    engine_run 120 "the session script" --script res://virtual_session.gd && expect "^virtual session: ok" && no_errors ||
        return 1
    echo "virtual-engine: faults, freeing, deactivation and quit are clean"
}

# The README's lines for testing a game without a device, as written.
readme_snippet() {
    log="$run/readme.log"
    awk '/^## Testing without a device/ { section = 1; next }
         section && /^```gdscript/ { inside = 1; next }
         inside && /^```/ { exit }
         inside { print }' "$root/README.md" >"$run/project/readme_snippet.gd"
    [ -s "$run/project/readme_snippet.gd" ] || { echo "virtual-engine: no snippet in the README" >&2; return 1; }
    cp "$root/tests/virtual/engine/readme_snippet_check.gd" "$run/project/"
    engine_run 60 "the README's snippet" --script res://readme_snippet_check.gd && expect "^readme snippet: ok" &&
        no_errors
}

run_check example example
run_check session session
run_check readme-snippet readme_snippet
[ "$failed" -eq 0 ]
