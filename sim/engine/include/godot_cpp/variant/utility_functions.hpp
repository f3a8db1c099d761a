// The engine's global utility functions, for the few the library calls.
#pragma once

#include <godot_cpp/variant/variant.hpp>

namespace godot {

class UtilityFunctions {
public:
    // The engine prints each argument's text, joined, to its error output.
    template <typename... Args>
    static void push_error(const Variant &p_arg1, const Args &...p_args) {
        const Variant arguments[] = {p_arg1, Variant(p_args)...};
        push_error_internal(arguments, 1 + sizeof...(p_args));
    }

private:
    static void push_error_internal(const Variant *p_args, int p_count);
};

} // namespace godot
