#!/usr/bin/env bash
# Installs what the build needs on Debian 12 when it is missing. Quiet when
# everything is there already.
set -euo pipefail
packages=(cmake ninja-build g++ clang clang-tools-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev binutils xz-utils python3)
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
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
