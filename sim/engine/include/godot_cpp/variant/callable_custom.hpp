// A callable implemented by the extension (or by a test standing in for a
// script): the engine calls it with its arguments.
#pragma once

#include <cstdint>

#include <gdextension_interface.h>
#include <godot_cpp/variant/string.hpp>

namespace godot {

class Variant;

class CallableCustom {
public:
    virtual ~CallableCustom() = default;

    virtual uint32_t hash() const = 0;
    virtual String get_as_text() const = 0;
    virtual bool is_valid() const { return true; }
    // The object the callable belongs to, 0 when none.
    virtual uint64_t get_object() const = 0;
    virtual void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
                      GDExtensionCallError &r_call_error) const = 0;
};

} // namespace godot
