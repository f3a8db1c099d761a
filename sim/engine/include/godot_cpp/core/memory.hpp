// Object allocation as the binding layer does it. From api 4.7 on, memnew of
// a reference-counted class hands back a Ref<T> that owns the new object.
#pragma once

#include <type_traits>

namespace godot {

class RefCounted;
template <class T>
class Ref;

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
    delete p_object;
}

} // namespace godot

#define memnew(m_class) ::godot::_post_initialize(new m_class)
