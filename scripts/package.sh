#!/usr/bin/env bash
# Packs the addon for the Asset Library: a zip with addons/vora_ble/ at its
# root, holding the .gdextension file, the Windows and Linux libraries found
# in bin/ (the Linux ones of the BlueZ build, never the tests' library),
# the class reference, the examples, the addon's README and icon, and the
# license.
#
#   scripts/package.sh [<source folder> [<zip>]]
#
# The source folder is the repository's root (the default): the addon is
# read from its project/addons/vora_ble, the license from its LICENSE. The zip
# defaults to build/vora_ble.zip under it. Only cmake is needed.
set -euo pipefail

if ! command -v cmake >/dev/null; then
    echo "package: needs cmake, which writes the zip (apt-get install cmake, or make deps)" >&2
    exit 1
fi
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
zip=${2:-$root/build/vora_ble.zip}
addon="$root/project/addons/vora_ble"

shopt -s nullglob
libraries=("$addon"/bin/*.dll "$addon"/bin/libvora_ble.linux.template_*.x86_64.so)
if [ ${#libraries[@]} -eq 0 ]; then
    echo "package: no Windows or Linux library in $addon/bin; build them first (README, Building on Windows, Building on Linux)" >&2
    exit 1
fi
# A system and build type the .gdextension file names but whose library is
# missing would fail in the exports of that type.
for named in $(sed -n 's/^[a-z]*\.[a-z]*\.x86_64 *= *"\(.*\)"/\1/p' "$addon/vora_ble.gdextension"); do
    [ -f "$addon/$named" ] || echo "package: note: $named is not there; exports that need it will fail" >&2
done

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
