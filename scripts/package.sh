#!/usr/bin/env bash
# Packs the addon for the Asset Library: a zip with addons/vora_ble/ at its
# root, holding the .gdextension file, the libraries it names that bin/
# holds, the class reference, the examples, the addon's README and icon, and
# the license. A library that would not load where the .gdextension file
# says it does (another system or architecture, a debug build where a
# release one belongs, a test build, one made for a newer engine than
# compatibility_minimum) is refused by name, and no zip is made.
#
#   scripts/package.sh [<source folder> [<zip>]]
#
# The source folder is the repository's root (the default): the addon is
# read from its project/addons/vora_ble, the license from its LICENSE. The zip
# defaults to build/vora_ble.zip under it. Only cmake (and coreutils) are needed.
set -euo pipefail

if ! command -v cmake >/dev/null; then
    echo "package: needs cmake, which writes the zip (apt-get install cmake, or make deps)" >&2
    exit 1
fi
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
zip=${2:-$root/build/vora_ble.zip}
addon="$root/project/addons/vora_ble"

. "$(dirname "${BASH_SOURCE[0]}")/library_checks.sh"
gdextension="$addon/vora_ble.gdextension"
minimum=$(gdextension_minimum "$gdextension")

# Exactly the libraries the .gdextension file names, each checked against its
# line there: a library that would not load where the file says it does is
# refused. One it names but that is missing would fail in the exports of
# that system and build type.
libraries=()
refused=0
named=$(gdextension_libraries "$gdextension")
present=0
while read -r _ path; do
    if [ -f "$addon/$path" ]; then present=$((present + 1)); fi
done <<<"$named"
if [ "$present" -eq 0 ]; then
    echo "package: no Windows or Linux library in $addon/bin; build them first (docs/building-windows.md, docs/building-linux.md)" >&2
    exit 1
fi
while read -r entry path; do
    if [ ! -f "$addon/$path" ]; then
        echo "package: note: $path is not there; exports that need it will fail" >&2
        continue
    fi
    problem=$(library_problem "$addon/$path" "$entry" "$minimum")
    if [ -n "$problem" ]; then
        echo "package: refused $path: it $problem" >&2
        refused=$((refused + 1))
        continue
    fi
    libraries+=("$addon/$path")
done <<<"$named"
if [ "$refused" -gt 0 ]; then
    echo "package: no zip made, $refused refused (docs/release.md)" >&2
    exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
into="$stage/addons/vora_ble"
mkdir -p "$into/bin"
cp "$addon/vora_ble.gdextension" "$addon/README.md" "$addon/icon.svg" "$addon/icon.png" "$root/LICENSE" "$into/"
cp -R "$addon/doc_classes" "$addon/examples" "$into/"
cp "${libraries[@]}" "$into/bin/"

mkdir -p "$(dirname "$zip")"
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip addons)
echo "package: $zip"
