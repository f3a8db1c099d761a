#!/usr/bin/env bash
# Checks a release zip as a Godot user gets it: the addon's files where the
# Asset Library puts them, every library its .gdextension file names there
# and fit to load where that file says (scripts/library_checks.sh), and,
# with an engine, each library this machine can run loaded into that engine,
# which must then know the class VoraBle.
#
#   scripts/check_package.sh <zip> [--engine <godot>] [--simulated-too]
#
# A library for another system, or one made for a newer engine than the one
# given, is checked but not loaded, and the output says so. --simulated-too
# accepts the simulated flavour of the tests (a zip the tests make). Prints
# one line per finding and exits 1 when anything is wrong.
set -euo pipefail
zip=$(cd "$(dirname "${1:?zip}")" && pwd)/$(basename "$1")
shift
engine=""
simulated=""
while [ $# -gt 0 ]; do
    case "$1" in
        --engine) engine=${2:?--engine needs the engine binary}; shift 2 ;;
        --simulated-too) simulated=simulated-too; shift ;;
        *) echo "check-package: unknown option '$1'" >&2; exit 2 ;;
    esac
done
. "$(dirname "${BASH_SOURCE[0]}")/library_checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
addon="$work/addons/vora_ble"
gdextension="$addon/vora_ble.gdextension"
problems=0
problem() {
    echo "check-package: $*" >&2
    problems=$((problems + 1))
}

for file in vora_ble.gdextension README.md LICENSE icon.svg icon.png doc_classes/VoraBle.xml examples/heart_rate.gd; do
    [ -f "$addon/$file" ] || problem "no addons/vora_ble/$file in the zip"
done
[ -f "$gdextension" ] || exit 1
minimum=$(gdextension_minimum "$gdextension")
[ -n "$minimum" ] || problem "vora_ble.gdextension names no compatibility_minimum"

version=""
if [ -n "$engine" ]; then
    version=$("$engine" --headless --version 2>/dev/null | grep -o -m 1 '^[0-9]*\.[0-9]*' || true)
    [ -n "$version" ] || problem "$engine does not say its version"
fi

# A project holding the addon with one library in the place the engine
# loads, and a scene that says whether the class is there.
load_in_engine() {
    local library=$1 project="$work/project"
    rm -rf "$project"
    mkdir -p "$project/addons" "$project/.godot"
    cp -R "$addon" "$project/addons/"
    sed '/^\[libraries\]/,$d' "$gdextension" > "$project/addons/vora_ble/vora_ble.gdextension"
    printf '[libraries]\n\nlinux.debug.x86_64 = "%s"\n' "$library" >> "$project/addons/vora_ble/vora_ble.gdextension"
    echo "res://addons/vora_ble/vora_ble.gdextension" > "$project/.godot/extension_list.cfg"
    printf 'config_version=5\n\n[application]\n\nrun/main_scene="res://loaded.tscn"\n' > "$project/project.godot"
    printf '[gd_scene format=3]\n\n[ext_resource type="Script" path="res://loaded.gd" id="1"]\n\n[node name="Loaded" type="Node"]\nscript = ExtResource("1")\n' > "$project/loaded.tscn"
    printf 'extends Node\n\n\nfunc _ready() -> void:\n\tprint("check-package: VoraBle ", ClassDB.class_exists("VoraBle"))\n\tget_tree().quit()\n' > "$project/loaded.gd"
    local output
    output=$(timeout 120 "$engine" --headless --path "$project" 2>&1 || true)
    grep -q '^check-package: VoraBle true$' <<<"$output"
}

named=0
while read -r entry path; do
    named=$((named + 1))
    if [ ! -f "$addon/$path" ]; then
        problem "$entry: $path is not in the zip"
        continue
    fi
    why=$(library_problem "$addon/$path" "$entry" "$minimum" $simulated)
    if [ -n "$why" ]; then
        problem "$path: it $why"
        continue
    fi
    api=$(library_marker "$addon/$path" | cut -d' ' -f1)
    if [ -z "$engine" ]; then
        echo "check-package: $path fits $entry (api $api), not loaded: no engine given"
    elif [ "$(library_kind "$addon/$path")" != "linux x86_64" ] || [ "$(uname -sm)" != "Linux x86_64" ]; then
        echo "check-package: $path fits $entry (api $api), not loaded: not for this machine"
    elif [ -n "$version" ] && _newer "$minimum" "$version"; then
        echo "check-package: $path fits $entry (api $api), not loaded: Godot $version is older than compatibility_minimum $minimum"
    elif load_in_engine "$path"; then
        echo "check-package: $path loads in Godot $version"
    else
        problem "$path does not load in Godot $version ($engine)"
    fi
done < <(gdextension_libraries "$gdextension")
[ "$named" -gt 0 ] || problem "vora_ble.gdextension names no library"

if [ "$problems" -gt 0 ]; then
    echo "check-package: $zip: $problems problem(s)" >&2
    exit 1
fi
echo "check-package: $zip is fit to release"
