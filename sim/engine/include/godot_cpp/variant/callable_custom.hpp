// A callable implemented by the extension (or by a test standing in for a
// script): the engine calls it with its arguments. The members are those
// the engine's binding asks of one.
#pragma once

#include <cstdint>

#include <gdextension_interface.h>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/string.hpp>

namespace godot {

class Variant;

class CallableCustom {
public:
    typedef bool (*CompareEqualFunc)(const CallableCustom *p_a, const CallableCustom *p_b);
    typedef bool (*CompareLessFunc)(const CallableCustom *p_a, const CallableCustom *p_b);

    virtual ~CallableCustom() = default;

    virtual uint32_t hash() const = 0;
    virtual String get_as_text() const = 0;
    virtual CompareEqualFunc get_compare_equal_func() const = 0;
    virtual CompareLessFunc get_compare_less_func() const = 0;
    virtual bool is_valid() const { return true; }
    // The object the callable belongs to, null when none. The engine drops a
    // deferred call of a callable whose object is gone.
    virtual ObjectID get_object() const = 0;
    virtual int get_argument_count(bool &r_is_valid) const {
        r_is_valid = false;
        return 0;
    }
    virtual void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
                      GDExtensionCallError &r_call_error) const = 0;
};

} // namespace godot
