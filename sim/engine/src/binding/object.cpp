// Objects as the binding sees them: each announces itself to the engine,
// and reaches the engine's Object methods through their method binds.
#include <godot_cpp/classes/object.hpp>

#include <vector>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/godot.hpp>

namespace godot {

namespace {

GDExtensionMethodBindPtr object_method(const char *method) {
    const StringName class_name("Object");
    const StringName method_name(method);
    return internal::gdextension_interface_classdb_get_method_bind(&class_name, &method_name, 0);
}

Variant call_bound(GDExtensionMethodBindPtr bind, Object *self, const Variant *arguments, size_t count) {
    constexpr size_t inline_count = 8;
    const Variant *inline_pointers[inline_count];
    std::vector<const Variant *> heap_pointers;
    const Variant **pointers = inline_pointers;
    if (count > inline_count) {
        heap_pointers.resize(count);
        pointers = heap_pointers.data();
    }
    for (size_t i = 0; i < count; ++i) pointers[i] = &arguments[i];

    Variant result;
    GDExtensionCallError error{};
    internal::gdextension_interface_object_method_bind_call(
        bind, self, reinterpret_cast<const GDExtensionConstVariantPtr *>(pointers),
        static_cast<GDExtensionInt>(count), &result, &error);
    return result;
}

} // namespace

Object::Object(bool p_ref_counted) : ref_counted_(p_ref_counted) {
    instance_id_ = internal::gdextension_interface_object_register_instance(this, p_ref_counted);
}

Object::~Object() { internal::gdextension_interface_object_unregister_instance(instance_id_); }

const StringName &Object::get_class_static() {
    static const StringName name("Object");
    return name;
}

Error Object::_emit_signal(const Variant *p_arguments, size_t p_count) {
    static const GDExtensionMethodBindPtr bind = object_method("emit_signal");
    return static_cast<Error>(static_cast<int64_t>(call_bound(bind, this, p_arguments, p_count)));
}

Variant Object::_call_deferred(const Variant *p_arguments, size_t p_count) {
    static const GDExtensionMethodBindPtr bind = object_method("call_deferred");
    return call_bound(bind, this, p_arguments, p_count);
}

Error Object::connect(const StringName &p_signal, const Callable &p_callable, uint32_t p_flags) {
    static const GDExtensionMethodBindPtr bind = object_method("connect");
    const Variant arguments[] = {Variant(p_signal), Variant(p_callable), Variant(p_flags)};
    return static_cast<Error>(static_cast<int64_t>(call_bound(bind, this, arguments, 3)));
}

Object *ObjectDB::get_instance(uint64_t p_object_id) {
    return static_cast<Object *>(internal::gdextension_interface_object_get_instance_from_id(p_object_id));
}

const StringName &RefCounted::get_class_static() {
    static const StringName name("RefCounted");
    return name;
}

bool RefCounted::init_ref() {
    if (!reference()) return false;
    // The first reference takes over the count the object was born with.
    if (refcount_init_.exchange(0) == 1) unreference();
    return true;
}

bool RefCounted::reference() {
    int32_t count = refcount_.load();
    while (count > 0) {
        if (refcount_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

bool RefCounted::unreference() { return refcount_.fetch_sub(1) == 1; }

void Callable::callp(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
                     GDExtensionCallError &r_call_error) const {
    if (!custom_) {
        r_call_error = {GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL, 0, 0};
        return;
    }
    r_call_error = {GDEXTENSION_CALL_OK, 0, 0};
    custom_->call(p_arguments, p_argcount, r_return_value, r_call_error);
}

Variant Callable::callv(const Array &arguments) const {
    std::vector<const Variant *> pointers;
    for (int64_t i = 0; i < arguments.size(); ++i) pointers.push_back(&arguments[i]);
    Variant result;
    GDExtensionCallError error{};
    callp(pointers.data(), static_cast<int>(pointers.size()), result, error);
    return result;
}

} // namespace godot
