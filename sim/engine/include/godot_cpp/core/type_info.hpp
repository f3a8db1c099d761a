// The engine value type of each C++ parameter or return type that a bound
// method may use. A type without an entry does not compile, which is the
// point: the engine could not pass it either.
#pragma once

#include <type_traits>

#include <gdextension_interface.h>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

class Object;

template <class T, class = void>
struct GetTypeInfo;

#define GODOT_SIM_TYPE_INFO(m_type, m_variant_type)                                   \
    template <>                                                                       \
    struct GetTypeInfo<m_type> {                                                      \
        static constexpr GDExtensionVariantType VARIANT_TYPE = m_variant_type;        \
    };

GODOT_SIM_TYPE_INFO(void, GDEXTENSION_VARIANT_TYPE_NIL)
GODOT_SIM_TYPE_INFO(bool, GDEXTENSION_VARIANT_TYPE_BOOL)
GODOT_SIM_TYPE_INFO(String, GDEXTENSION_VARIANT_TYPE_STRING)
GODOT_SIM_TYPE_INFO(StringName, GDEXTENSION_VARIANT_TYPE_STRING_NAME)
GODOT_SIM_TYPE_INFO(Dictionary, GDEXTENSION_VARIANT_TYPE_DICTIONARY)
GODOT_SIM_TYPE_INFO(Array, GDEXTENSION_VARIANT_TYPE_ARRAY)
GODOT_SIM_TYPE_INFO(PackedByteArray, GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY)
GODOT_SIM_TYPE_INFO(PackedStringArray, GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY)
GODOT_SIM_TYPE_INFO(Callable, GDEXTENSION_VARIANT_TYPE_CALLABLE)
GODOT_SIM_TYPE_INFO(Variant, GDEXTENSION_VARIANT_TYPE_NIL)
GODOT_SIM_TYPE_INFO(Object *, GDEXTENSION_VARIANT_TYPE_OBJECT)

#undef GODOT_SIM_TYPE_INFO

// Every integer type is the engine's 64-bit int.
template <class T>
struct GetTypeInfo<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr GDExtensionVariantType VARIANT_TYPE = GDEXTENSION_VARIANT_TYPE_INT;
};

// How a bound method receives one argument from the engine's Variant.
template <class T>
struct VariantCaster {
    static std::decay_t<T> cast(const Variant &p_variant) { return static_cast<std::decay_t<T>>(p_variant); }
};

template <>
struct VariantCaster<const Variant &> {
    static const Variant &cast(const Variant &p_variant) { return p_variant; }
};

} // namespace godot
