# Sourced by the stages that run the Linux library in the real engine
# (bluez_engine.sh, virtual_engine.sh, bluez_vm.sh), after they set `root`:
#
#   engine_library <stage> <engine folder> <build folder> <jobs> [linux_libraries.sh output]
#       builds the Linux debug library against that engine's API
#       (scripts/linux_libraries.sh) and sets `build`, `jobs` and `godot`, the
#       engine's editor binary; without one the stage ends saying so.
#   install_library <addon folder>
#       puts that library, and only it, into the addon's bin/.

engine_library() {
    local stage=$1 engine_dir=$2 output=${5:-/dev/stdout}
    mkdir -p "$3"
    build=$(cd "$3" && pwd)
    jobs=$4
    # The debug library is the one the engine loads here; it is built
    # against the API of the engine that runs it.
    bash "$root/scripts/linux_libraries.sh" "$build" "$jobs" --against "$engine_dir" --targets template_debug >"$output"
    godot="$build/engine-tools/godot"
    if [ ! -x "$godot" ]; then
        echo "$stage: no engine build in $engine_dir" >&2
        exit 1
    fi
}

install_library() {
    rm -f "$1/bin/"*.dll "$1/bin/"*.so
    cp "$build/linux-libraries/libvora_ble.linux.template_debug.x86_64.so" "$1/bin/"
}
