// Variant: storage, reference keeping for RefCounted objects, conversions.
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <cstdio>

#include <string>
#include <utility>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/memory.hpp>

namespace godot {

namespace {

RefCounted *as_ref_counted(Object *object) {
    return object && object->_is_ref_counted() ? static_cast<RefCounted *>(object) : nullptr;
}

template <class T, class Storage>
const T *held(const Storage &value) {
    return std::get_if<T>(&value);
}

} // namespace

Variant::Variant(bool value) : type_(BOOL), value_(value) {}
Variant::Variant(int64_t value) : type_(INT), value_(value) {}
Variant::Variant(const String &value) : type_(STRING), value_(value) {}
Variant::Variant(const StringName &value) : type_(STRING_NAME), value_(value) {}
Variant::Variant(const Dictionary &value) : type_(DICTIONARY), value_(value) {}
Variant::Variant(const Array &value) : type_(ARRAY), value_(value) {}
Variant::Variant(const PackedByteArray &value) : type_(PACKED_BYTE_ARRAY), value_(value) {}
Variant::Variant(const PackedStringArray &value) : type_(PACKED_STRING_ARRAY), value_(value) {}
Variant::Variant(const Callable &value) : type_(CALLABLE), value_(value) {}

Variant::Variant(const Object *value) : type_(OBJECT) {
    auto *object = const_cast<Object *>(value);
    if (RefCounted *counted = as_ref_counted(object); counted && !counted->init_ref()) object = nullptr;
    value_ = object;
}

Variant::Variant(const Variant &other) : type_(other.type_), value_(other.value_) {
    if (type_ != OBJECT) return;
    if (RefCounted *counted = as_ref_counted(std::get<Object *>(value_)); counted && !counted->reference()) {
        value_ = static_cast<Object *>(nullptr);
    }
}

Variant::Variant(Variant &&other) noexcept : type_(other.type_), value_(std::move(other.value_)) {
    other.type_ = NIL;
    other.value_ = std::monostate{};
}

Variant &Variant::operator=(const Variant &other) {
    if (this != &other) *this = Variant(other);
    return *this;
}

Variant &Variant::operator=(Variant &&other) noexcept {
    if (this != &other) {
        release_object();
        type_ = other.type_;
        value_ = std::move(other.value_);
        other.type_ = NIL;
        other.value_ = std::monostate{};
    }
    return *this;
}

Variant::~Variant() { release_object(); }

void Variant::release_object() {
    if (type_ != OBJECT) return;
    Object *object = std::get<Object *>(value_);
    value_ = static_cast<Object *>(nullptr);
    if (RefCounted *counted = as_ref_counted(object); counted && counted->unreference()) memdelete(object);
}

Variant::operator bool() const {
    switch (type_) {
        case NIL: return false;
        case BOOL: return *held<bool>(value_);
        case INT: return *held<int64_t>(value_) != 0;
        case OBJECT: return *held<Object *>(value_) != nullptr;
        case CALLABLE: return !held<Callable>(value_)->is_null();
        case STRING: return !held<String>(value_)->is_empty();
        case STRING_NAME: return !held<StringName>(value_)->is_empty();
        case DICTIONARY: return !held<Dictionary>(value_)->is_empty();
        case ARRAY: return !held<Array>(value_)->is_empty();
        case PACKED_BYTE_ARRAY: return !held<PackedByteArray>(value_)->is_empty();
        case PACKED_STRING_ARRAY: return !held<PackedStringArray>(value_)->is_empty();
        default: return false;
    }
}

Variant::operator int64_t() const {
    if (type_ == INT) return *held<int64_t>(value_);
    if (type_ == BOOL) return *held<bool>(value_) ? 1 : 0;
    return 0;
}

Variant::operator int32_t() const { return static_cast<int32_t>(static_cast<int64_t>(*this)); }
Variant::operator uint64_t() const { return static_cast<uint64_t>(static_cast<int64_t>(*this)); }
Variant::operator uint32_t() const { return static_cast<uint32_t>(static_cast<int64_t>(*this)); }

Variant::operator String() const {
    if (type_ == STRING) return *held<String>(value_);
    if (type_ == STRING_NAME) return String(*held<StringName>(value_));
    return stringify();
}

Variant::operator StringName() const {
    if (type_ == STRING_NAME) return *held<StringName>(value_);
    return StringName(static_cast<String>(*this));
}

Variant::operator Dictionary() const { return type_ == DICTIONARY ? *held<Dictionary>(value_) : Dictionary(); }

Variant::operator Array() const {
    Array out;
    if (type_ == ARRAY) return *held<Array>(value_);
    if (type_ == PACKED_BYTE_ARRAY) {
        const PackedByteArray &bytes = *held<PackedByteArray>(value_);
        for (int64_t i = 0; i < bytes.size(); ++i) out.push_back(static_cast<int64_t>(bytes[i]));
    } else if (type_ == PACKED_STRING_ARRAY) {
        const PackedStringArray &strings = *held<PackedStringArray>(value_);
        for (int64_t i = 0; i < strings.size(); ++i) out.push_back(strings[i]);
    }
    return out;
}

Variant::operator PackedByteArray() const {
    if (type_ == PACKED_BYTE_ARRAY) return *held<PackedByteArray>(value_);
    PackedByteArray out;
    if (type_ == ARRAY) {
        const Array &elements = *held<Array>(value_);
        for (int64_t i = 0; i < elements.size(); ++i) out.push_back(static_cast<uint8_t>(int64_t(elements[i])));
    }
    return out;
}

Variant::operator PackedStringArray() const {
    if (type_ == PACKED_STRING_ARRAY) return *held<PackedStringArray>(value_);
    PackedStringArray out;
    if (type_ == ARRAY) {
        const Array &elements = *held<Array>(value_);
        for (int64_t i = 0; i < elements.size(); ++i) out.push_back(String(elements[i]));
    }
    return out;
}

Variant::operator Callable() const { return type_ == CALLABLE ? *held<Callable>(value_) : Callable(); }

Variant::operator Object *() const { return type_ == OBJECT ? *held<Object *>(value_) : nullptr; }

bool Variant::operator==(const Variant &other) const { return type_ == other.type_ && value_ == other.value_; }

String Variant::stringify() const {
    switch (type_) {
        case NIL: return "<null>";
        case BOOL: return *held<bool>(value_) ? "true" : "false";
        case INT: return String(std::to_string(*held<int64_t>(value_)).c_str());
        case STRING: return *held<String>(value_);
        case STRING_NAME: return String(*held<StringName>(value_));
        case OBJECT: {
            const Object *object = *held<Object *>(value_);
            return object ? String(("<Object#" + std::to_string(object->get_instance_id()) + ">").c_str())
                          : String("<null>");
        }
        case CALLABLE: return "Callable";
        case DICTIONARY: {
            const Dictionary &entries = *held<Dictionary>(value_);
            const Array keys = entries.keys();
            String out = "{";
            for (int64_t i = 0; i < keys.size(); ++i) {
                if (i) out += ", ";
                out += keys[i].stringify() + String(": ") + entries[keys[i]].stringify();
            }
            return out + String("}");
        }
        default: {
            const Array elements = static_cast<Array>(*this);
            String out = "[";
            for (int64_t i = 0; i < elements.size(); ++i) {
                if (i) out += ", ";
                out += elements[i].stringify();
            }
            return out + String("]");
        }
    }
}

String Variant::get_type_name(Type type) {
    static const char *const names[VARIANT_MAX] = {
        "Nil",        "bool",        "int",           "float",         "String",
        "Vector2",    "Vector2i",    "Rect2",         "Rect2i",        "Vector3",
        "Vector3i",   "Transform2D", "Vector4",       "Vector4i",      "Plane",
        "Quaternion", "AABB",        "Basis",         "Transform3D",   "Projection",
        "Color",      "StringName",  "NodePath",      "RID",           "Object",
        "Callable",   "Signal",      "Dictionary",    "Array",         "PackedByteArray",
        "PackedInt32Array", "PackedInt64Array", "PackedFloat32Array", "PackedFloat64Array",
        "PackedStringArray", "PackedVector2Array", "PackedVector3Array", "PackedColorArray",
        "PackedVector4Array"};
    return type >= 0 && type < VARIANT_MAX ? String(names[type]) : String("<invalid type>");
}

bool Variant::can_convert_strict(Type from, Type to) {
    if (from == to || to == NIL) return true;
    if (from == NIL) return to == OBJECT;
    const bool packed_from = from >= PACKED_BYTE_ARRAY && from <= PACKED_VECTOR4_ARRAY;
    const bool packed_to = to >= PACKED_BYTE_ARRAY && to <= PACKED_VECTOR4_ARRAY;
    switch (to) {
        case BOOL: return from == INT || from == FLOAT;
        case INT: return from == BOOL || from == FLOAT;
        case FLOAT: return from == INT || from == BOOL;
        case STRING: return from == STRING_NAME || from == NODE_PATH;
        case STRING_NAME: return from == STRING;
        case NODE_PATH: return from == STRING;
        case ARRAY: return packed_from;
        default: return packed_to && from == ARRAY;
    }
}

} // namespace godot

namespace godot {

void UtilityFunctions::push_error_internal(const Variant *p_args, int p_count) {
    std::string text;
    for (int i = 0; i < p_count; ++i) {
        const CharString bytes = p_args[i].stringify().utf8();
        text.append(bytes.get_data(), static_cast<size_t>(bytes.length()));
    }
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
}

} // namespace godot
