#!/usr/bin/env bash
# Builds the shipped Linux libraries: the BlueZ backend against the real
# godot-cpp, template_debug and template_release, each in its own build
# folder, into project/addons/vora_ble/bin/.
#
#   scripts/linux_libraries.sh <engine folder> <build folder> <jobs>
#
# godot-cpp and the engine's API dump come from the engine folder
# (../shared/engine), each checked against its SHA256SUMS before it is
# unpacked into <build folder>/engine-tools, and unpacked again only when
# its archive changed; so does the engine build, where the folder holds one.
set -euo pipefail
from=$(cd "$1" && pwd)
build=$2
jobs=$3
root=$(cd "$(dirname "$0")/.." && pwd)
tools="$build/engine-tools"
mkdir -p "$tools"
tools=$(cd "$tools" && pwd)

# unpack <archive> <what it becomes> <command that makes it>
unpack() {
    local archive=$1 made=$2
    shift 2
    local sum
    sum=$(grep " $archive\$" "$from/SHA256SUMS" | cut -d' ' -f1)
    [ -n "$sum" ] || { echo "linux-libraries: $archive is not listed in $from/SHA256SUMS" >&2; exit 1; }
    [ -e "$made" ] && [ "$(cat "$made.sha256" 2>/dev/null)" = "$sum" ] && return
    echo "$sum  $from/$archive" | sha256sum --check --quiet -
    rm -rf "$made" "$made.sha256"
    "$@"
    echo "$sum" > "$made.sha256"
}
unpack godot-cpp.tar.xz "$tools/godot-cpp" \
    sh -c 'mkdir -p "$1" && xz -dc "$2" | tar -x -C "$1"' _ "$tools/godot-cpp" "$from/godot-cpp.tar.xz"
unpack extension_api.json.xz "$tools/extension_api.json" \
    sh -c 'xz -dc "$1" > "$2"' _ "$from/extension_api.json.xz" "$tools/extension_api.json"
# The engine itself, for the engine run of the BlueZ build, where the folder has one.
if [ -f "$from/godot.linuxbsd.editor.x86_64.xz" ]; then
    unpack godot.linuxbsd.editor.x86_64.xz "$tools/godot" \
        sh -c 'xz -dc "$1" > "$2" && chmod +x "$2"' _ "$from/godot.linuxbsd.editor.x86_64.xz" "$tools/godot"
fi

for target in template_debug template_release; do
    cmake -S "$root" -B "$build/linux-$target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORA_PLATFORM=bluez -DVORA_ENGINE=godot-cpp -DGODOTCPP_TARGET=$target \
        -DFETCHCONTENT_SOURCE_DIR_GODOT_CPP="$tools/godot-cpp" \
        -DGODOTCPP_CUSTOM_API_FILE="$tools/extension_api.json" >/dev/null
    cmake --build "$build/linux-$target" -j "$jobs" --target vora_ble
    echo "linux-libraries: $root/project/addons/vora_ble/bin/libvora_ble.linux.$target.x86_64.so"
done
