// Class registration: classes, their methods, signals and integer constants,
// handed to the engine through the extension interface.
#pragma once

#include <memory>
#include <vector>

#include <gdextension_interface.h>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/method_bind.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

// Made by D_METHOD. A plain string does not convert to one (it would take
// two conversions, through StringName), so binding a method by a bare name
// does not compile, as with the engine's own headers.
struct MethodDefinition {
    StringName name;
    std::vector<StringName> args;

    MethodDefinition() = default;
    MethodDefinition(const StringName &p_name) : name(p_name) {}
};

template <typename... Args>
MethodDefinition D_METHOD(StringName p_name, const Args &...p_args) {
    MethodDefinition definition(p_name);
    (definition.args.push_back(StringName(p_args)), ...);
    return definition;
}

class ClassDB {
public:
    template <class T, bool is_abstract = false>
    static void register_class(bool p_virtual = false) {
        GDExtensionClassCreationInfo6 info{};
        info.is_virtual = p_virtual;
        info.is_abstract = is_abstract;
        info.is_exposed = true;
        info.is_runtime = false;
        info.create_instance_func = is_abstract ? nullptr : &_create_instance<T>;
        info.free_instance_func = &_free_instance<T>;
        info.notification_func = &_notify<T>;
        if (_register_class(T::get_class_static(), T::get_parent_class_static(), info)) T::_bind_methods();
    }

    // Binds `p_method` under the definition's name and argument names; the
    // trailing arguments take the given default values.
    template <class M, class... VarArgs>
    static MethodBind *bind_method(const MethodDefinition &p_definition, M p_method, VarArgs... p_defaults) {
        std::unique_ptr<MethodBind> bind(create_method_bind(p_method));
        bind->default_arguments = {Variant(p_defaults)...};
        return _bind_method(p_definition, std::move(bind));
    }

    static void add_signal(const StringName &p_class, const MethodInfo &p_signal);
    static void bind_integer_constant(const StringName &p_class_name, const StringName &p_enum_name,
                                      const StringName &p_constant_name, GDExtensionInt p_constant_value,
                                      bool p_is_bitfield = false);

    // The binding's side of each initialisation level; classes registered at
    // a level are unregistered when the engine leaves it.
    static void initialize(GDExtensionInitializationLevel p_level);
    static void deinitialize(GDExtensionInitializationLevel p_level);

private:
    // The engine's constructor of the class: the wrapper made here makes the
    // engine object it answers with.
    template <class T>
    static GDExtensionObjectPtr _create_instance(void *, GDExtensionBool) noexcept {
        _pre_initialize<T>();
        return (new T)->_owner;
    }
    template <class T>
    static void _notify(GDExtensionClassInstancePtr p_instance, int32_t p_what, GDExtensionBool) noexcept {
        static_cast<T *>(static_cast<Object *>(p_instance))->_notification(p_what);
    }
    template <class T>
    static void _free_instance(void *, GDExtensionClassInstancePtr p_instance) noexcept {
        delete static_cast<T *>(static_cast<Object *>(p_instance));
    }
    static bool _register_class(const StringName &p_name, const StringName &p_parent,
                                const GDExtensionClassCreationInfo6 &p_info);
    static MethodBind *_bind_method(const MethodDefinition &p_definition, std::unique_ptr<MethodBind> p_bind);
};

} // namespace godot

#define GDREGISTER_CLASS(m_class) ::godot::ClassDB::register_class<m_class>();

#define DEFVAL(m_defval) (m_defval)

#define ADD_SIGNAL(m_signal) ::godot::ClassDB::add_signal(get_class_static(), m_signal)

#define BIND_CONSTANT(m_constant) \
    ::godot::ClassDB::bind_integer_constant(get_class_static(), "", #m_constant, m_constant);
