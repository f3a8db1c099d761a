#!/usr/bin/env bash
# Checks that the README's commands work on a fresh minimal Debian 12: builds
# one with debootstrap (--variant=minbase), puts a fresh clone of this
# repository and ../shared beside it into it, and runs inside with chroot
#   apt-get install make; make demo; CI=true bash .ci/run
# Not part of CI (CI starts from a fresh clone already); run it as root after
# changing what the build needs.
#
#   scripts/fresh-debian.sh [--ref REF] [--keep] [--jobs N]
#
#   --ref REF   the commit to clone (default: HEAD of this checkout; changes
#               not committed are not in the clone)
#   --keep      leave the system in its folder afterwards (it is printed)
#   --jobs N    JOBS for make inside (default: the Makefile's, every core)
#
# The minimal system is made once and kept as a tarball in
# $VORA_FRESH_CACHE (default /var/cache/vora-fresh-debian); delete it to make
# a new one. Ends with the status of the first command that failed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
ref=HEAD
keep=false
jobs=""
while [ $# -gt 0 ]; do
    case "$1" in
        --ref) ref=${2:?--ref needs a commit}; shift 2 ;;
        --keep) keep=true; shift ;;
        --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "fresh-debian: unknown option '$1'" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-debian: needs root (debootstrap, mount, chroot)" >&2
    exit 2
fi
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
shared=$(cd "$repo/.." && pwd)/shared
[ -d "$shared" ] || { echo "fresh-debian: no $shared beside the checkout" >&2; exit 2; }

started=$(date +%s)
elapsed() { echo $(( $(date +%s) - started ))s; }
say() { echo "fresh-debian [$(elapsed)]: $*"; }

# The mirror this machine's apt uses.
mirror=$(bash "$repo/scripts/debian_mirror.sh")

if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq debootstrap >/dev/null
fi

cache=${VORA_FRESH_CACHE:-/var/cache/vora-fresh-debian}
base="$cache/bookworm-minbase.tar"
work=$(mktemp -d /var/tmp/vora-fresh-debian.XXXXXX)
root="$work/root"
mkdir "$root"

mounted=()
inner=""  # the process group of the command running inside, while one runs
cleanup() {
    local status=$? i
    if [ -n "$inner" ]; then
        kill -TERM -- "-$inner" 2>/dev/null || true
        for i in $(seq 50); do
            kill -0 -- "-$inner" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL -- "-$inner" 2>/dev/null || true
        wait "$inner" 2>/dev/null || true
    fi
    for (( i=${#mounted[@]}-1; i>=0; i-- )); do
        umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
    done
    if grep -q " $root/" /proc/mounts; then
        echo "fresh-debian: something is still mounted under $root; left in place" >&2
    elif [ "$keep" = true ]; then
        echo "fresh-debian: the system is kept in $root"
    else
        rm -rf --one-file-system "$work" || echo "fresh-debian: could not remove all of $work" >&2
    fi
    echo "fresh-debian: total time $(elapsed), status $status"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -f "$base" ]; then
    say "unpacking the cached minimal system $base"
    tar -C "$root" -xpf "$base"
else
    say "debootstrap --variant=minbase bookworm from $mirror (once; cached in $base)"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    mkdir -p "$cache"
    tar -C "$root" -cpf "$base.part" . && mv "$base.part" "$base"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

say "a fresh clone of $commit, and ../shared beside it"
mkdir -p "$root/work"
git clone -q --no-hardlinks "$repo" "$root/work/vora-ble"
git -C "$root/work/vora-ble" -c advice.detachedHead=false checkout -q --detach "$commit"
cp -a "$shared" "$root/work/shared"

for fs in proc sys dev dev/pts; do
    mount --bind "/$fs" "$root/$fs"
    mounted+=("$root/$fs")
done

# Runs in a process group of its own, waited for so that a signal to this
# script is handled at once: the trap ends that group, then unmounts.
inside() {
    say "inside: $*"
    setsid chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${jobs:+JOBS=$jobs} \
        bash -c "cd /work/vora-ble && $*" &
    inner=$!
    local status=0
    wait "$inner" || status=$?
    inner=""
    return "$status"
}
inside "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq make >/dev/null"
inside "make demo"
inside "CI=true bash .ci/run"
say "make demo and CI=true bash .ci/run passed on a fresh Debian 12 (minbase)"
