#!/usr/bin/env bash
# The real-stack stage: the BlueZ build of the extension in the real engine
# inside a virtual machine with Debian's kernel and bluetoothd, two virtual
# LE controllers and a peripheral served by bluetoothd itself
# (tests/bluez/vm/, docs/real-stack.md).
#
#   scripts/bluez_vm.sh <engine folder> <build folder> <jobs>
#
# Builds the library against that engine (scripts/linux_libraries.sh),
# the machine's image (tests/bluez/vm/image.sh, cached), lays out what the
# machine reads, decides between KVM and TCG by trying, and runs the
# scenarios as tests, nproc/3 machines at a time, with the replay of the
# heart-rate example's recording on this host in the simulator
# (tests/bluez/vm/replay.sh) once its scenario has run. Where the machine cannot
# be started it says so in one line and passes, except under CI=true.
set -euo pipefail
engine_dir=$1
mkdir -p "$2"
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/engine_library.sh"
stage="$build/bluez-vm"

# What the machine needs from this host; outside CI, without it the stage
# is left out with one line.
missing=""
if ! command -v qemu-system-x86_64 >/dev/null; then
    missing="no qemu-system-x86_64"
elif [ ! -f "$engine_dir/godot.linuxbsd.editor.x86_64.xz" ]; then
    missing="no engine build in $engine_dir"
elif [ "$(id -u)" -ne 0 ] && [ ! -f "$stage/image/key" ]; then
    missing="no image yet, and making one needs root"
fi
if [ -n "$missing" ]; then
    if [ "${CI:-}" != true ]; then
        echo "bluez-vm left out ($missing); run it with: make deps && make test-bluez-vm (as root the first time, which makes the image)"
        exit 0
    fi
    echo "bluez-vm: $missing" >&2
    exit 1
fi

engine_library bluez-vm "$engine_dir" "$build" "$3" /dev/null

started=$(date +%s)
bash "$root/tests/bluez/vm/image.sh" "$stage/image"
echo "bluez-vm: image ready after $(( $(date +%s) - started )) s"

# What the machine reads, read-only: the engine, the project with the
# addon and the library, and the guest's programs.
share="$stage/share"
rm -rf "$share"
mkdir -p "$share"
ln "$godot" "$share/godot" 2>/dev/null || cp "$godot" "$share/godot"
cp -R "$root/tests/bluez/vm/guest" "$share/guest"
cp -R "$root/tests/bluez/vm/project" "$share/project"
mkdir -p "$share/project/addons"
cp -R "$root/project/addons/vora_ble" "$share/project/addons/"
install_library "$share/project/addons/vora_ble"

# KVM where a guest reaches PID 1 with it within 10 s (a second or two where
# it works); TCG otherwise.
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    probe="$stage/probe"
    rm -rf "$probe" && mkdir -p "$probe"
    timeout 10 qemu-system-x86_64 -accel kvm -cpu host -smp 2 -m 512 -nographic -no-reboot -nic none \
        -kernel "$stage/image/vmlinuz" -initrd "$stage/image/initrd.img" \
        -append "root=/dev/vda ro console=ttyS0 init=/sbin/vora-init panic=-1 quiet vora.probe" \
        -drive file="$stage/image/root.img",format=raw,if=virtio,snapshot=on \
        -serial file:"$probe/console.log" -monitor none -display none >/dev/null 2>&1 || true
    grep -q "vora-init: up" "$probe/console.log" 2>/dev/null && accel=kvm
fi
echo "$accel" > "$stage/accel"
echo "bluez-vm: the machines run on $accel"

# A machine is two vCPU threads under TCG, and the scenarios' timing is the
# real stack's: a third of the cores each leaves room for qemu's own threads.
vms=$(( $(nproc) / 3 ))
[ "$vms" -ge 1 ] || vms=1
cmake -S "$root/tests/bluez/vm" -B "$stage/tests" -DVORA_VM_STAGE="$stage" >/dev/null
ctest --test-dir "$stage/tests" -j "$vms" --output-on-failure
