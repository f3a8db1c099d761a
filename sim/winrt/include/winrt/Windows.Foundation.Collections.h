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
#include <winrt/impl/Windows.Foundation.Collections.2.h>

namespace winrt_sim::detail {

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
auto IVectorView<T>::Size() const {
    return static_cast<std::uint32_t>(winrt_sim::detail::vector_object<T>(object_, "IVectorView.Size").items.size());
}
template <typename T>
auto IVectorView<T>::GetAt(std::uint32_t index) const {
    auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVectorView.GetAt").items;
    if (index >= items.size()) throw hresult_out_of_bounds();
    return T(items[index]);
}

template <typename T>
auto IVector<T>::Size() const {
    return static_cast<std::uint32_t>(winrt_sim::detail::vector_object<T>(object_, "IVector.Size").items.size());
}
template <typename T>
auto IVector<T>::GetAt(std::uint32_t index) const {
    auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVector.GetAt").items;
    if (index >= items.size()) throw hresult_out_of_bounds();
    return T(items[index]);
}
template <typename T>
auto IVector<T>::Append(T const& value) const {
    winrt_sim::detail::vector_object<T>(object_, "IVector.Append").items.push_back(value);
}
template <typename T>
auto IVector<T>::Clear() const {
    winrt_sim::detail::vector_object<T>(object_, "IVector.Clear").items.clear();
}
template <typename T>
auto IVector<T>::GetView() const {
    auto const& items = winrt_sim::detail::vector_object<T>(object_, "IVector.GetView").items;
    return IVectorView<T>(winrt_sim::detail::take, std::make_shared<winrt_sim::detail::VectorObject<T>>(items));
}

// Range-for over a collection, found by argument-dependent lookup as the
// real projection's free begin()/end() are.
template <typename T>
winrt_sim::detail::VectorIterator<IVectorView<T>, T> begin(IVectorView<T> const& view) {
    return {view, 0};
}
template <typename T>
winrt_sim::detail::VectorIterator<IVectorView<T>, T> end(IVectorView<T> const& view) {
    return {view, view.Size()};
}
template <typename T>
winrt_sim::detail::VectorIterator<IVector<T>, T> begin(IVector<T> const& vector) {
    return {vector, 0};
}
template <typename T>
winrt_sim::detail::VectorIterator<IVector<T>, T> end(IVector<T> const& vector) {
    return {vector, vector.Size()};
}

} // namespace winrt::Windows::Foundation::Collections

namespace winrt {

template <typename T>
Windows::Foundation::Collections::IVector<T> single_threaded_vector(std::vector<T>&& values = {}) {
    return Windows::Foundation::Collections::IVector<T>(
        winrt_sim::detail::take, std::make_shared<winrt_sim::detail::VectorObject<T>>(std::move(values)));
}

} // namespace winrt
