# Sourced by package.sh and check_package.sh: whether a library would load
# where a .gdextension file says it does.
#
#   library_problem <file> <entry> <compatibility_minimum> [simulated-too]
#
# <entry> is the key of the file's line under [libraries], such as
# linux.release.x86_64. "simulated-too" lets the simulated flavour of the
# tests pass for a Linux library. Prints nothing when the library fits, otherwise why
# not, in one line. Reads the file's header (ELF or PE) and the line our
# build puts inside every library (cmake/build_marker.cpp).

# The unsigned little-endian number of <count> bytes at <offset>, -1 past the end.
_number_at() {
    local file=$1 offset=$2 count=$3 value=0 i byte
    for ((i = count - 1; i >= 0; i--)); do
        byte=$(od -An -v -tu1 -j $((offset + i)) -N 1 "$file" | tr -d ' ')
        [ -n "$byte" ] || { echo -1; return; }
        value=$((value * 256 + byte))
    done
    echo "$value"
}

# What the header says the file is: "linux x86_64", "windows x86_64", or a
# description of something else.
library_kind() {
    local file=$1 magic
    magic=$(od -An -v -tx1 -N 4 "$file" | tr -d ' \n')
    if [ "$magic" = 7f454c46 ]; then
        local class type machine
        class=$(_number_at "$file" 4 1)
        [ "$class" = 2 ] || { echo "a 32-bit ELF file"; return; }
        type=$(_number_at "$file" 16 2)
        machine=$(_number_at "$file" 18 2)
        case "$machine" in
            62) machine=x86_64 ;; 3) machine=x86 ;; 183) machine=arm64 ;; 40) machine=arm ;; *) machine="machine $machine" ;;
        esac
        [ "$type" = 3 ] || { echo "an ELF file for $machine that is not a shared library"; return; }
        echo "linux $machine"
    elif [ "${magic:0:4}" = 4d5a ]; then
        local header machine characteristics
        header=$(_number_at "$file" 60 4)
        if [ "$(od -An -v -tx1 -j "$header" -N 4 "$file" 2>/dev/null | tr -d ' \n')" != 50450000 ]; then
            echo "an MZ file without a PE header"
            return
        fi
        machine=$(_number_at "$file" $((header + 4)) 2)
        characteristics=$(_number_at "$file" $((header + 22)) 2)
        case "$machine" in
            34404) machine=x86_64 ;; 332) machine=x86 ;; 43620) machine=arm64 ;; *) machine="machine $machine" ;;
        esac
        ((characteristics & 0x2000)) || { echo "a Windows program for $machine, not a DLL"; return; }
        echo "windows $machine"
    else
        echo "neither an ELF nor a PE library"
    fi
}

# "<major>.<minor> <target> <platform>" from the line inside the library, or nothing.
library_marker() {
    LC_ALL=C grep -a -o -m 1 'vora_ble build: api [0-9]*\.[0-9]* target [a-z_]* platform [a-z]*' "$1" | head -n 1 |
        sed 's/^vora_ble build: api \([^ ]*\) target \([^ ]*\) platform \([^ ]*\)$/\1 \2 \3/'
}

# 0 when version <a> is newer than <b> (major.minor, further parts ignored).
_newer() {
    local a_major=${1%%.*} b_major=${2%%.*} a_rest=${1#*.} b_rest=${2#*.}
    local a_minor=${a_rest%%.*} b_minor=${b_rest%%.*}
    [ "$a_major" -gt "$b_major" ] || { [ "$a_major" -eq "$b_major" ] && [ "$a_minor" -gt "$b_minor" ]; }
}

library_problem() {
    local file=$1 entry=$2 minimum=$3
    local os=${entry%%.*} rest=${entry#*.}
    local build=${rest%%.*} arch=${rest#*.}
    local kind
    kind=$(library_kind "$file")
    if [ "$kind" != "$os $arch" ]; then
        echo "is $kind, but $entry needs a $os library for $arch"
        return
    fi
    local marker api target platform
    marker=$(library_marker "$file")
    if [ -z "$marker" ]; then
        echo "says nothing of what it was built for (no 'vora_ble build:' line inside): build it with this repository"
        return
    fi
    read -r api target platform <<<"$marker"
    local wanted_platform=winrt
    [ "$os" = linux ] && wanted_platform=bluez
    if [ "$platform" = sim ] && { [ "${4:-}" != simulated-too ] || [ "$os" != linux ]; }; then
        echo "is the simulated flavour for tests, which talks to no Bluetooth at all"
    elif [ "$platform" != "$wanted_platform" ] && [ "$platform" != sim ]; then
        echo "is built for the Bluetooth platform $platform, but $os needs $wanted_platform"
    elif [ "$target" != "template_$build" ]; then
        echo "is a $target build, but $entry needs template_$build"
    elif _newer "$api" "$minimum"; then
        echo "is built against the engine API $api and loads only in Godot $api or later, but compatibility_minimum says $minimum"
    fi
}

# The lines "<entry> <path>" of the .gdextension file's [libraries].
gdextension_libraries() {
    sed -n '/^\[libraries\]/,/^\[/s/^\([a-z0-9_]*\.[a-z0-9_]*\.[a-z0-9_]*\) *= *"\(.*\)"/\1 \2/p' "$1"
}
gdextension_minimum() {
    sed -n 's/^compatibility_minimum *= *"\(.*\)"/\1/p' "$1"
}
