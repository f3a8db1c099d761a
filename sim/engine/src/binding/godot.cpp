// Loading: the version check, the interface procedures, the level callbacks.
#include <godot_cpp/godot.hpp>

#include <algorithm>
#include <iterator>
#include <string>

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/version.hpp>

namespace godot {

namespace internal {

GDExtensionInterfaceGetProcAddress gdextension_interface_get_proc_address = nullptr;
GDExtensionClassLibraryPtr library = nullptr;

GDExtensionInterfaceGetGodotVersion2 gdextension_interface_get_godot_version2 = nullptr;
GDExtensionInterfacePrintError gdextension_interface_print_error = nullptr;
GDExtensionInterfaceClassdbRegisterExtensionClass6 gdextension_interface_classdb_register_extension_class6 = nullptr;
GDExtensionInterfaceClassdbConstructObject3 gdextension_interface_classdb_construct_object3 = nullptr;
GDExtensionInterfaceClassdbRegisterExtensionClassMethod gdextension_interface_classdb_register_extension_class_method =
    nullptr;
GDExtensionInterfaceClassdbRegisterExtensionClassIntegerConstant
    gdextension_interface_classdb_register_extension_class_integer_constant = nullptr;
GDExtensionInterfaceClassdbRegisterExtensionClassSignal gdextension_interface_classdb_register_extension_class_signal =
    nullptr;
GDExtensionInterfaceClassdbUnregisterExtensionClass gdextension_interface_classdb_unregister_extension_class = nullptr;
GDExtensionInterfaceClassdbGetMethodBind gdextension_interface_classdb_get_method_bind = nullptr;
GDExtensionInterfaceObjectMethodBindCall gdextension_interface_object_method_bind_call = nullptr;
GDExtensionInterfaceObjectGetInstanceFromId gdextension_interface_object_get_instance_from_id = nullptr;
GDExtensionInterfaceObjectDestroy gdextension_interface_object_destroy = nullptr;
GDExtensionInterfaceObjectGetInstanceId gdextension_interface_object_get_instance_id = nullptr;
GDExtensionInterfaceObjectSetInstance gdextension_interface_object_set_instance = nullptr;
GDExtensionInterfaceObjectGetInstanceBinding gdextension_interface_object_get_instance_binding = nullptr;
GDExtensionInterfaceObjectSetInstanceBinding gdextension_interface_object_set_instance_binding = nullptr;
GDExtensionInterfaceVariantGetPtrBuiltinMethod gdextension_interface_variant_get_ptr_builtin_method = nullptr;

} // namespace internal

GDExtensionBinding::Callback GDExtensionBinding::init_callback = nullptr;
GDExtensionBinding::Callback GDExtensionBinding::terminate_callback = nullptr;
GDExtensionInitializationLevel GDExtensionBinding::minimum_initialization_level = GDEXTENSION_INITIALIZATION_CORE;

namespace {

void report(const std::string &text) {
    if (internal::gdextension_interface_print_error) {
        internal::gdextension_interface_print_error(text.c_str(), "GDExtensionBinding::init", __FILE__, __LINE__,
                                                    false);
    }
}

template <class F>
bool load(GDExtensionInterfaceGetProcAddress get_proc_address, const char *name, F &slot) {
    slot = reinterpret_cast<F>(get_proc_address(name));
    if (!slot) report(std::string("Unable to load GDExtension interface function ") + name + "()");
    return slot != nullptr;
}

bool older_than_api(const GDExtensionGodotVersion2 &engine) {
    const uint32_t have[] = {engine.major, engine.minor, engine.patch};
    const uint32_t built_for[] = {GODOT_VERSION_MAJOR, GODOT_VERSION_MINOR, GODOT_VERSION_PATCH};
    return std::lexicographical_compare(std::begin(have), std::end(have), std::begin(built_for), std::end(built_for));
}

} // namespace

GDExtensionBool GDExtensionBinding::init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                         GDExtensionClassLibraryPtr p_library,
                                         GDExtensionInitialization *r_initialization) {
    internal::gdextension_interface_print_error =
        reinterpret_cast<GDExtensionInterfacePrintError>(p_get_proc_address("print_error"));
    if (!load(p_get_proc_address, "get_godot_version2", internal::gdextension_interface_get_godot_version2)) {
        return false;
    }
    GDExtensionGodotVersion2 version{};
    internal::gdextension_interface_get_godot_version2(&version);
    if (older_than_api(version)) {
        report("Cannot load a GDExtension built for Godot " + std::to_string(GODOT_VERSION_MAJOR) + "." +
               std::to_string(GODOT_VERSION_MINOR) + "." + std::to_string(GODOT_VERSION_PATCH) +
               " using an older version of Godot (" + std::to_string(version.major) + "." +
               std::to_string(version.minor) + "." + std::to_string(version.patch) + ").");
        return false;
    }
    if (!init_callback) {
        report("Initialization function is required.");
        return false;
    }

    // Every missing procedure is reported, not only the first.
    bool all_loaded = true;
    auto need = [&](const char *name, auto &slot) { all_loaded = load(p_get_proc_address, name, slot) && all_loaded; };
    need("classdb_register_extension_class6", internal::gdextension_interface_classdb_register_extension_class6);
    need("classdb_construct_object3", internal::gdextension_interface_classdb_construct_object3);
    need("classdb_register_extension_class_method",
         internal::gdextension_interface_classdb_register_extension_class_method);
    need("classdb_register_extension_class_integer_constant",
         internal::gdextension_interface_classdb_register_extension_class_integer_constant);
    need("classdb_register_extension_class_signal",
         internal::gdextension_interface_classdb_register_extension_class_signal);
    need("classdb_unregister_extension_class", internal::gdextension_interface_classdb_unregister_extension_class);
    need("classdb_get_method_bind", internal::gdextension_interface_classdb_get_method_bind);
    need("object_method_bind_call", internal::gdextension_interface_object_method_bind_call);
    need("object_get_instance_from_id", internal::gdextension_interface_object_get_instance_from_id);
    need("object_destroy", internal::gdextension_interface_object_destroy);
    need("object_get_instance_id", internal::gdextension_interface_object_get_instance_id);
    need("object_set_instance", internal::gdextension_interface_object_set_instance);
    need("object_get_instance_binding", internal::gdextension_interface_object_get_instance_binding);
    need("object_set_instance_binding", internal::gdextension_interface_object_set_instance_binding);
    need("variant_get_ptr_builtin_method", internal::gdextension_interface_variant_get_ptr_builtin_method);
    if (!all_loaded) return false;

    internal::gdextension_interface_get_proc_address = p_get_proc_address;
    internal::library = p_library;
    r_initialization->minimum_initialization_level = minimum_initialization_level;
    r_initialization->userdata = nullptr;
    r_initialization->initialize = &initialize_level;
    r_initialization->deinitialize = &deinitialize_level;
    return true;
}

void GDExtensionBinding::initialize_level(void *, GDExtensionInitializationLevel p_level) {
    ClassDB::initialize(p_level);
    if (init_callback) init_callback(static_cast<ModuleInitializationLevel>(p_level));
}

void GDExtensionBinding::deinitialize_level(void *, GDExtensionInitializationLevel p_level) {
    if (terminate_callback) terminate_callback(static_cast<ModuleInitializationLevel>(p_level));
    ClassDB::deinitialize(p_level);
}

GDExtensionBinding::InitObject::InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                           GDExtensionClassLibraryPtr p_library,
                                           GDExtensionInitialization *r_initialization)
    : get_proc_address(p_get_proc_address), library(p_library), initialization(r_initialization) {}

void GDExtensionBinding::InitObject::register_initializer(Callback p_init) const {
    GDExtensionBinding::init_callback = p_init;
}

void GDExtensionBinding::InitObject::register_terminator(Callback p_terminate) const {
    GDExtensionBinding::terminate_callback = p_terminate;
}

void GDExtensionBinding::InitObject::set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const {
    GDExtensionBinding::minimum_initialization_level = static_cast<GDExtensionInitializationLevel>(p_level);
}

GDExtensionBool GDExtensionBinding::InitObject::init() const {
    return GDExtensionBinding::init(get_proc_address, library, initialization);
}

} // namespace godot
