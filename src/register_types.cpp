// The extension entry: the engine calls vora_ble_library_init, the library's
// only export, and then initialises it level by level.
#include <chrono>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gdextension_interface.h>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/godot.hpp>

#include "core/backend.h"
#include "virtual/world.h"
#include "vora_ble.h"
#include "vora_ble_simulator.h"

namespace vora {

#ifdef VORA_SIMULATOR
// The simulated flavour registers its simulator class beside VoraBle; the
// class lives with the simulated world, outside the library's sources.
void register_simulator_class();
#endif

namespace {

// Any address inside this library, to find the library by.
const char anchor = 0;

// Takes a reference to this library that is never given back, so that the
// engine's unload leaves its code mapped for the threads and handlers that
// still run it.
void keep_library_loaded() {
#ifdef _WIN32
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&anchor), &self);
#else
    Dl_info info{};
    if (dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

} // namespace

void initialize_vora_ble_module(godot::ModuleInitializationLevel level) {
    if (level != godot::MODULE_INITIALIZATION_LEVEL_SCENE) return;
    GDREGISTER_CLASS(VoraBle);
#ifdef VORA_SIMULATOR
    register_simulator_class();
#else
    GDREGISTER_CLASS(VoraBleSimulator);
#endif
}

// The binding layer unregisters the class itself when the scene level ends.
// What the objects started must be over before the library can go: objects
// scripts still hold are stopped as if dropped, and the teardowns get 3 s in
// all. A Close that hangs or a connect that cannot be cancelled may take
// longer; the library then stays loaded until the process ends.
void uninitialize_vora_ble_module(godot::ModuleInitializationLevel level) {
    if (level != godot::MODULE_INITIALIZATION_LEVEL_SCENE) return;
    // The virtual radio's streams and advertisers end with the library.
    virtual_radio::deactivate();
    if (!stop_all_backends(std::chrono::seconds(3))) keep_library_loaded();
}

} // namespace vora

extern "C" {

GDExtensionBool GDE_EXPORT vora_ble_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                 GDExtensionClassLibraryPtr p_library,
                                                 GDExtensionInitialization *r_initialization) {
    godot::GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
    init_obj.register_initializer(vora::initialize_vora_ble_module);
    init_obj.register_terminator(vora::uninitialize_vora_ble_module);
    init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
    return init_obj.init();
}

}
