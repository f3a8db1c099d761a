// Object allocation as the binding layer does it. Engine objects are made
// and freed by the engine: memnew names the extension class about to be
// constructed, memdelete asks the engine to destroy the object, which frees
// the wrapper. From api 4.7 on, memnew of a reference-counted class hands
// back a Ref<T> that owns the new object.
#pragma once

#include <type_traits>

#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/godot.hpp>

namespace godot {

class RefCounted;
template <class T>
class Ref;

template <class T>
void _pre_initialize() {
    if constexpr (std::is_base_of_v<Wrapped, T>) {
        internal::constructing_extension_class = T::_gde_is_extension_class ? &T::get_class_static() : nullptr;
    }
}

template <class T>
auto _post_initialize(T *p_object) {
    if constexpr (std::is_base_of_v<RefCounted, T>) {
        return Ref<T>(p_object);
    } else {
        return p_object;
    }
}

template <class T>
void memdelete(T *p_object) {
    if constexpr (std::is_base_of_v<Wrapped, T>) {
        internal::gdextension_interface_object_destroy(p_object->_owner);
    } else {
        delete p_object;
    }
}

} // namespace godot

// m_class may carry constructor arguments, as in memnew(T(a, b)).
#define memnew(m_class)                                                                 \
    (::godot::_pre_initialize<std::remove_pointer_t<decltype(new m_class)>>(),         \
     ::godot::_post_initialize(new m_class))
