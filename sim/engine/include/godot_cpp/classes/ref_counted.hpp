// An object freed when its last reference goes, on the thread that drops it.
#pragma once

#include <atomic>
#include <cstdint>

#include <godot_cpp/classes/object.hpp>

namespace godot {

class RefCounted : public Object {
public:
    RefCounted() : Object(true) {}

    static const StringName &get_class_static();
    const StringName *_get_extension_class_name() const override { return &get_class_static(); }

    // Takes the first reference, or another one.
    bool init_ref();
    // Adds a reference; false once the count has reached zero, when the
    // object is being freed and must not be revived.
    bool reference();
    // Drops a reference; true when it was the last, and the caller frees.
    bool unreference();
    int32_t get_reference_count() const { return refcount_.load(); }

protected:
    static void _bind_methods() {}

private:
    std::atomic<int32_t> refcount_{1};
    std::atomic<int32_t> refcount_init_{1};
};

} // namespace godot
