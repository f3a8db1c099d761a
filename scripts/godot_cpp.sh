#!/usr/bin/env bash
# Builds godot-cpp once for the test builds against one engine, and prints
# the build's folder for -DVORA_GODOT_CPP_BUILD (cmake/godot_cpp_build/).
#
#   scripts/godot_cpp.sh <engine tools folder> <jobs> [<target>]
#
# The tools folder is what scripts/engine_tools.sh unpacked (godot-cpp/ and
# extension_api.json); the build lands beside them in
# godot-cpp-build-<target> (template_debug by default). Builds that run at
# the same time wait for each other; a build that is up to date costs a
# second.
set -euo pipefail
tools=$(cd "${1:?engine tools folder}" && pwd)
jobs=${2:?jobs}
target=${3:-template_debug}
root=$(cd "$(dirname "$0")/.." && pwd)
folder="$tools/godot-cpp-build-$target"
mkdir -p "$folder"
(
    flock 9
    cmake -S "$root/cmake/godot_cpp_build" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORA_GODOT_CPP_SOURCE="$tools/godot-cpp" -DGODOTCPP_CUSTOM_API_FILE="$tools/extension_api.json" \
        -DGODOTCPP_TARGET="$target" >/dev/null
    cmake --build "$folder" -j "$jobs" >&2
) 9>"$folder.lock"
echo "$folder"
