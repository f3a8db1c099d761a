// The binding's half of class registration: it keeps the method binds alive
// and describes each registration to the engine through the interface.
#include <godot_cpp/core/class_db.hpp>

#include <string>

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/godot.hpp>

namespace godot {

namespace {

struct ClassEntry {
    StringName name;
    GDExtensionInitializationLevel level;
    std::vector<std::unique_ptr<MethodBind>> methods;
};

// Touched only by the thread that walks the initialisation levels.
struct Registry {
    std::vector<ClassEntry> classes;
    GDExtensionInitializationLevel current_level = GDEXTENSION_INITIALIZATION_CORE;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

ClassEntry *find_class(const StringName &name) {
    for (auto &entry : registry().classes) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string text(const StringName &name) { return String(name).utf8().get_data(); }

void report(const std::string &message) {
    internal::gdextension_interface_print_error(message.c_str(), "ClassDB", __FILE__, __LINE__, false);
}

GDExtensionPropertyInfo to_interface(const PropertyInfo &info) {
    return {static_cast<GDExtensionVariantType>(info.type), const_cast<StringName *>(&info.name),
            const_cast<StringName *>(&info.class_name), info.hint, const_cast<String *>(&info.hint_string),
            info.usage};
}

std::vector<GDExtensionPropertyInfo> to_interface(const std::vector<PropertyInfo> &infos) {
    std::vector<GDExtensionPropertyInfo> out;
    out.reserve(infos.size());
    for (const auto &info : infos) out.push_back(to_interface(info));
    return out;
}

// The engine checked the arguments before calling; an exception escaping a
// bound method ends the process here, as it would in the engine.
void call_method(void *method_userdata, GDExtensionClassInstancePtr p_instance,
                 const GDExtensionConstVariantPtr *p_args, GDExtensionInt, GDExtensionVariantPtr r_return,
                 GDExtensionCallError *r_error) noexcept {
    const auto *bind = static_cast<const MethodBind *>(method_userdata);
    r_error->error = GDEXTENSION_CALL_OK;
    *static_cast<Variant *>(r_return) =
        bind->call(static_cast<Object *>(p_instance), reinterpret_cast<const Variant *const *>(p_args));
}

} // namespace

bool ClassDB::_register_class(const StringName &p_name, const StringName &p_parent,
                              const GDExtensionClassCreationInfo6 &p_info) {
    if (find_class(p_name)) {
        report("Class '" + text(p_name) + "' already registered.");
        return false;
    }
    internal::gdextension_interface_classdb_register_extension_class6(internal::library, &p_name, &p_parent, &p_info);
    registry().classes.push_back({p_name, registry().current_level, {}});
    return true;
}

MethodBind *ClassDB::_bind_method(const MethodDefinition &p_definition, std::unique_ptr<MethodBind> p_bind) {
    ClassEntry *entry = find_class(p_bind->instance_class);
    if (!entry) {
        report("Class '" + text(p_bind->instance_class) + "' is not registered; can't bind method '" +
               text(p_definition.name) + "'.");
        return nullptr;
    }
    const std::vector<GDExtensionVariantType> types = p_bind->argument_types();
    if (p_definition.args.size() > types.size() || p_bind->default_arguments.size() > types.size()) {
        report("Method '" + text(p_definition.name) +
               "' definition provides more arguments or defaults than the method actually has.");
        return nullptr;
    }

    p_bind->name = p_definition.name;
    p_bind->argument_names = p_definition.args;
    while (p_bind->argument_names.size() < types.size()) {
        p_bind->argument_names.push_back(
            StringName(("_unnamed_arg" + std::to_string(p_bind->argument_names.size())).c_str()));
    }

    std::vector<PropertyInfo> arguments;
    for (size_t i = 0; i < types.size(); ++i) {
        const uint32_t usage = types[i] == GDEXTENSION_VARIANT_TYPE_NIL
                                   ? PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_NIL_IS_VARIANT
                                   : PROPERTY_USAGE_DEFAULT;
        arguments.emplace_back(static_cast<Variant::Type>(types[i]), p_bind->argument_names[i], PROPERTY_HINT_NONE,
                               "", usage);
    }
    const PropertyInfo return_value(static_cast<Variant::Type>(p_bind->return_type()), "");
    std::vector<GDExtensionPropertyInfo> argument_info = to_interface(arguments);
    GDExtensionPropertyInfo return_info = to_interface(return_value);
    std::vector<GDExtensionVariantPtr> defaults;
    for (auto &value : p_bind->default_arguments) defaults.push_back(&value);

    GDExtensionClassMethodInfo info{};
    info.name = &p_bind->name;
    info.method_userdata = p_bind.get();
    info.call_func = &call_method;
    info.method_flags = METHOD_FLAGS_DEFAULT | (p_bind->is_const() ? METHOD_FLAG_CONST : 0);
    info.has_return_value = p_bind->has_return();
    info.return_value_info = &return_info;
    info.argument_count = static_cast<uint32_t>(argument_info.size());
    info.arguments_info = argument_info.data();
    info.default_argument_count = static_cast<uint32_t>(defaults.size());
    info.default_arguments = defaults.data();
    internal::gdextension_interface_classdb_register_extension_class_method(internal::library, &entry->name, &info);

    entry->methods.push_back(std::move(p_bind));
    return entry->methods.back().get();
}

void ClassDB::add_signal(const StringName &p_class, const MethodInfo &p_signal) {
    if (!find_class(p_class)) {
        report("Class '" + text(p_class) + "' is not registered; can't add signal '" + text(p_signal.name) + "'.");
        return;
    }
    const std::vector<GDExtensionPropertyInfo> arguments = to_interface(p_signal.arguments);
    internal::gdextension_interface_classdb_register_extension_class_signal(
        internal::library, &p_class, &p_signal.name, arguments.data(), static_cast<GDExtensionInt>(arguments.size()));
}

void ClassDB::bind_integer_constant(const StringName &p_class_name, const StringName &p_enum_name,
                                    const StringName &p_constant_name, GDExtensionInt p_constant_value,
                                    bool p_is_bitfield) {
    if (!find_class(p_class_name)) {
        report("Class '" + text(p_class_name) + "' is not registered; can't bind constant '" +
               text(p_constant_name) + "'.");
        return;
    }
    internal::gdextension_interface_classdb_register_extension_class_integer_constant(
        internal::library, &p_class_name, &p_enum_name, &p_constant_name, p_constant_value, p_is_bitfield);
}

void ClassDB::initialize(GDExtensionInitializationLevel p_level) { registry().current_level = p_level; }

void ClassDB::deinitialize(GDExtensionInitializationLevel p_level) {
    auto &classes = registry().classes;
    for (auto it = classes.rbegin(); it != classes.rend();) {
        if (it->level != p_level) {
            ++it;
            continue;
        }
        internal::gdextension_interface_classdb_unregister_extension_class(internal::library, &it->name);
        it = decltype(it)(classes.erase(std::next(it).base()));
    }
}

} // namespace godot
