// A reference to something the engine can call, such as a script's signal
// handler. Copies share the one target.
#pragma once

#include <memory>

#include <gdextension_interface.h>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable_custom.hpp>

namespace godot {

class Variant;

class Callable {
public:
    Callable() = default;
    // Takes ownership of `custom`.
    explicit Callable(CallableCustom *custom) : custom_(custom) {}

    bool is_valid() const { return custom_ && custom_->is_valid(); }
    bool is_null() const { return !custom_; }
    Variant callv(const Array &arguments) const;
    // The engine's way in: arguments by pointer, the outcome in r_call_error.
    void callp(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
               GDExtensionCallError &r_call_error) const;

    bool operator==(const Callable &other) const { return custom_ == other.custom_; }
    bool operator!=(const Callable &other) const { return !(*this == other); }

private:
    std::shared_ptr<CallableCustom> custom_;
};

} // namespace godot
