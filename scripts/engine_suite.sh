#!/usr/bin/env bash
# Builds the simulated flavour of the extension against the real godot-cpp
# and runs the engine suite in the real engine.
#
#   scripts/engine_suite.sh [--when-present] <build folder> <sanitizer: "" or address> <jobs>
#
# The engine is VORA_GODOT when set, else the build in ENGINE_DIR
# (../shared/engine by default), which also holds godot-cpp and the API
# dump; all three are unpacked into <build folder>/../engine-tools, where
# godot-cpp is built once (scripts/godot_cpp.sh) for every build against
# that engine.
# Without an engine the suite fails, except with --when-present outside CI
# when VORA_GODOT is not set, where it says in one line that it was left out.
set -euo pipefail
cd "$(dirname "$0")/.."

optional=false
if [ "${1:-}" = --when-present ]; then
    optional=true
    shift
fi
build=$1 sanitize=$2 jobs=$3
engine_dir=${ENGINE_DIR:-../shared/engine}

# An engine named on purpose that is not there is a mistake, never a skip.
if [ -n "${VORA_GODOT:-}" ] && [ ! -x "$VORA_GODOT" ]; then
    echo "engine suite: VORA_GODOT=$VORA_GODOT is not an executable" >&2
    exit 1
fi
missing=""
if [ ! -f "$engine_dir/godot-cpp.tar.xz" ] || [ ! -f "$engine_dir/extension_api.json.xz" ]; then
    missing="no godot-cpp.tar.xz and extension_api.json.xz in $engine_dir"
elif [ -z "${VORA_GODOT:-}" ] && [ ! -f "$engine_dir/godot.linuxbsd.editor.x86_64.xz" ]; then
    missing="no engine: VORA_GODOT is not set and $engine_dir holds none"
fi
if [ -n "$missing" ]; then
    if $optional && [ "${CI:-}" != true ]; then
        echo "engine suite left out ($missing); run it with: make test-engine VORA_GODOT=<godot binary> [ENGINE_DIR=<folder with godot-cpp.tar.xz>]"
        exit 0
    fi
    echo "engine suite: $missing" >&2
    exit 1
fi

tools=$(dirname "$build")/engine-tools
unpacked=$(bash scripts/engine_tools.sh "$engine_dir" "$tools")
godot=${VORA_GODOT:-$unpacked}
godot=$(cd "$(dirname "$godot")" && pwd)/$(basename "$godot")

# godot-cpp is built once for every build against this engine.
godot_cpp=$(bash scripts/godot_cpp.sh "$tools" "$jobs")
type=RelWithDebInfo
[ "$sanitize" = address ] && type=Debug
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type -DVORA_ENGINE=godot-cpp -DVORA_PLATFORM=sim \
    -DVORA_SANITIZE="$sanitize" -DVORA_GODOT_CPP_BUILD="$godot_cpp" -DVORA_GODOT="$godot" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
