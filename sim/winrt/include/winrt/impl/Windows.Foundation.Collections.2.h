// Stand-in for the declarations of Windows.Foundation.Collections that the
// other namespace headers include: the vector and vector view as types, so
// that members may return them, but without the bodies of their members and
// without begin()/end(). As in the real projection, the members' return
// types are deduced from bodies that only <winrt/Windows.Foundation.Collections.h>
// defines: a file that sizes, indexes or iterates a collection without
// including that header does not compile.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <winrt/base.h>

namespace winrt_sim::detail {

template <typename T>
class VectorObject final : public Object {
public:
    explicit VectorObject(std::vector<T> items) : items(std::move(items)) {}
    std::vector<T> items;
};

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation::Collections {

template <typename T>
struct IVectorView : IInspectable {
    IVectorView(std::nullptr_t = nullptr) noexcept {}
    IVectorView(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : IInspectable(winrt_sim::detail::take, std::move(object)) {}
    static bool sim_accepts(winrt_sim::detail::Object const* object) noexcept {
        return dynamic_cast<winrt_sim::detail::VectorObject<T> const*>(object) != nullptr;
    }

    auto Size() const;
    auto GetAt(std::uint32_t index) const;
};

template <typename T>
struct IVector : IInspectable {
    IVector(std::nullptr_t = nullptr) noexcept {}
    IVector(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : IInspectable(winrt_sim::detail::take, std::move(object)) {}
    static bool sim_accepts(winrt_sim::detail::Object const* object) noexcept {
        return dynamic_cast<winrt_sim::detail::VectorObject<T> const*>(object) != nullptr;
    }

    auto Size() const;
    auto GetAt(std::uint32_t index) const;
    auto Append(T const& value) const;
    auto Clear() const;
    // A view of the same elements as they are now.
    auto GetView() const;
};

} // namespace winrt::Windows::Foundation::Collections
