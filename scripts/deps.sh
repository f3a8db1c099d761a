#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 when it is missing.
# Quiet when everything is there already. One package a line, with what
# needs it; add new ones the same way.
set -euo pipefail
packages=(
    cmake ninja-build g++           # the build
    clang libclang-rt-14-dev        # the sanitizer builds and the fuzz targets (libFuzzer)
    clang-tools-14                  # clang-cl, for the Windows configuration check
    llvm-14                         # llvm-lib and llvm-rc, which that check's clang-cl build calls
    libgtest-dev libgmock-dev       # the test suites
    libbenchmark-dev                # bench/
    binutils                        # ld and ar
    xz-utils                        # unpacks the engine build and godot-cpp in ../shared/engine
    python3                         # godot-cpp generates its bindings and the class reference with it
    libsystemd-dev pkg-config       # sd-bus, for the BlueZ backend, and how CMake finds it
    dbus python3-dbus python3-gi    # the private bus and the scripted bluetoothd of the BlueZ tests
    libdbus-1-dev                   # the libdbus-1 peer row of make bench-bluez
    git                             # CMake fetches godot-cpp with it (the shipped libraries, the Windows build check)
    qemu-system-x86 debootstrap     # the real-stack machine (tests/bluez/vm/): qemu, and debootstrap to make it
    e2fsprogs                       # mkfs.ext4 -d, its image from a folder
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
