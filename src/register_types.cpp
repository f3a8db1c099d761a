// The extension entry: the engine calls vora_ble_library_init, the library's
// only export, and then initialises it level by level.
#include <gdextension_interface.h>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/godot.hpp>

#include "vora_ble.h"

namespace vora {

void initialize_vora_ble_module(godot::ModuleInitializationLevel level) {
    if (level != godot::MODULE_INITIALIZATION_LEVEL_SCENE) return;
    GDREGISTER_CLASS(VoraBle);
}

// The binding layer unregisters the class itself when the scene level ends.
void uninitialize_vora_ble_module(godot::ModuleInitializationLevel) {}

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
