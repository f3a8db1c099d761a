// A bound member function: its engine-visible shape, taken from the member
// function pointer's type, and the call that unpacks Variant arguments.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <gdextension_interface.h>
#include <godot_cpp/core/type_info.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

class Object;

class MethodBind {
public:
    virtual ~MethodBind() = default;

    StringName name;
    StringName instance_class;
    std::vector<StringName> argument_names;
    std::vector<Variant> default_arguments;

    virtual bool is_const() const = 0;
    virtual bool has_return() const = 0;
    virtual GDExtensionVariantType return_type() const = 0;
    virtual std::vector<GDExtensionVariantType> argument_types() const = 0;
    // The engine has checked the count and the types of the arguments.
    virtual Variant call(Object *p_instance, const Variant *const *p_arguments) const = 0;
};

template <class T, bool IsConst, class R, class... P>
class MethodBindT final : public MethodBind {
public:
    using Method = std::conditional_t<IsConst, R (T::*)(P...) const, R (T::*)(P...)>;

    explicit MethodBindT(Method p_method) : method_(p_method) { instance_class = T::get_class_static(); }

    bool is_const() const override { return IsConst; }
    bool has_return() const override { return !std::is_void_v<R>; }
    GDExtensionVariantType return_type() const override { return GetTypeInfo<std::decay_t<R>>::VARIANT_TYPE; }
    std::vector<GDExtensionVariantType> argument_types() const override {
        return {GetTypeInfo<std::decay_t<P>>::VARIANT_TYPE...};
    }
    Variant call(Object *p_instance, const Variant *const *p_arguments) const override {
        return invoke(static_cast<T *>(p_instance), p_arguments, std::index_sequence_for<P...>{});
    }

private:
    template <size_t... I>
    Variant invoke(T *p_self, const Variant *const *p_arguments, std::index_sequence<I...>) const {
        (void)p_arguments;
        if constexpr (std::is_void_v<R>) {
            (p_self->*method_)(VariantCaster<P>::cast(*p_arguments[I])...);
            return Variant();
        } else {
            return Variant((p_self->*method_)(VariantCaster<P>::cast(*p_arguments[I])...));
        }
    }

    Method method_;
};

template <class T, class R, class... P>
MethodBind *create_method_bind(R (T::*p_method)(P...)) {
    return new MethodBindT<T, false, R, P...>(p_method);
}

template <class T, class R, class... P>
MethodBind *create_method_bind(R (T::*p_method)(P...) const) {
    return new MethodBindT<T, true, R, P...>(p_method);
}

} // namespace godot
