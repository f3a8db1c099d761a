#!/usr/bin/env bash
# Builds the shipped Linux libraries: the BlueZ backend against the real
# godot-cpp, template_debug and template_release, each in its own build
# folder, into project/addons/vora_ble/bin/.
#
#   scripts/linux_libraries.sh <engine folder> <build folder> <jobs>
#
# godot-cpp and the engine's API dump come from the engine folder
# (../shared/engine), unpacked into <build folder>/engine-tools by
# scripts/engine_tools.sh, with the engine build where the folder holds one.
set -euo pipefail
from=$(cd "$1" && pwd)
build=$2
jobs=$3
root=$(cd "$(dirname "$0")/.." && pwd)
tools="$build/engine-tools"
bash "$root/scripts/engine_tools.sh" "$from" "$tools" >/dev/null
tools=$(cd "$tools" && pwd)

for target in template_debug template_release; do
    cmake -S "$root" -B "$build/linux-$target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORA_PLATFORM=bluez -DVORA_ENGINE=godot-cpp -DGODOTCPP_TARGET=$target \
        -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP="$tools/godot-cpp" \
        -DGODOTCPP_CUSTOM_API_FILE="$tools/extension_api.json" >/dev/null
    cmake --build "$build/linux-$target" -j "$jobs" --target vora_ble
    echo "linux-libraries: $root/project/addons/vora_ble/bin/libvora_ble.linux.$target.x86_64.so"
done
