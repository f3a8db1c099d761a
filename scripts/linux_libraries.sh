#!/usr/bin/env bash
# Builds the Linux libraries: the BlueZ backend against the real godot-cpp,
# one build folder per target.
#
#   scripts/linux_libraries.sh <build folder> <jobs> [--against <engine folder>] [--targets "<targets>"]
#
# Without --against these are the libraries to ship: godot-cpp is fetched at
# the pinned commit and generated for the engine API 4.7, as for the Windows
# build, and the libraries land in project/addons/vora_ble/bin/.
#
# With --against (../shared/engine), godot-cpp and the API dump come from that
# folder (unpacked into <build folder>/engine-tools by engine_tools.sh), and
# godot-cpp is built there once per target for every such build
# (scripts/godot_cpp.sh), the engine suite's included. That
# godot-cpp has no API files of its own, so the libraries are made from the
# dump of the engine there and load only in that engine's version or later:
# they are for tests, and land in <build folder>/linux-libraries/, never in
# the addon.
#
# --targets: template_debug, template_release or both (the default).
set -euo pipefail
build=${1:?build folder}
jobs=${2:?jobs}
shift 2
against=""
targets="template_debug template_release"
while [ $# -gt 0 ]; do
    case "$1" in
        --against) against=$(cd "${2:?--against needs a folder}" && pwd); shift 2 ;;
        --targets) targets=${2:?--targets needs a list}; shift 2 ;;
        *) echo "linux-libraries: unknown option '$1'" >&2; exit 2 ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

godot_cpp=()
folder_of() { echo "$build/linux-$1"; }
if [ -n "$against" ]; then
    tools="$build/engine-tools"
    bash "$root/scripts/engine_tools.sh" "$against" "$tools" >/dev/null
    godot_cpp=(-DVORA_LIBRARY_DIR="$build/linux-libraries")
    folder_of() { echo "$build/linux-tests-$1"; }
fi

for target in $targets; do
    case "$target" in
        template_debug|template_release) ;;
        *) echo "linux-libraries: no target '$target'" >&2; exit 2 ;;
    esac
    folder=$(folder_of "$target")
    # Against an engine, godot-cpp is the one build the engine suite shares.
    shared=()
    [ -n "$against" ] && shared=(-DVORA_GODOT_CPP_BUILD="$(bash "$root/scripts/godot_cpp.sh" "$tools" "$jobs" "$target")")
    cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORA_PLATFORM=bluez -DVORA_ENGINE=godot-cpp -DGODOTCPP_TARGET="$target" "${godot_cpp[@]}" "${shared[@]}" >/dev/null
    cmake --build "$folder" -j "$jobs" --target vora_ble
    lib=$(cmake -L -N "$folder" 2>/dev/null | sed -n 's/^VORA_LIBRARY_DIR:PATH=//p')
    echo "linux-libraries: ${lib:-$root/project/addons/vora_ble/bin}/libvora_ble.linux.$target.x86_64.so"
done
