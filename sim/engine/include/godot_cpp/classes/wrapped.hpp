// The base of every object the binding layer wraps, and GDCLASS, which
// gives an extension class its engine name and its registration hooks.
#pragma once

#include <gdextension_interface.h>
#include <godot_cpp/variant/string_name.hpp>

namespace godot {

class ClassDB;

namespace internal {
// The extension class whose object this thread is constructing, set just
// before its constructor runs; null while an engine class is made.
extern thread_local const StringName *constructing_extension_class;
} // namespace internal

// The C++ side of an engine object. The engine owns the object itself
// (`_owner`) and frees it; the wrapper goes with it.
class Wrapped {
public:
    Wrapped(const Wrapped &) = delete;
    Wrapped &operator=(const Wrapped &) = delete;
    virtual ~Wrapped() = default;

    // The engine's name of the object's most derived class.
    virtual const StringName *_get_extension_class_name() const = 0;

    // Classes declared with GDCLASS say true.
    static constexpr bool _gde_is_extension_class = false;

    GDExtensionObjectPtr _owner = nullptr;

protected:
    Wrapped() = default;
};

} // namespace godot

#define GDCLASS(m_class, m_inherits)                                                   \
private:                                                                               \
    friend class ::godot::ClassDB;                                                     \
                                                                                       \
public:                                                                                \
    using self_type = m_class;                                                         \
    using parent_type = m_inherits;                                                    \
    static constexpr bool _gde_is_extension_class = true;                              \
    static const ::godot::StringName &get_class_static() {                             \
        static const ::godot::StringName name(#m_class);                               \
        return name;                                                                   \
    }                                                                                  \
    static const ::godot::StringName &get_parent_class_static() {                      \
        return m_inherits::get_class_static();                                         \
    }                                                                                  \
    const ::godot::StringName *_get_extension_class_name() const override {           \
        return &get_class_static();                                                    \
    }                                                                                  \
                                                                                       \
private:
