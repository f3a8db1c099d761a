#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt uses (deb.debian.org when it
# names none), for debootstrap.
set -euo pipefail
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ]; then
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' "$list")
        [ -n "$mirror" ] && break
    done
fi
echo "${mirror:-http://deb.debian.org/debian}"
