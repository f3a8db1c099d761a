// The engine's base object: instance id, signals and deferred calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

class Object : public Wrapped {
public:
    enum ConnectFlags {
        CONNECT_DEFERRED = 1,
        CONNECT_PERSIST = 2,
        CONNECT_ONE_SHOT = 4,
        CONNECT_REFERENCE_COUNTED = 8,
    };
    enum {
        NOTIFICATION_POSTINITIALIZE = 0,
        // The engine is about to free the object: the last moment it is whole.
        NOTIFICATION_PREDELETE = 1,
    };

    Object() : Object(false) {}
    ~Object() override;

    static const StringName &get_class_static();
    const StringName *_get_extension_class_name() const override { return &get_class_static(); }

    uint64_t get_instance_id() const { return instance_id_; }

    // Calls the connected callables now, on this thread.
    template <typename... Args>
    Error emit_signal(const StringName &p_signal, const Args &...p_args) {
        const Variant arguments[] = {Variant(p_signal), Variant(p_args)...};
        return _emit_signal(arguments, sizeof...(Args) + 1);
    }

    // Queues the call for the main thread; safe from any thread. The call is
    // dropped if the object is gone by then. Always returns nil.
    template <typename... Args>
    Variant call_deferred(const StringName &p_method, const Args &...p_args) {
        const Variant arguments[] = {Variant(p_method), Variant(p_args)...};
        return _call_deferred(arguments, sizeof...(Args) + 1);
    }

    Error connect(const StringName &p_signal, const Callable &p_callable, uint32_t p_flags = 0);

    // For the engine: whether the object is a RefCounted.
    bool _is_ref_counted() const { return ref_counted_; }

protected:
    explicit Object(bool p_ref_counted);
    static void _bind_methods() {}
    void _notification(int) {}

private:
    Error _emit_signal(const Variant *p_arguments, size_t p_count);
    Variant _call_deferred(const Variant *p_arguments, size_t p_count);

    const bool ref_counted_;
    uint64_t instance_id_ = 0;
};

} // namespace godot
