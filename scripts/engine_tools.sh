#!/usr/bin/env bash
# Unpacks the real engine's tools into a build folder, never into the
# sources: godot-cpp (godot-cpp/), the engine's API dump
# (extension_api.json) and, when the folder holds one, the headless-capable
# engine build (godot). Each file is checked against the folder's SHA256SUMS
# first and unpacked again only when its archive changed.
#
#   scripts/engine_tools.sh <engine folder> <output folder>
#
# Prints the engine binary's path, or nothing when there is none.
set -euo pipefail

from=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)

# unpack <archive> <what it becomes> <command that unpacks it to stdout or into $out>
unpack() {
    local archive=$1 made=$2
    shift 2
    local sum
    sum=$(grep " $archive\$" "$from/SHA256SUMS" | cut -d' ' -f1)
    if [ -z "$sum" ]; then
        echo "engine_tools: $archive is not listed in $from/SHA256SUMS" >&2
        exit 1
    fi
    if [ -e "$made" ] && [ "$(cat "$made.sha256" 2>/dev/null)" = "$sum" ]; then
        return
    fi
    echo "$sum  $from/$archive" | sha256sum --check --quiet - >&2
    rm -rf "$made" "$made.sha256"
    "$@"
    echo "$sum" > "$made.sha256"
}

unpack godot-cpp.tar.xz "$out/godot-cpp" \
    sh -c 'mkdir -p "$1" && xz -dc "$2" | tar -x -C "$1"' _ "$out/godot-cpp" "$from/godot-cpp.tar.xz"
unpack extension_api.json.xz "$out/extension_api.json" \
    sh -c 'xz -dc "$1" > "$2"' _ "$from/extension_api.json.xz" "$out/extension_api.json"
if [ -f "$from/godot.linuxbsd.editor.x86_64.xz" ]; then
    unpack godot.linuxbsd.editor.x86_64.xz "$out/godot" \
        sh -c 'xz -dc "$1" > "$2" && chmod +x "$2"' _ "$from/godot.linuxbsd.editor.x86_64.xz" "$out/godot"
    echo "$out/godot"
fi
