#!/usr/bin/env bash
# The heart-rate example in the real engine with the BlueZ build of the
# extension, against the scripted bluetoothd of the BlueZ tests.
#
#   scripts/bluez_engine.sh <engine folder> <build folder> <jobs>
#
# Builds the Linux debug library against that engine (scripts/linux_libraries.sh) and the driver,
# copies tests/bluez/engine/project with the addon into the build folder and
# runs the test bluez_engine, which runs the engine on it
# (tests/bluez/engine/heart_rate_run.cpp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/engine_library.sh"
engine_library bluez-engine "$1" "$2" "$3"
project="$build/bluez-engine/project"
rm -rf "$project"
mkdir -p "$(dirname "$project")"
cp -R "$root/tests/bluez/engine/project" "$project"
mkdir -p "$project/addons"
cp -R "$root/project/addons/vora_ble" "$project/addons/"
install_library "$project/addons/vora_ble"
cmake -S "$root" -B "$build/bluez-engine/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORA_PLATFORM=bluez -DVORA_DEMO=OFF -DVORA_BENCH=OFF \
    -DVORA_GODOT="$godot" -DVORA_BLUEZ_ENGINE_PROJECT="$project" >/dev/null
cmake --build "$build/bluez-engine/build" -j "$jobs" --target bluez_engine_run
ctest --test-dir "$build/bluez-engine/build" -R '^bluez_engine$' --output-on-failure
