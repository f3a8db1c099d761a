// The extension's side of loading: the interface procedures it obtains from
// the engine, and the initialisation object the entry function fills in.
#pragma once

#include <gdextension_interface.h>

namespace godot {

namespace internal {

extern GDExtensionInterfaceGetProcAddress gdextension_interface_get_proc_address;
extern GDExtensionClassLibraryPtr library;

extern GDExtensionInterfaceGetGodotVersion2 gdextension_interface_get_godot_version2;
extern GDExtensionInterfacePrintError gdextension_interface_print_error;
extern GDExtensionInterfaceClassdbRegisterExtensionClass6 gdextension_interface_classdb_register_extension_class6;
extern GDExtensionInterfaceClassdbConstructObject3 gdextension_interface_classdb_construct_object3;
extern GDExtensionInterfaceClassdbRegisterExtensionClassMethod
    gdextension_interface_classdb_register_extension_class_method;
extern GDExtensionInterfaceClassdbRegisterExtensionClassIntegerConstant
    gdextension_interface_classdb_register_extension_class_integer_constant;
extern GDExtensionInterfaceClassdbRegisterExtensionClassSignal
    gdextension_interface_classdb_register_extension_class_signal;
extern GDExtensionInterfaceClassdbUnregisterExtensionClass gdextension_interface_classdb_unregister_extension_class;
extern GDExtensionInterfaceClassdbGetMethodBind gdextension_interface_classdb_get_method_bind;
extern GDExtensionInterfaceObjectMethodBindCall gdextension_interface_object_method_bind_call;
extern GDExtensionInterfaceObjectGetInstanceFromId gdextension_interface_object_get_instance_from_id;
extern GDExtensionInterfaceObjectDestroy gdextension_interface_object_destroy;
extern GDExtensionInterfaceObjectGetInstanceId gdextension_interface_object_get_instance_id;
extern GDExtensionInterfaceObjectSetInstance gdextension_interface_object_set_instance;
extern GDExtensionInterfaceObjectGetInstanceBinding gdextension_interface_object_get_instance_binding;
extern GDExtensionInterfaceObjectSetInstanceBinding gdextension_interface_object_set_instance_binding;
extern GDExtensionInterfaceVariantGetPtrBuiltinMethod gdextension_interface_variant_get_ptr_builtin_method;

} // namespace internal

enum ModuleInitializationLevel {
    MODULE_INITIALIZATION_LEVEL_CORE = GDEXTENSION_INITIALIZATION_CORE,
    MODULE_INITIALIZATION_LEVEL_SERVERS = GDEXTENSION_INITIALIZATION_SERVERS,
    MODULE_INITIALIZATION_LEVEL_SCENE = GDEXTENSION_INITIALIZATION_SCENE,
    MODULE_INITIALIZATION_LEVEL_EDITOR = GDEXTENSION_INITIALIZATION_EDITOR,
    MODULE_INITIALIZATION_LEVEL_MAX
};

class GDExtensionBinding {
public:
    using Callback = void (*)(ModuleInitializationLevel p_level);

    // False when the engine is older than the API this layer was built for,
    // an interface procedure is missing, or no initializer was registered.
    static GDExtensionBool init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                GDExtensionClassLibraryPtr p_library, GDExtensionInitialization *r_initialization);

    class InitObject {
    public:
        InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address, GDExtensionClassLibraryPtr p_library,
                   GDExtensionInitialization *r_initialization);

        void register_initializer(Callback p_init) const;
        void register_terminator(Callback p_terminate) const;
        void set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const;
        GDExtensionBool init() const;

    private:
        GDExtensionInterfaceGetProcAddress get_proc_address;
        GDExtensionClassLibraryPtr library;
        GDExtensionInitialization *initialization;
    };

private:
    static void initialize_level(void *p_userdata, GDExtensionInitializationLevel p_level);
    static void deinitialize_level(void *p_userdata, GDExtensionInitializationLevel p_level);

    static Callback init_callback;
    static Callback terminate_callback;
    static GDExtensionInitializationLevel minimum_initialization_level;
};

} // namespace godot
