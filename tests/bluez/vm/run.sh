#!/usr/bin/env bash
# Boots the real-stack machine once for one scenario and reports it.
#
#   tests/bluez/vm/run.sh <stage folder> <run name> <scenario> [bluetoothd:<option>|engine:<argument>]...
#
# bluetoothd:-E starts bluetoothd with -E; engine:<argument> goes to the
# scenario after its name.
#
# The stage folder holds image/ (image.sh), share/ (what the machine reads:
# the engine, the project with the library, guest/) and accel (kvm or tcg,
# from scripts/bluez_vm.sh). The run's logs land in <stage folder>/runs/<run name>/:
# console.log, start.log, director.log, bluetoothd.log, btmon.log,
# dbus-monitor.log, peripheral.log and engine.log. Exit status 0 when the
# scenario passed; otherwise one line says why, and the logs' ends follow.
# Every wait has a limit: the boot BOOT_LIMIT s (60), the scenario
# VORA_VM_LIMIT s (150), the machine as a whole both and 30 s more.
set -euo pipefail
stage=$(cd "${1:?stage folder}" && pwd)
name=${2:?run name}
scenario=${3:?scenario}
shift 3
json_list() { [ $# -gt 0 ] && printf '"%s", ' "$@" | sed 's/, $//'; true; }
flags=() args=()
for option in "$@"; do
    case "$option" in
        bluetoothd:*) flags+=("${option#bluetoothd:}") ;;
        engine:*) args+=("${option#engine:}") ;;
        *) echo "run.sh: unknown option '$option'" >&2; exit 2 ;;
    esac
done
boot_limit=${BOOT_LIMIT:-60}
limit=${VORA_VM_LIMIT:-150}
run="$stage/runs/$name"
rm -rf "$run"
mkdir -p "$run"
accel=$(cat "$stage/accel" 2>/dev/null || echo tcg)
printf '{"scenario": "%s", "bluetoothd_flags": [%s], "engine_args": [%s], "limit": %d}\n' "$scenario" \
    "$(json_list ${flags[@]+"${flags[@]}"})" "$(json_list ${args[@]+"${args[@]}"})" "$limit" > "$run/request"

say() { echo "bluez-vm $name: $*"; }
show_logs() {
    local log
    for log in console start director bluetoothd peripheral btmon dbus-monitor engine; do
        [ -s "$run/$log.log" ] || continue
        echo "---- $log.log (last lines; all of it in $run/$log.log)"
        tail -n "$([ "$log" = engine ] && echo 80 || echo 25)" "$run/$log.log"
    done
}

# bash scripts/bluez_vm.sh decides kvm or tcg once per stage by trying.
cpu=(-accel tcg,thread=multi -cpu max)
[ "$accel" = kvm ] && cpu=(-accel kvm -cpu host)
started=$(date +%s)
qemu-system-x86_64 "${cpu[@]}" -smp 2 -m 2048 -nographic -no-reboot -nic none \
    -kernel "$stage/image/vmlinuz" -initrd "$stage/image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/sbin/vora-init panic=-1 quiet vora.limit=$limit" \
    -drive file="$stage/image/root.img",format=raw,if=virtio,snapshot=on \
    -virtfs local,path="$stage/share",mount_tag=vm,security_model=none,readonly=on,id=vm \
    -virtfs local,path="$run",mount_tag=out,security_model=none,id=out \
    -serial file:"$run/console.log" -monitor none -display none \
    > "$run/qemu.log" 2>&1 &
qemu=$!
trap 'kill "$qemu" 2>/dev/null || true' EXIT
outcome=""
while kill -0 "$qemu" 2>/dev/null; do
    elapsed=$(( $(date +%s) - started ))
    if ! grep -q "vora-init: up" "$run/console.log" 2>/dev/null && [ "$elapsed" -ge "$boot_limit" ]; then
        outcome="the machine did not boot within $boot_limit s ($accel; no 'vora-init: up' on its console)"
        break
    fi
    if [ "$elapsed" -ge $(( boot_limit + limit + 30 )) ]; then
        outcome="the machine did not power off within $(( boot_limit + limit + 30 )) s"
        break
    fi
    sleep 0.5
done
kill "$qemu" 2>/dev/null || true
wait "$qemu" 2>/dev/null || true
trap - EXIT
elapsed=$(( $(date +%s) - started ))
if [ -z "$outcome" ]; then
    if [ -f "$run/status" ]; then
        read -r code text < "$run/status"
        if [ "$code" = 0 ]; then
            say "passed in $elapsed s: $text"
            exit 0
        fi
        outcome=$text
    elif grep -q "vora-init: up" "$run/console.log" 2>/dev/null; then
        outcome="the machine powered off without a status"
    else
        outcome="qemu ended before the machine booted: $(head -n 1 "$run/qemu.log")"
    fi
fi
show_logs
say "FAILED after $elapsed s: $outcome"
exit 1
