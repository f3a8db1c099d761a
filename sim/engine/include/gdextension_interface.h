// The engine's extension interface, for the part this stand-in implements:
// the entry signature, initialisation levels, call errors, the registration
// records the binding layer hands to the engine, and the procedures that
// make, find and free engine objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One byte with a fixed size, so the records below keep the same layout whether C or C++ code
// includes them. Zero is false.
typedef uint8_t GDExtensionBool;
typedef int64_t GDExtensionInt;
// An integer and not a pointer, so it can be kept after the object is gone and looked up again
// through GDExtensionInterfaceObjectGetInstanceFromId.
typedef uint64_t GDObjectInstanceID;

// The handles below are aliases of void pointers. The compiler won't object when a String is
// passed where a StringName is wanted, or an object where an instance is wanted, so the alias in a
// signature has to be read with care.
typedef void *GDExtensionVariantPtr;
typedef const void *GDExtensionConstVariantPtr;
// Points to raw storage with no Variant in it yet. The callee constructs one in place, so a live
// Variant passed here would be overwritten without being destroyed.
typedef void *GDExtensionUninitializedVariantPtr;
typedef void *GDExtensionStringNamePtr;
typedef const void *GDExtensionConstStringNamePtr;
typedef void *GDExtensionStringPtr;
typedef const void *GDExtensionConstStringPtr;
typedef void *GDExtensionObjectPtr;
typedef const void *GDExtensionConstObjectPtr;
// The extension's own C++ instance, as opposed to GDExtensionObjectPtr, the engine's object. The
// two are joined by GDExtensionInterfaceObjectSetInstance, and neither can stand in for the other.
typedef void *GDExtensionClassInstancePtr;
typedef void *GDExtensionMethodBindPtr;
typedef void *GDExtensionClassLibraryPtr;
// Points to a bare value, such as an int64_t, with no type tag. Both sides must already agree on
// the type, because nothing can be checked at run time.
typedef void *GDExtensionTypePtr;
typedef const void *GDExtensionConstTypePtr;

// The values are positions counted from 0, so STRING is 4 and OBJECT is 24. They cross the binary
// boundary as plain numbers: inserting or reordering an entry would change the meaning of those
// after it for extensions already built.
typedef enum {
    GDEXTENSION_VARIANT_TYPE_NIL,
    GDEXTENSION_VARIANT_TYPE_BOOL,
    GDEXTENSION_VARIANT_TYPE_INT,
    GDEXTENSION_VARIANT_TYPE_FLOAT,
    GDEXTENSION_VARIANT_TYPE_STRING,
    GDEXTENSION_VARIANT_TYPE_VECTOR2,
    GDEXTENSION_VARIANT_TYPE_VECTOR2I,
    GDEXTENSION_VARIANT_TYPE_RECT2,
    GDEXTENSION_VARIANT_TYPE_RECT2I,
    GDEXTENSION_VARIANT_TYPE_VECTOR3,
    GDEXTENSION_VARIANT_TYPE_VECTOR3I,
    GDEXTENSION_VARIANT_TYPE_TRANSFORM2D,
    GDEXTENSION_VARIANT_TYPE_VECTOR4,
    GDEXTENSION_VARIANT_TYPE_VECTOR4I,
    GDEXTENSION_VARIANT_TYPE_PLANE,
    GDEXTENSION_VARIANT_TYPE_QUATERNION,
    GDEXTENSION_VARIANT_TYPE_AABB,
    GDEXTENSION_VARIANT_TYPE_BASIS,
    GDEXTENSION_VARIANT_TYPE_TRANSFORM3D,
    GDEXTENSION_VARIANT_TYPE_PROJECTION,
    GDEXTENSION_VARIANT_TYPE_COLOR,
    GDEXTENSION_VARIANT_TYPE_STRING_NAME,
    GDEXTENSION_VARIANT_TYPE_NODE_PATH,
    GDEXTENSION_VARIANT_TYPE_RID,
    GDEXTENSION_VARIANT_TYPE_OBJECT,
    GDEXTENSION_VARIANT_TYPE_CALLABLE,
    GDEXTENSION_VARIANT_TYPE_SIGNAL,
    GDEXTENSION_VARIANT_TYPE_DICTIONARY,
    GDEXTENSION_VARIANT_TYPE_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_INT32_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_INT64_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_FLOAT32_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_FLOAT64_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_VECTOR2_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_VECTOR3_ARRAY,
    GDEXTENSION_VARIANT_TYPE_PACKED_COLOR_ARRAY,
    // Stands after the colour array and not beside the Vector3 array. Moving it up by one would
    // turn COLOR_ARRAY from 37 into 38.
    GDEXTENSION_VARIANT_TYPE_PACKED_VECTOR4_ARRAY,
    // The number of types, 39, and not a type itself; it fits as the size of a table indexed by
    // type.
    GDEXTENSION_VARIANT_TYPE_VARIANT_MAX
} GDExtensionVariantType;

// OK is 0, so a zeroed error record reads as success.
typedef enum {
    GDEXTENSION_CALL_OK,
    GDEXTENSION_CALL_ERROR_INVALID_METHOD,
    GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT,
    GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS,
    GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS,
    GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL,
    GDEXTENSION_CALL_ERROR_METHOD_NOT_CONST,
} GDExtensionCallErrorType;

// The error kind decides what the two numbers mean. For INVALID_ARGUMENT, argument is the
// zero-based index and expected is the wanted variant type: a wrong second argument where a String
// belongs gives argument 1 and expected 4. For a wrong argument count, expected holds the count.
typedef struct {
    GDExtensionCallErrorType error;
    int32_t argument;
    int32_t expected;
} GDExtensionCallError;

// Separate bits to be combined with "or": a normal const vararg method has 1 + 4 + 16 = 21. Test
// them with a mask, as MethodRecord does, and not by equality.
typedef enum {
    GDEXTENSION_METHOD_FLAG_NORMAL = 1,
    GDEXTENSION_METHOD_FLAG_EDITOR = 2,
    GDEXTENSION_METHOD_FLAG_CONST = 4,
    GDEXTENSION_METHOD_FLAG_VIRTUAL = 8,
    GDEXTENSION_METHOD_FLAG_VARARG = 16,
    GDEXTENSION_METHOD_FLAG_STATIC = 32,
    GDEXTENSION_METHOD_FLAGS_DEFAULT = GDEXTENSION_METHOD_FLAG_NORMAL,
} GDExtensionClassMethodFlags;

// Describes one argument, return value or signal argument. The name and class_name members point
// to StringName values, but hint_string points to a String; mixing them compiles and then reads
// the wrong kind of object.
typedef struct {
    GDExtensionVariantType type;
    GDExtensionStringNamePtr name;
    GDExtensionStringNamePtr class_name;
    uint32_t hint;
    GDExtensionStringPtr hint_string;
    uint32_t usage;
} GDExtensionPropertyInfo;

// Returns nothing itself: the result goes to r_return and a refusal to r_error. Since
// method_userdata comes back as registered, one function can serve many methods and use it to tell
// which was called. p_args is an array of pointers to Variants, p_argument_count long.
typedef void (*GDExtensionClassMethodCall)(void *method_userdata, GDExtensionClassInstancePtr p_instance,
                                           const GDExtensionConstVariantPtr *p_args,
                                           GDExtensionInt p_argument_count, GDExtensionVariantPtr r_return,
                                           GDExtensionCallError *r_error);

typedef struct {
    GDExtensionStringNamePtr name;
    void *method_userdata;
    GDExtensionClassMethodCall call_func;
    uint32_t method_flags;
    GDExtensionBool has_return_value;
    GDExtensionPropertyInfo *return_value_info;
    uint32_t argument_count;
    GDExtensionPropertyInfo *arguments_info;
    // Defaults belong to the last arguments. With argument_count 3 and default_argument_count 1,
    // the single default is for the third argument, so calls with two or three arguments are
    // accepted.
    uint32_t default_argument_count;
    // An array of pointers to Variants, not an array of Variants.
    GDExtensionVariantPtr *default_arguments;
} GDExtensionClassMethodInfo;

// What a class hands the engine when it registers. The stand-in calls only
// create_instance_func and free_instance_func; the other members are here so
// that the records have the engine's shape.
typedef GDExtensionBool (*GDExtensionClassSet)(GDExtensionClassInstancePtr p_instance,
                                               GDExtensionConstStringNamePtr p_name, GDExtensionConstVariantPtr p_value);
// The result says whether the name was handled. False lets the engine look for the property
// elsewhere, so r_ret matters just when the result is true.
typedef GDExtensionBool (*GDExtensionClassGet)(GDExtensionClassInstancePtr p_instance,
                                               GDExtensionConstStringNamePtr p_name, GDExtensionVariantPtr r_ret);
// The extension allocates the list and reports its length through r_count. The engine later hands
// the list and the length back to the free callback below, so the two functions must agree on how
// it was allocated.
typedef const GDExtensionPropertyInfo *(*GDExtensionClassGetPropertyList)(GDExtensionClassInstancePtr p_instance,
                                                                          uint32_t *r_count);
typedef void (*GDExtensionClassFreePropertyList2)(GDExtensionClassInstancePtr p_instance,
                                                  const GDExtensionPropertyInfo *p_list, uint32_t p_count);
typedef GDExtensionBool (*GDExtensionClassPropertyCanRevert)(GDExtensionClassInstancePtr p_instance,
                                                             GDExtensionConstStringNamePtr p_name);
typedef GDExtensionBool (*GDExtensionClassPropertyGetRevert)(GDExtensionClassInstancePtr p_instance,
                                                             GDExtensionConstStringNamePtr p_name,
                                                             GDExtensionVariantPtr r_ret);
// Edits p_property in place, for example to change its usage flags before the editor sees it.
typedef GDExtensionBool (*GDExtensionClassValidateProperty)(GDExtensionClassInstancePtr p_instance,
                                                            GDExtensionPropertyInfo *p_property);
typedef void (*GDExtensionClassNotification2)(GDExtensionClassInstancePtr p_instance, int32_t p_what,
                                              GDExtensionBool p_reversed);
// Setting r_is_valid to false makes the engine fall back to its own text for the object, whatever
// p_out holds.
typedef void (*GDExtensionClassToString)(GDExtensionClassInstancePtr p_instance, GDExtensionBool *r_is_valid,
                                         GDExtensionStringPtr p_out);
typedef void (*GDExtensionClassReference)(GDExtensionClassInstancePtr p_instance);
typedef void (*GDExtensionClassUnreference)(GDExtensionClassInstancePtr p_instance);
// Takes bare typed values and has no error record, so a mismatch between the two sides can't be
// reported. It must be found beforehand, which is what the hash in the virtual lookups is for.
typedef void (*GDExtensionClassCallVirtual)(GDExtensionClassInstancePtr p_instance,
                                            const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret);
// Returns the engine's object, not the extension's instance. The function therefore constructs the
// engine base, makes its own instance and attaches it with GDExtensionInterfaceObjectSetInstance
// before returning.
typedef GDExtensionObjectPtr (*GDExtensionClassCreateInstance2)(void *p_class_userdata,
                                                                GDExtensionBool p_notify_postinitialize);
// Has the same signature as the type above, so C++ treats them as one type and accepts a function
// written for either. The compiler won't tell them apart.
typedef GDExtensionObjectPtr (*GDExtensionClassCreateInstance3)(void *p_class_userdata,
                                                                GDExtensionBool p_notify_postinitialize);
typedef void (*GDExtensionClassFreeInstance)(void *p_class_userdata, GDExtensionClassInstancePtr p_instance);
// The reverse of creation: the engine's object already exists and the extension makes a new
// instance for it, as when a library is reloaded. It returns that instance, not the object.
typedef GDExtensionClassInstancePtr (*GDExtensionClassRecreateInstance)(void *p_class_userdata,
                                                                        GDExtensionObjectPtr p_object);
typedef GDExtensionClassCallVirtual (*GDExtensionClassGetVirtual2)(void *p_class_userdata,
                                                                   GDExtensionConstStringNamePtr p_name,
                                                                   uint32_t p_hash);
// The first half of a two-step virtual call. The pointer it returns comes back as
// p_virtual_call_userdata in the call type below; null means the class doesn't override the
// method.
typedef void *(*GDExtensionClassGetVirtualCallData2)(void *p_class_userdata, GDExtensionConstStringNamePtr p_name,
                                                     uint32_t p_hash);
typedef void (*GDExtensionClassCallVirtualWithData)(GDExtensionClassInstancePtr p_instance,
                                                    GDExtensionConstStringNamePtr p_name, void *p_virtual_call_userdata,
                                                    const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret);

// Passed by pointer with no size or version member, so the order and types of the members are the
// whole contract. The registration procedure that receives the record decides which layout is
// read.
typedef struct {
    GDExtensionBool is_virtual;
    GDExtensionBool is_abstract;
    GDExtensionBool is_exposed;
    GDExtensionBool is_runtime;
    GDExtensionConstStringPtr icon_path;
    GDExtensionClassSet set_func;
    GDExtensionClassGet get_func;
    GDExtensionClassGetPropertyList get_property_list_func;
    GDExtensionClassFreePropertyList2 free_property_list_func;
    GDExtensionClassPropertyCanRevert property_can_revert_func;
    GDExtensionClassPropertyGetRevert property_get_revert_func;
    GDExtensionClassValidateProperty validate_property_func;
    GDExtensionClassNotification2 notification_func;
    GDExtensionClassToString to_string_func;
    GDExtensionClassReference reference_func;
    GDExtensionClassUnreference unreference_func;
    GDExtensionClassCreateInstance2 create_instance_func;
    GDExtensionClassFreeInstance free_instance_func;
    GDExtensionClassRecreateInstance recreate_instance_func;
    GDExtensionClassGetVirtual2 get_virtual_func;
    GDExtensionClassGetVirtualCallData2 get_virtual_call_data_func;
    GDExtensionClassCallVirtualWithData call_virtual_with_data_func;
    // Handed back as the first argument of the create, free, recreate and virtual lookup
    // callbacks. The per-instance callbacks don't get it, so what they need must be reachable from
    // p_instance. It has to outlive the class's registration.
    void *class_userdata;
} GDExtensionClassCreationInfo4;

// An alias, not a copy: a change to the fourth record changes the fifth, and with it what
// GDExtensionInterfaceClassdbRegisterExtensionClass5 reads.
typedef GDExtensionClassCreationInfo4 GDExtensionClassCreationInfo5;

// As the fifth, with the newer constructor type.
typedef struct {
    GDExtensionBool is_virtual;
    GDExtensionBool is_abstract;
    GDExtensionBool is_exposed;
    GDExtensionBool is_runtime;
    GDExtensionConstStringPtr icon_path;
    GDExtensionClassSet set_func;
    GDExtensionClassGet get_func;
    GDExtensionClassGetPropertyList get_property_list_func;
    GDExtensionClassFreePropertyList2 free_property_list_func;
    GDExtensionClassPropertyCanRevert property_can_revert_func;
    GDExtensionClassPropertyGetRevert property_get_revert_func;
    GDExtensionClassValidateProperty validate_property_func;
    GDExtensionClassNotification2 notification_func;
    GDExtensionClassToString to_string_func;
    GDExtensionClassReference reference_func;
    GDExtensionClassUnreference unreference_func;
    // The one member declared with a different type from the fifth record. The rest repeats it, so
    // a member added to one has to be weighed for the other.
    GDExtensionClassCreateInstance3 create_instance_func;
    GDExtensionClassFreeInstance free_instance_func;
    GDExtensionClassRecreateInstance recreate_instance_func;
    GDExtensionClassGetVirtual2 get_virtual_func;
    GDExtensionClassGetVirtualCallData2 get_virtual_call_data_func;
    GDExtensionClassCallVirtualWithData call_virtual_with_data_func;
    void *class_userdata;
} GDExtensionClassCreationInfo6;

// How the engine keeps a binding's wrapper of one of its objects.
typedef void *(*GDExtensionInstanceBindingCreateCallback)(void *p_token, void *p_instance);
typedef void (*GDExtensionInstanceBindingFreeCallback)(void *p_token, void *p_instance, void *p_binding);
// Called as the reference count changes, with p_reference telling up from down. On the way down
// the result says whether the object may die; false keeps it alive for the binding's sake.
typedef GDExtensionBool (*GDExtensionInstanceBindingReferenceCallback)(void *p_token, void *p_binding,
                                                                       GDExtensionBool p_reference);

typedef struct {
    GDExtensionInstanceBindingCreateCallback create_callback;
    GDExtensionInstanceBindingFreeCallback free_callback;
    GDExtensionInstanceBindingReferenceCallback reference_callback;
} GDExtensionInstanceBindingCallbacks;

// The order is the order of entry, with 0 for core and 3 for the editor; levels are left in
// reverse.
typedef enum {
    GDEXTENSION_INITIALIZATION_CORE,
    GDEXTENSION_INITIALIZATION_SERVERS,
    GDEXTENSION_INITIALIZATION_SCENE,
    GDEXTENSION_INITIALIZATION_EDITOR,
    GDEXTENSION_MAX_INITIALIZATION_LEVEL,
} GDExtensionInitializationLevel;

// Filled in by the extension's entry function and used by the engine afterwards. userdata goes
// back to both callbacks, so it must stay valid until the last deinitialize call.
typedef struct {
    // With SCENE (2) here, the core and servers levels pass without the extension, and its
    // callbacks run for the scene and editor levels.
    GDExtensionInitializationLevel minimum_initialization_level;
    void *userdata;
    void (*initialize)(void *userdata, GDExtensionInitializationLevel p_level);
    void (*deinitialize)(void *userdata, GDExtensionInitializationLevel p_level);
} GDExtensionInitialization;

// A placeholder type for any procedure. The caller must cast the result to the exact type that
// belongs to the looked-up name before calling it; a wrong cast compiles and is undefined
// behaviour when called.
typedef void (*GDExtensionInterfaceFunctionPtr)(void);
typedef GDExtensionInterfaceFunctionPtr (*GDExtensionInterfaceGetProcAddress)(const char *p_function_name);

// Returning zero refuses the load, which Host::load reports as false. The extension should keep
// both incoming pointers: procedures are found through the first, and the registration calls want
// p_library again.
typedef GDExtensionBool (*GDExtensionInitializationFunction)(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                             GDExtensionClassLibraryPtr p_library,
                                                             GDExtensionInitialization *r_initialization);

typedef struct {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    const char *string;
} GDExtensionGodotVersion;

// Longer than the first version record, and the caller provides the storage. Each record must go
// to its own procedure, since the newer one writes past the end of the older record. The hex
// member allows a single comparison: 0x040700 is greater than 0x0406ff, so 4.7.0 sorts after any
// 4.6 release.
typedef struct {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t hex;  // one byte per number: 4.7.0 is 0x040700
    const char *status;
    const char *build;
    const char *hash;
    uint64_t timestamp;
    const char *string;
} GDExtensionGodotVersion2;

// ---- interface procedures, looked up by name through get_proc_address ----

typedef void (*GDExtensionPtrBuiltInMethod)(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *p_args,
                                           GDExtensionTypePtr r_return, int p_argument_count);
typedef GDExtensionPtrBuiltInMethod (*GDExtensionInterfaceVariantGetPtrBuiltinMethod)(
    GDExtensionVariantType p_type, GDExtensionConstStringNamePtr p_method, GDExtensionInt p_hash);

typedef void (*GDExtensionInterfaceGetGodotVersion)(GDExtensionGodotVersion *r_godot_version);
typedef void (*GDExtensionInterfaceGetGodotVersion2)(GDExtensionGodotVersion2 *r_godot_version);
typedef void (*GDExtensionInterfacePrintError)(const char *p_description, const char *p_function, const char *p_file,
                                               int32_t p_line, GDExtensionBool p_editor_notify);

// Must run before methods, constants or signals are registered under the class name, and after the
// parent class is known. The callbacks and userdata in the record stay in use until the class is
// unregistered.
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClass5)(
    GDExtensionClassLibraryPtr p_library, GDExtensionConstStringNamePtr p_class_name,
    GDExtensionConstStringNamePtr p_parent_class_name, const GDExtensionClassCreationInfo5 *p_extension_funcs);
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClass6)(
    GDExtensionClassLibraryPtr p_library, GDExtensionConstStringNamePtr p_class_name,
    GDExtensionConstStringNamePtr p_parent_class_name, const GDExtensionClassCreationInfo6 *p_extension_funcs);
typedef GDExtensionObjectPtr (*GDExtensionInterfaceClassdbConstructObject3)(GDExtensionConstStringNamePtr p_classname);
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClassMethod)(GDExtensionClassLibraryPtr p_library,
                                                                        GDExtensionConstStringNamePtr p_class_name,
                                                                        const GDExtensionClassMethodInfo *p_method_info);
// Enums have no registration of their own: one call is made per value, and values sharing
// p_enum_name form the enum.
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClassIntegerConstant)(
    GDExtensionClassLibraryPtr p_library, GDExtensionConstStringNamePtr p_class_name,
    GDExtensionConstStringNamePtr p_enum_name, GDExtensionConstStringNamePtr p_constant_name,
    GDExtensionInt p_constant_value, GDExtensionBool p_is_bitfield);
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClassSignal)(
    GDExtensionClassLibraryPtr p_library, GDExtensionConstStringNamePtr p_class_name,
    GDExtensionConstStringNamePtr p_signal_name, const GDExtensionPropertyInfo *p_argument_info,
    GDExtensionInt p_argument_count);
// Derived classes go before their parents, the reverse of registration.
typedef void (*GDExtensionInterfaceClassdbUnregisterExtensionClass)(GDExtensionClassLibraryPtr p_library,
                                                                    GDExtensionConstStringNamePtr p_class_name);
// The hash stands for the method's signature. A binding built against a different signature gets
// null here instead of a method it would call with the wrong arguments.
typedef GDExtensionMethodBindPtr (*GDExtensionInterfaceClassdbGetMethodBind)(
    GDExtensionConstStringNamePtr p_classname, GDExtensionConstStringNamePtr p_methodname, GDExtensionInt p_hash);

// r_ret is uninitialised storage, unlike r_return in GDExtensionClassMethodCall. The call
// constructs a Variant there, and the caller has to destroy it.
typedef void (*GDExtensionInterfaceObjectMethodBindCall)(GDExtensionMethodBindPtr p_method_bind,
                                                         GDExtensionObjectPtr p_instance,
                                                         const GDExtensionConstVariantPtr *p_args,
                                                         GDExtensionInt p_arg_count,
                                                         GDExtensionUninitializedVariantPtr r_ret,
                                                         GDExtensionCallError *r_error);
// Gives null once the object is gone, which makes an id the way to refer to an object without
// keeping it alive.
typedef GDExtensionObjectPtr (*GDExtensionInterfaceObjectGetInstanceFromId)(GDObjectInstanceID p_instance_id);

typedef void (*GDExtensionInterfaceObjectDestroy)(GDExtensionObjectPtr p_o);
typedef GDObjectInstanceID (*GDExtensionInterfaceObjectGetInstanceId)(GDExtensionConstObjectPtr p_object);
// From here on the engine passes p_instance to the class's callbacks for this object, including
// the one that frees it.
typedef void (*GDExtensionInterfaceObjectSetInstance)(GDExtensionObjectPtr p_o, GDExtensionConstStringNamePtr p_classname,
                                                      GDExtensionClassInstancePtr p_instance);
// Returns the wrapper stored under p_token, or makes one through create_callback when there is
// none. The token keeps the wrappers of different libraries apart.
typedef void *(*GDExtensionInterfaceObjectGetInstanceBinding)(GDExtensionObjectPtr p_o, void *p_token,
                                                              const GDExtensionInstanceBindingCallbacks *p_callbacks);
// Stores a wrapper that already exists, so create_callback isn't needed. An extension's
// constructor uses it to make later lookups find its own instance instead of a second wrapper.
typedef void (*GDExtensionInterfaceObjectSetInstanceBinding)(GDExtensionObjectPtr p_o, void *p_token, void *p_binding,
                                                             const GDExtensionInstanceBindingCallbacks *p_callbacks);

#ifdef __cplusplus
}
#endif
