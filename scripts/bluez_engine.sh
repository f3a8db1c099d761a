#!/usr/bin/env bash
# The heart-rate example in the real engine with the BlueZ build of the
# extension, against the scripted bluetoothd of the BlueZ tests.
#
#   scripts/bluez_engine.sh <engine folder> <build folder> <jobs>
#
# Builds the Linux libraries (scripts/linux_libraries.sh) and the driver,
# copies tests/bluez/engine/project with the addon into the build folder and
# runs the engine on it (tests/bluez/engine/heart_rate_run.cpp).
set -euo pipefail
engine_dir=$1
build=$2
jobs=$3
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/linux_libraries.sh" "$engine_dir" "$build" "$jobs"
godot="$build/engine-tools/godot"
if [ ! -x "$godot" ]; then
    echo "bluez-engine: no engine build in $engine_dir" >&2
    exit 1
fi
cmake -S "$root" -B "$build/bluez-plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORA_PLATFORM=bluez -DVORA_DEMO=OFF -DVORA_BENCH=OFF >/dev/null
cmake --build "$build/bluez-plain" -j "$jobs" --target bluez_engine_run
project="$build/bluez-engine/project"
rm -rf "$project"
mkdir -p "$(dirname "$project")"
cp -R "$root/tests/bluez/engine/project" "$project"
mkdir -p "$project/addons"
cp -R "$root/project/addons/vora_ble" "$project/addons/"
rm -f "$project/addons/vora_ble/bin/"*.dll
"$build/bluez-plain/tests/bluez/engine/bluez_engine_run" "$godot" "$project"
