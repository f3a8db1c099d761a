// Objects as the binding sees them: each is the wrapper of an object the
// engine constructs and destroys, and reaches the engine's Object methods
// through their method binds.
#include <godot_cpp/classes/object.hpp>

#include <vector>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/godot.hpp>

namespace godot {

namespace internal {
thread_local const StringName *constructing_extension_class = nullptr;
} // namespace internal

namespace {

// The engine frees the wrapper of one of its own classes through its binding;
// an extension class's wrapper is its instance, freed by free_instance_func.
void free_engine_class_wrapper(void *, void *, void *p_binding) { delete static_cast<Object *>(p_binding); }
const GDExtensionInstanceBindingCallbacks engine_class_binding{nullptr, &free_engine_class_wrapper, nullptr};
const GDExtensionInstanceBindingCallbacks extension_class_binding{nullptr, nullptr, nullptr};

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
        bind, self->_owner, reinterpret_cast<const GDExtensionConstVariantPtr *>(pointers),
        static_cast<GDExtensionInt>(count), &result, &error);
    return result;
}

} // namespace

Object::Object(bool p_ref_counted) : ref_counted_(p_ref_counted) {
    const StringName *extension_class = internal::constructing_extension_class;
    internal::constructing_extension_class = nullptr;
    const StringName &engine_class = p_ref_counted ? RefCounted::get_class_static() : Object::get_class_static();
    _owner = internal::gdextension_interface_classdb_construct_object3(&engine_class);
    if (extension_class) internal::gdextension_interface_object_set_instance(_owner, extension_class, this);
    internal::gdextension_interface_object_set_instance_binding(
        _owner, internal::library, this, extension_class ? &extension_class_binding : &engine_class_binding);
    instance_id_ = internal::gdextension_interface_object_get_instance_id(_owner);
}

// The engine is destroying the object; there is nothing left to tell it.
Object::~Object() = default;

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
    GDExtensionObjectPtr object = internal::gdextension_interface_object_get_instance_from_id(p_object_id);
    if (!object) return nullptr;
    return static_cast<Object *>(
        internal::gdextension_interface_object_get_instance_binding(object, internal::library, &engine_class_binding));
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

// The engine's own Callable method, looked up once: it queues the call and
// returns nothing, as the engine's does.
void Callable::_call_deferred(const Variant **p_arguments, int p_argcount) const {
    static const GDExtensionPtrBuiltInMethod method = [] {
        const StringName name("call_deferred");
        return internal::gdextension_interface_variant_get_ptr_builtin_method(GDEXTENSION_VARIANT_TYPE_CALLABLE, &name,
                                                                              3286317445);
    }();
    method(const_cast<Callable *>(this), reinterpret_cast<const GDExtensionConstTypePtr *>(p_arguments), nullptr,
           p_argcount);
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
