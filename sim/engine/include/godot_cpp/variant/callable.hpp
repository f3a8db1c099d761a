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

    // Queues the call for the main thread, as Object::call_deferred does;
    // safe from any thread. The engine reports nothing back.
    template <typename... Args>
    void call_deferred(const Args &...p_args) const;

    // The engine's side of a queued call: what the callable belongs to and
    // how it shows in the engine's messages.
    uint64_t get_object_id() const { return custom_ ? static_cast<uint64_t>(custom_->get_object()) : 0; }
    String text_for_engine() const { return custom_ ? custom_->get_as_text() : String("null::null"); }

    bool operator==(const Callable &other) const { return custom_ == other.custom_; }
    bool operator!=(const Callable &other) const { return !(*this == other); }

private:
    void _call_deferred(const Variant **p_arguments, int p_argcount) const;

    std::shared_ptr<CallableCustom> custom_;
};

} // namespace godot
