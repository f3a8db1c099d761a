// Stand-in for the projection of Windows.Foundation.Collections: the vector
// and vector view the Bluetooth results hand out. GetAt out of range throws
// hresult_out_of_bounds; both support range-for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <winrt/base.h>
#include <winrt/Windows.Foundation.h>

namespace winrt_sim::detail {

template <typename T>
class VectorObject final : public Object {
public:
    explicit VectorObject(std::vector<T> items) : items(std::move(items)) {}
    std::vector<T> items;
};

template <typename T>
VectorObject<T>& vector_object(std::shared_ptr<Object> const& object, char const* what) {
    if (!object) null_call(what);
    return static_cast<VectorObject<T>&>(*object);
}

// Walks a vector by index, reading each element through GetAt. Like the
// real iterator it holds a reference to the collection.
template <typename V, typename T>
class VectorIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    VectorIterator(V vector, std::uint32_t index) : vector_(std::move(vector)), index_(index) {}
    T operator*() const { return vector_.GetAt(index_); }
    VectorIterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(VectorIterator const& other) const { return index_ == other.index_; }
    bool operator!=(VectorIterator const& other) const { return index_ != other.index_; }

private:
    V vector_;
    std::uint32_t index_;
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

    std::uint32_t Size() const {
        return static_cast<std::uint32_t>(winrt_sim::detail::vector_object<T>(object_, "IVectorView.Size").items.size());
    }
    T GetAt(std::uint32_t index) const {
        auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVectorView.GetAt").items;
        if (index >= items.size()) throw hresult_out_of_bounds();
        return items[index];
    }
    winrt_sim::detail::VectorIterator<IVectorView, T> begin() const { return {*this, 0}; }
    winrt_sim::detail::VectorIterator<IVectorView, T> end() const { return {*this, Size()}; }
};

template <typename T>
struct IVector : IInspectable {
    IVector(std::nullptr_t = nullptr) noexcept {}
    IVector(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : IInspectable(winrt_sim::detail::take, std::move(object)) {}
    static bool sim_accepts(winrt_sim::detail::Object const* object) noexcept {
        return dynamic_cast<winrt_sim::detail::VectorObject<T> const*>(object) != nullptr;
    }

    std::uint32_t Size() const {
        return static_cast<std::uint32_t>(winrt_sim::detail::vector_object<T>(object_, "IVector.Size").items.size());
    }
    T GetAt(std::uint32_t index) const {
        auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVector.GetAt").items;
        if (index >= items.size()) throw hresult_out_of_bounds();
        return items[index];
    }
    void Append(T const& value) const { winrt_sim::detail::vector_object<T>(object_, "IVector.Append").items.push_back(value); }
    void Clear() const { winrt_sim::detail::vector_object<T>(object_, "IVector.Clear").items.clear(); }
    // A view of the same elements as they are now.
    IVectorView<T> GetView() const {
        auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVector.GetView").items;
        return IVectorView<T>(winrt_sim::detail::take, std::make_shared<winrt_sim::detail::VectorObject<T>>(items));
    }
    winrt_sim::detail::VectorIterator<IVector, T> begin() const { return {*this, 0}; }
    winrt_sim::detail::VectorIterator<IVector, T> end() const { return {*this, Size()}; }
};

} // namespace winrt::Windows::Foundation::Collections

namespace winrt {

template <typename T>
Windows::Foundation::Collections::IVector<T> single_threaded_vector(std::vector<T>&& values = {}) {
    return Windows::Foundation::Collections::IVector<T>(
        winrt_sim::detail::take, std::make_shared<winrt_sim::detail::VectorObject<T>>(std::move(values)));
}

} // namespace winrt
