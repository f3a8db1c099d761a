// A counted reference to a RefCounted object.
#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/memory.hpp>

namespace godot {

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T *p_reference) {
        if (p_reference && p_reference->init_ref()) reference_ = p_reference;
    }
    Ref(const Ref &p_from) { ref(p_from.reference_); }
    template <class U>
    Ref(const Ref<U> &p_from) {
        ref(p_from.ptr());
    }
    Ref(Ref &&p_from) noexcept : reference_(p_from.reference_) { p_from.reference_ = nullptr; }
    ~Ref() { unref(); }

    Ref &operator=(const Ref &p_from) {
        if (p_from.reference_ != reference_) {
            T *keep = p_from.reference_;
            unref();
            ref(keep);
        }
        return *this;
    }
    Ref &operator=(Ref &&p_from) noexcept {
        if (this != &p_from) {
            unref();
            reference_ = p_from.reference_;
            p_from.reference_ = nullptr;
        }
        return *this;
    }

    T *ptr() const { return reference_; }
    T *operator->() const { return reference_; }
    T &operator*() const { return *reference_; }
    bool is_valid() const { return reference_ != nullptr; }
    bool is_null() const { return reference_ == nullptr; }
    bool operator==(const T *p_other) const { return reference_ == p_other; }
    bool operator!=(const T *p_other) const { return reference_ != p_other; }

    void unref() {
        if (reference_ && reference_->unreference()) memdelete(reference_);
        reference_ = nullptr;
    }
    void instantiate() { *this = memnew(T); }

private:
    void ref(T *p_reference) {
        if (p_reference && p_reference->reference()) reference_ = p_reference;
    }

    T *reference_ = nullptr;
};

} // namespace godot
