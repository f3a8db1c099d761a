#!/usr/bin/env bash
# Builds the Linux libraries: the BlueZ backend against the real godot-cpp,
# one build folder per target.
#
#   scripts/linux_libraries.sh <build folder> <jobs> [--against <engine folder>] [--targets "<targets>"]
#                              [--godot-cpp <folder>] [--api-file <extension_api.json>]
#
# Without --against these are the libraries to ship: godot-cpp is fetched at
# the pinned commit and generated for the engine API 4.7, as for the Windows
# build, and the libraries land in project/addons/vora_ble/bin/.
#
# Offline, --godot-cpp names a godot-cpp checkout to use instead of fetching
# one, and --api-file the API file to generate it from when the checkout has
# none of its own. To ship, that is godot-cpp at the pinned commit with its
# own gdextension/extension_api.json (4.7); a library generated from a newer
# engine's dump loads only in that engine, and make package refuses it.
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
# VORA_GODOT_CPP_REPOSITORY: where godot-cpp is fetched from, if not GitHub.
set -euo pipefail
build=${1:?build folder}
jobs=${2:?jobs}
shift 2
against=""
local_godot_cpp=""
api_file=""
targets="template_debug template_release"
while [ $# -gt 0 ]; do
    case "$1" in
        --against) against=$(cd "${2:?--against needs a folder}" && pwd); shift 2 ;;
        --targets) targets=${2:?--targets needs a list}; shift 2 ;;
        --godot-cpp) local_godot_cpp=$(cd "${2:?--godot-cpp needs a folder}" && pwd); shift 2 ;;
        --api-file) api_file=$(cd "$(dirname "${2:?--api-file needs a file}")" && pwd)/$(basename "$2"); shift 2 ;;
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
elif [ -n "$local_godot_cpp" ]; then
    godot_cpp=(-DFETCHCONTENT_SOURCE_DIR_GODOT_CPP="$local_godot_cpp")
    [ -n "$api_file" ] && godot_cpp+=(-DGODOTCPP_CUSTOM_API_FILE="$api_file")
elif [ -n "$api_file" ]; then
    echo "linux-libraries: --api-file needs --godot-cpp" >&2
    exit 2
else
    # Fetching needs the network; a build folder that fetched once has its copy.
    repository=${VORA_GODOT_CPP_REPOSITORY:-https://github.com/godotengine/godot-cpp.git}
    godot_cpp=(-DVORA_GODOT_CPP_REPOSITORY="$repository")
    for target in $targets; do
        [ -d "$(folder_of "$target")/_deps/godot_cpp-src/.git" ] && continue
        if ! GIT_TERMINAL_PROMPT=0 timeout 60 git ls-remote "$repository" HEAD >/dev/null 2>&1; then
            echo "linux-libraries: can't reach $repository to fetch godot-cpp (no network?); build offline with make linux-libraries GODOT_CPP=<godot-cpp checkout> (docs/building-linux.md, Offline)" >&2
            exit 1
        fi
        break
    done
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
