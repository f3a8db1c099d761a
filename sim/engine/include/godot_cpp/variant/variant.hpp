// The engine's dynamically typed value, for the types Vora passes. A Variant
// holding a reference-counted object keeps it alive, as in the engine.
#pragma once

#include <cstdint>
#include <variant>

#include <gdextension_interface.h>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>

namespace godot {

class Object;

class Variant {
public:
    enum Type {
        NIL,
        BOOL,
        INT,
        FLOAT,
        STRING,
        VECTOR2,
        VECTOR2I,
        RECT2,
        RECT2I,
        VECTOR3,
        VECTOR3I,
        TRANSFORM2D,
        VECTOR4,
        VECTOR4I,
        PLANE,
        QUATERNION,
        AABB,
        BASIS,
        TRANSFORM3D,
        PROJECTION,
        COLOR,
        STRING_NAME,
        NODE_PATH,
        RID,
        OBJECT,
        CALLABLE,
        SIGNAL,
        DICTIONARY,
        ARRAY,
        PACKED_BYTE_ARRAY,
        PACKED_INT32_ARRAY,
        PACKED_INT64_ARRAY,
        PACKED_FLOAT32_ARRAY,
        PACKED_FLOAT64_ARRAY,
        PACKED_STRING_ARRAY,
        PACKED_VECTOR2_ARRAY,
        PACKED_VECTOR3_ARRAY,
        PACKED_COLOR_ARRAY,
        PACKED_VECTOR4_ARRAY,
        VARIANT_MAX
    };

    Variant() = default;
    Variant(bool value);
    Variant(int64_t value);
    Variant(int32_t value) : Variant(static_cast<int64_t>(value)) {}
    Variant(uint32_t value) : Variant(static_cast<int64_t>(value)) {}
    // Stored as the signed 64-bit integer with the same bits, as the engine does.
    Variant(uint64_t value) : Variant(static_cast<int64_t>(value)) {}
    Variant(const char *latin1) : Variant(String(latin1)) {}
    Variant(const String &value);
    Variant(const StringName &value);
    Variant(const Dictionary &value);
    Variant(const Array &value);
    Variant(const PackedByteArray &value);
    Variant(const PackedStringArray &value);
    Variant(const Callable &value);
    Variant(const Object *value);
    // A pointer to a Variant would silently become a bool.
    Variant(const Variant *) = delete;

    Variant(const Variant &other);
    Variant(Variant &&other) noexcept;
    Variant &operator=(const Variant &other);
    Variant &operator=(Variant &&other) noexcept;
    ~Variant();

    Type get_type() const { return type_; }

    // Conversions as the engine makes them: a mismatched type gives the
    // target type's empty value, numbers and booleans convert into each
    // other, and an Array converts element by element into a packed array.
    operator bool() const;
    operator int64_t() const;
    operator int32_t() const;
    operator uint64_t() const;
    operator uint32_t() const;
    operator String() const;
    operator StringName() const;
    operator Dictionary() const;
    operator Array() const;
    operator PackedByteArray() const;
    operator PackedStringArray() const;
    operator Callable() const;
    operator Object *() const;

    // Same type and equal contents.
    bool operator==(const Variant &other) const;
    bool operator!=(const Variant &other) const { return !(*this == other); }

    String stringify() const;
    static String get_type_name(Type type);
    // Whether the engine's method calls accept a value of type `from` for a
    // parameter of type `to`.
    static bool can_convert_strict(Type from, Type to);

private:
    using Storage = std::variant<std::monostate, bool, int64_t, String, StringName, Dictionary, Array,
                                 PackedByteArray, PackedStringArray, Callable, Object *>;

    void release_object();

    Type type_ = NIL;
    Storage value_;
};

template <typename... Args>
void Callable::call_deferred(const Args &...p_args) const {
    const Variant arguments[sizeof...(Args) + 1] = {Variant(p_args)..., Variant()};
    const Variant *pointers[sizeof...(Args) + 1] = {};
    for (size_t i = 0; i < sizeof...(Args); ++i) pointers[i] = &arguments[i];
    _call_deferred(pointers, static_cast<int>(sizeof...(Args)));
}

} // namespace godot
