// Stand-in for the projection of Windows.Foundation: the bodies of the
// members of delegates, asynchronous operations and boxed values, whose
// types <winrt/impl/Windows.Foundation.2.h> declares.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <winrt/base.h>
#include <winrt/impl/Windows.Foundation.2.h>

namespace winrt_sim::detail {

// What IAsyncInfo's members do, on the operation behind the handle.
std::uint32_t info_id(winrt::Windows::Foundation::IAsyncInfo const& info);
winrt::Windows::Foundation::AsyncStatus info_status(winrt::Windows::Foundation::IAsyncInfo const& info);
winrt::hresult info_error_code(winrt::Windows::Foundation::IAsyncInfo const& info);
void info_cancel(winrt::Windows::Foundation::IAsyncInfo const& info);
void info_close(winrt::Windows::Foundation::IAsyncInfo const& info);

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation {

// Invoking a null delegate crashes.
template <typename TSender, typename TResult>
auto TypedEventHandler<TSender, TResult>::operator()(TSender const& sender, TResult const& args) const {
    if (!call_) winrt_sim::detail::null_call("TypedEventHandler.Invoke");
    (*call_)(sender, args);
}

template <typename TResult>
auto AsyncOperationCompletedHandler<TResult>::operator()(IAsyncOperation<TResult> const& operation,
                                                         AsyncStatus status) const {
    if (!call_) winrt_sim::detail::null_call("AsyncOperationCompletedHandler.Invoke");
    (*call_)(operation, status);
}

inline auto IAsyncInfo::Id() const { return winrt_sim::detail::info_id(*this); }
inline auto IAsyncInfo::Status() const { return winrt_sim::detail::info_status(*this); }
inline auto IAsyncInfo::ErrorCode() const { return winrt_sim::detail::info_error_code(*this); }
inline auto IAsyncInfo::Cancel() const { winrt_sim::detail::info_cancel(*this); }
inline auto IAsyncInfo::Close() const { winrt_sim::detail::info_close(*this); }

template <typename TResult>
auto IAsyncOperation<TResult>::Completed(AsyncOperationCompletedHandler<TResult> const& handler) const {
    auto op = core("IAsyncOperation.Completed");
    winrt_sim::detail::enter_async_member("Completed");
    auto box = std::make_shared<AsyncOperationCompletedHandler<TResult>>(handler);
    op->set_completed(
        [handler](std::shared_ptr<winrt_sim::detail::Object> const& self, AsyncStatus status) {
            handler(IAsyncOperation<TResult>(winrt_sim::detail::take, self), status);
        },
        box);
}
template <typename TResult>
auto IAsyncOperation<TResult>::Completed() const {
    auto box = core("IAsyncOperation.Completed").get()->completed_handler();
    if (!box) return AsyncOperationCompletedHandler<TResult>(nullptr);
    return *std::static_pointer_cast<AsyncOperationCompletedHandler<TResult>>(box);
}
template <typename TResult>
auto IAsyncOperation<TResult>::GetResults() const {
    auto op = core("IAsyncOperation.GetResults");
    winrt_sim::detail::enter_async_member("GetResults");
    return TResult(op->result());
}
template <typename TResult>
auto IAsyncOperation<TResult>::Id() const {
    return core("IAsyncOperation.Id")->id();
}
template <typename TResult>
auto IAsyncOperation<TResult>::Status() const {
    return core("IAsyncOperation.Status")->status();
}
template <typename TResult>
auto IAsyncOperation<TResult>::ErrorCode() const {
    return core("IAsyncOperation.ErrorCode")->error_code();
}
template <typename TResult>
auto IAsyncOperation<TResult>::Cancel() const {
    core("IAsyncOperation.Cancel")->cancel(true);
}
template <typename TResult>
auto IAsyncOperation<TResult>::Close() const {
    core("IAsyncOperation.Close")->close();
}

template <typename T>
auto IReference<T>::Value() const {
    if (!object_) winrt_sim::detail::null_call("IReference.Value");
    return T(static_cast<winrt_sim::detail::ReferenceObject<T> const&>(*object_).value);
}

} // namespace winrt::Windows::Foundation

namespace winrt_sim::detail {

// An operation of the given site whose result `producer` computes when the
// operation finishes (so a held operation sees the world as it is when the
// test releases it).
template <typename T>
winrt::Windows::Foundation::IAsyncOperation<T> make_async(int site, std::string args, std::function<T()> producer) {
    auto op = std::make_shared<AsyncOp<T>>(site, std::move(args), std::move(producer));
    start_async(op);
    return winrt::Windows::Foundation::IAsyncOperation<T>(take, op);
}

} // namespace winrt_sim::detail
