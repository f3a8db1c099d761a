#!/usr/bin/env bash
# Makes the real-stack machine from Debian packages: a minimal Debian 12
# (debootstrap from the mirror this machine's apt uses) with the packages
# listed in ./packages and ./init as PID 1, as an ext4 image beside the
# kernel and initrd it boots with.
#
#   tests/bluez/vm/image.sh <folder>
#
# Leaves root.img, vmlinuz and initrd.img in the folder, and reuses them
# while the package list, init and this script are unchanged (their digest
# is in the folder's key file). Needs root (debootstrap chroots).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_dir=$(cd "$here/../../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
mirror=$(bash "$root_dir/scripts/debian_mirror.sh")
key=$( (cat "$here/packages" "$here/init" "$here/image.sh"; echo "$mirror") | sha256sum | cut -d' ' -f1)
if [ -f "$out/root.img" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] && [ "$(cat "$out/key" 2>/dev/null)" = "$key" ]; then
    echo "bluez-vm: the machine's image is up to date ($out)"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "bluez-vm: building the machine's image needs root (debootstrap); run the stage as root once" >&2
    exit 1
fi
for tool in debootstrap mkfs.ext4; do
    command -v "$tool" >/dev/null || { echo "bluez-vm: no $tool; run make deps" >&2; exit 1; }
done
started=$(date +%s)
rm -f "$out/key" "$out/root.img"
tree="$out/root"
rm -rf --one-file-system "$tree"
mkdir -p "$tree"
include=$(sed 's/#.*//' "$here/packages" | xargs | tr ' ' ,)
echo "bluez-vm: building the machine's image: debootstrap bookworm from $mirror with $include"
# Debian's own package cache keeps the downloads for the next build.
if ! timeout 1200 debootstrap --variant=minbase --include="$include" --cache-dir=/var/cache/apt/archives \
        bookworm "$tree" "$mirror" > "$out/debootstrap.log" 2>&1; then
    tail -n 20 "$out/debootstrap.log" >&2
    echo "bluez-vm: debootstrap failed (see $out/debootstrap.log)" >&2
    exit 1
fi
install -m 755 "$here/init" "$tree/sbin/vora-init"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$tree/etc/machine-id"
cp "$tree/etc/machine-id" "$tree/var/lib/dbus/machine-id"
echo vora-vm > "$tree/etc/hostname"
# An initrd with only what finds the root: Debian's (every module) takes
# 2.5 s longer to boot under TCG.
printf 'virtio_pci\nvirtio_blk\next4\n' > "$tree/etc/initramfs-tools/modules"
echo MODULES=list > "$tree/etc/initramfs-tools/conf.d/vora-vm"
version=$(basename "$tree"/boot/vmlinuz-*)
chroot "$tree" mkinitramfs -o /boot/vora-initrd.img "${version#vmlinuz-}" > "$out/mkinitramfs.log" 2>&1 ||
    { cat "$out/mkinitramfs.log" >&2; echo "bluez-vm: mkinitramfs failed" >&2; exit 1; }
cp "$tree/boot/$version" "$out/vmlinuz"
cp "$tree/boot/vora-initrd.img" "$out/initrd.img"
rm -rf "$tree"/boot/* "$tree"/usr/share/doc/* "$tree"/usr/share/man/* "$tree"/usr/share/locale/* "$tree"/var/cache/apt/archives/*.deb
size=$(( $(du -sm "$tree" | cut -f1) + 400 ))
mkfs.ext4 -q -F -L vora-root -d "$tree" "$out/root.img" "${size}M"
rm -rf --one-file-system "$tree"
echo "$key" > "$out/key"
echo "bluez-vm: the machine's image is built in $(( $(date +%s) - started )) s ($out)"
