// Stand-in for the C++/WinRT base header: projected handles, errors, strings,
// GUIDs and the small value types every namespace header builds on.
//
// This is our own code. It mirrors the names, namespaces and signatures of
// the real projection for the subset Vora calls, so that the same backend
// sources build against it on Linux and against the Windows SDK on Windows.
// Anything below that says "stand-in only" does not exist in the real header;
// product code must not use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace winrt_sim::detail {

// The object behind every projected handle. Handles share it through a
// shared_ptr, which is what makes copies of a handle one object and lets weak
// references expire with the last strong one.
class Object {
public:
    virtual ~Object();
};

// Tag of the stand-in's constructors that wrap an object into a handle.
struct take_t {
    explicit take_t() = default;
};
inline constexpr take_t take{};

// Calling through a null handle crashes in the real projection; the stand-in
// stops the process with a message naming the call instead of succeeding.
[[noreturn]] void null_call(char const* what) noexcept;

} // namespace winrt_sim::detail

namespace winrt {

struct hresult {
    std::int32_t value{};

    constexpr hresult() noexcept = default;
    constexpr hresult(std::int32_t const code) noexcept : value(code) {}
    constexpr operator std::int32_t() const noexcept { return value; }
};

// Immutable UTF-16 text. wchar_t is 32-bit on Linux, so the stand-in keeps one
// UTF-16 code unit per wchar_t element: c_str(), size() and the view then
// behave as on Windows. A wide literal outside the BMP becomes a surrogate pair.
struct hstring {
    hstring() noexcept = default;
    hstring(wchar_t const* value);
    hstring(wchar_t const* value, std::uint32_t size);
    explicit hstring(std::wstring_view value);

    // Stand-in only: platform text built from raw UTF-16 code units, valid or
    // not (the world uses it for advertised names).
    explicit hstring(std::u16string const& units);

    wchar_t const* c_str() const noexcept { return units_.c_str(); }
    wchar_t const* data() const noexcept { return units_.data(); }
    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(units_.size()); }
    bool empty() const noexcept { return units_.empty(); }
    wchar_t const* begin() const noexcept { return units_.data(); }
    wchar_t const* end() const noexcept { return units_.data() + units_.size(); }
    operator std::wstring_view() const noexcept { return units_; }

    friend bool operator==(hstring const& a, hstring const& b) noexcept { return a.units_ == b.units_; }
    friend bool operator!=(hstring const& a, hstring const& b) noexcept { return a.units_ != b.units_; }
    friend bool operator<(hstring const& a, hstring const& b) noexcept { return a.units_ < b.units_; }

private:
    std::wstring units_;
};

struct guid {
    std::uint32_t Data1{};
    std::uint16_t Data2{};
    std::uint16_t Data3{};
    std::uint8_t Data4[8]{};

    guid() noexcept = default;
    constexpr guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> const& d4) noexcept
        : Data1(d1), Data2(d2), Data3(d3), Data4{d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]} {}
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces; anything
    // else throws hresult_invalid_argument.
    explicit guid(std::string_view value);
};
bool operator==(guid const& a, guid const& b) noexcept;
bool operator!=(guid const& a, guid const& b) noexcept;
bool operator<(guid const& a, guid const& b) noexcept;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_string(std::wstring_view value);
// UTF-8 to UTF-16; malformed input becomes U+FFFD.
hstring to_hstring(std::string_view value);
// Lower-case text in braces, "{0000180d-0000-1000-8000-00805f9b34fb}".
hstring to_hstring(guid const& value);

// hresult_error is not a std::exception, on purpose: code that catches
// std::exception does not catch platform errors.
struct hresult_error {
    hresult_error() noexcept;  // E_FAIL
    explicit hresult_error(hresult const code) noexcept;
    hresult_error(hresult const code, hstring const& message);

    hresult code() const noexcept { return code_; }
    // The attached message when the attached error information has the same
    // code, else the system message text for the code; either trimmed of
    // trailing CR, LF and spaces. Empty for a code the system has no text for.
    hstring message() const noexcept;

    // Stand-in only: attached error information carrying its own code
    // (see winrt_sim::make_error).
    hresult_error(winrt_sim::detail::take_t, hresult code, hresult info_code, hstring const& info_message);
    // Stand-in only: copies the code and the attached information of another error.
    hresult_error(winrt_sim::detail::take_t, hresult_error const& from) : hresult_error(from) {}

private:
    hresult code_;
    hresult info_code_;
    hstring info_message_;
    bool has_info_ = false;
};

#define WINRT_SIM_HRESULT_SUBCLASS(Name, Code)                                                                   \
    struct Name : hresult_error {                                                                                \
        Name() noexcept : hresult_error(hresult(static_cast<std::int32_t>(Code))) {}                             \
        Name(hstring const& message) : hresult_error(hresult(static_cast<std::int32_t>(Code)), message) {}       \
        Name(winrt_sim::detail::take_t, hresult_error const& from) : hresult_error(winrt_sim::detail::take, from) {} \
    };

WINRT_SIM_HRESULT_SUBCLASS(hresult_access_denied, 0x80070005u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_wrong_thread, 0x8001010Eu)
WINRT_SIM_HRESULT_SUBCLASS(hresult_not_implemented, 0x80004001u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_invalid_argument, 0x80070057u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_out_of_bounds, 0x8000000Bu)
WINRT_SIM_HRESULT_SUBCLASS(hresult_no_interface, 0x80004002u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_class_not_available, 0x80040111u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_class_not_registered, 0x80040154u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_changed_state, 0x8000000Cu)
WINRT_SIM_HRESULT_SUBCLASS(hresult_illegal_method_call, 0x8000000Eu)
WINRT_SIM_HRESULT_SUBCLASS(hresult_illegal_state_change, 0x8000000Du)
WINRT_SIM_HRESULT_SUBCLASS(hresult_illegal_delegate_assignment, 0x80000018u)
WINRT_SIM_HRESULT_SUBCLASS(hresult_canceled, 0x800704C7u)

#undef WINRT_SIM_HRESULT_SUBCLASS

// E_OUTOFMEMORY throws std::bad_alloc, each code above its subclass, any
// other code hresult_error.
[[noreturn]] void throw_hresult(hresult const result);
inline void check_hresult(hresult const result) {
    if (result.value < 0) throw_hresult(result);
}

struct event_token {
    std::int64_t value{};
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(event_token const& a, event_token const& b) noexcept { return a.value == b.value; }
    friend bool operator!=(event_token const& a, event_token const& b) noexcept { return a.value != b.value; }
};

template <typename T>
struct array_view {
    using value_type = std::remove_const_t<T>;
    using size_type = std::uint32_t;
    using pointer = T*;
    using reference = T&;
    using iterator = T*;

    array_view() noexcept = default;
    array_view(pointer data, size_type size) noexcept : data_(data), size_(size) {}
    template <typename C, std::size_t N, typename = std::enable_if_t<std::is_convertible_v<C*, T*>>>
    array_view(C (&value)[N]) noexcept : data_(value), size_(static_cast<size_type>(N)) {}
    template <typename C, typename = std::enable_if_t<std::is_convertible_v<C*, T*>>>
    array_view(std::vector<C>& value) noexcept : data_(value.data()), size_(static_cast<size_type>(value.size())) {}
    template <typename C, typename = std::enable_if_t<std::is_convertible_v<C const*, T*>>>
    array_view(std::vector<C> const& value) noexcept
        : data_(value.data()), size_(static_cast<size_type>(value.size())) {}
    template <typename C, std::size_t N, typename = std::enable_if_t<std::is_convertible_v<C*, T*>>>
    array_view(std::array<C, N>& value) noexcept : data_(value.data()), size_(static_cast<size_type>(N)) {}
    template <typename C, std::size_t N, typename = std::enable_if_t<std::is_convertible_v<C const*, T*>>>
    array_view(std::array<C, N> const& value) noexcept : data_(value.data()), size_(static_cast<size_type>(N)) {}

    pointer data() const noexcept { return data_; }
    size_type size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() const noexcept { return data_; }
    iterator end() const noexcept { return data_ + size_; }
    reference operator[](size_type i) const noexcept { return data_[i]; }

private:
    pointer data_ = nullptr;
    size_type size_ = 0;
};

} // namespace winrt

namespace winrt::Windows::Foundation {

// Base of every projected runtime class and interface handle: a reference-
// counted pointer to the object, null when built from nullptr.
struct IInspectable {
    IInspectable() noexcept = default;
    IInspectable(std::nullptr_t) noexcept {}
    // Stand-in only.
    IInspectable(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : object_(std::move(object)) {}

    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Query for another interface or class of the same object: as() throws
    // hresult_no_interface when the object lacks it, try_as() gives null.
    template <typename To>
    To as() const {
        if (!object_) winrt_sim::detail::null_call("IInspectable.as");
        if (!To::sim_accepts(object_.get())) throw hresult_no_interface();
        return To(winrt_sim::detail::take, object_);
    }
    template <typename To>
    To try_as() const noexcept {
        if (!object_ || !To::sim_accepts(object_.get())) return To(nullptr);
        return To(winrt_sim::detail::take, object_);
    }

    static bool sim_accepts(winrt_sim::detail::Object const*) noexcept { return true; }
    // Stand-in only.
    std::shared_ptr<winrt_sim::detail::Object> const& sim_object() const noexcept { return object_; }

protected:
    std::shared_ptr<winrt_sim::detail::Object> object_;
};

inline bool operator==(IInspectable const& a, IInspectable const& b) noexcept { return a.sim_object() == b.sim_object(); }
inline bool operator!=(IInspectable const& a, IInspectable const& b) noexcept { return !(a == b); }
inline bool operator==(IInspectable const& a, std::nullptr_t) noexcept { return !a; }
inline bool operator!=(IInspectable const& a, std::nullptr_t) noexcept { return static_cast<bool>(a); }
inline bool operator==(std::nullptr_t, IInspectable const& b) noexcept { return !b; }
inline bool operator!=(std::nullptr_t, IInspectable const& b) noexcept { return static_cast<bool>(b); }

} // namespace winrt::Windows::Foundation

namespace winrt {

// A weak reference: get() gives null once the last strong handle is gone.
// operator bool means "was made from an object", not "the object is alive".
template <typename T>
struct weak_ref {
    weak_ref(std::nullptr_t = nullptr) noexcept {}
    weak_ref(T const& object) noexcept : ref_(object.sim_object()), made_(static_cast<bool>(object)) {}

    T get() const noexcept {
        auto object = ref_.lock();
        if (!object) return T(nullptr);
        return T(winrt_sim::detail::take, std::move(object));
    }
    explicit operator bool() const noexcept { return made_; }

private:
    std::weak_ptr<winrt_sim::detail::Object> ref_;
    bool made_ = false;
};

template <typename T>
weak_ref<T> make_weak(T const& object) {
    return weak_ref<T>(object);
}

} // namespace winrt

// Declares the constructors every projected handle has: from nullptr (the
// null handle) and, stand-in only, from its object; plus the check that
// as()/try_as() use to decide whether an object offers this type.
#define WINRT_SIM_HANDLE(Name)                                                                    \
    Name(std::nullptr_t) noexcept {}                                                              \
    Name(::winrt_sim::detail::take_t, std::shared_ptr<::winrt_sim::detail::Object> object) noexcept \
        : ::winrt::Windows::Foundation::IInspectable(::winrt_sim::detail::take, std::move(object)) {} \
    static bool sim_accepts(::winrt_sim::detail::Object const* object) noexcept;
