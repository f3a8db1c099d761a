// Object lookup by instance id, and MethodInfo, which describes a signal.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include <godot_cpp/core/property_info.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

class Object;

class ObjectDB {
public:
    // The object with this id, or null once it has been freed. Callable from
    // any thread; it does not keep the object alive, so a caller must know
    // by other means that the object is not being freed concurrently.
    static Object *get_instance(uint64_t p_object_id);
};

struct MethodInfo {
    StringName name;
    PropertyInfo return_val;
    uint32_t flags = METHOD_FLAGS_DEFAULT;
    int id = 0;
    std::vector<PropertyInfo> arguments;
    std::vector<Variant> default_arguments;

    MethodInfo() = default;
    template <typename... Args>
    MethodInfo(StringName p_name, const Args &...p_arguments) : name(p_name), arguments{p_arguments...} {
        static_assert((std::is_same_v<Args, PropertyInfo> && ...), "signal arguments are PropertyInfo");
    }
};

} // namespace godot
