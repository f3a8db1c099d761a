// Stand-in for the declarations of Windows.Foundation that the other
// namespace headers include: delegates, asynchronous operations and boxed
// values as types, without the bodies of their members. As in the real
// projection, those are defined only by <winrt/Windows.Foundation.h>: a file
// that invokes a delegate, completes, reads or cancels an operation or
// reads a boxed value without including it does not compile.
//
// Operations behave as the operating system's do (WRL AsyncBase): a
// Completed handler may be set once; set after the operation finished it runs
// at once on the setting thread, otherwise once on a platform pool thread,
// never on the thread that started the operation. GetResults throws the
// stored error after Error and hresult_illegal_method_call while Started or
// after Canceled. Cancel never throws.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <winrt/base.h>

namespace winrt::Windows::Foundation {

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// Delegates are reference-counted like the real ones: copies share one
// callable. Invoking a null delegate crashes.
template <typename TSender, typename TResult>
struct TypedEventHandler {
    TypedEventHandler(std::nullptr_t = nullptr) noexcept {}
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&, TSender const&, TResult const&>>>
    TypedEventHandler(F handler)
        : call_(std::make_shared<std::function<void(TSender const&, TResult const&)>>(std::move(handler))) {}

    auto operator()(TSender const& sender, TResult const& args) const;
    explicit operator bool() const noexcept { return call_ != nullptr; }

private:
    std::shared_ptr<std::function<void(TSender const&, TResult const&)>> call_;
};

template <typename TResult>
struct IAsyncOperation;

template <typename TResult>
struct AsyncOperationCompletedHandler {
    AsyncOperationCompletedHandler(std::nullptr_t = nullptr) noexcept {}
    template <typename F,
              typename = std::enable_if_t<std::is_invocable_v<F&, IAsyncOperation<TResult> const&, AsyncStatus>>>
    AsyncOperationCompletedHandler(F handler)
        : call_(std::make_shared<std::function<void(IAsyncOperation<TResult> const&, AsyncStatus)>>(
              std::move(handler))) {}

    auto operator()(IAsyncOperation<TResult> const& operation, AsyncStatus status) const;
    explicit operator bool() const noexcept { return call_ != nullptr; }

private:
    std::shared_ptr<std::function<void(IAsyncOperation<TResult> const&, AsyncStatus)>> call_;
};

struct IAsyncInfo : IInspectable {
    WINRT_SIM_HANDLE(IAsyncInfo)
    auto Id() const;
    auto Status() const;
    auto ErrorCode() const;
    auto Cancel() const;
    auto Close() const;
};

} // namespace winrt::Windows::Foundation

namespace winrt_sim::detail {

// The state machine shared by every asynchronous operation, whatever its
// result type. The world finishes operations through it (promptly on the
// pool, or when a test releases, fails or cancels a held one).
class AsyncCore : public Object, public std::enable_shared_from_this<AsyncCore> {
public:
    using Status = winrt::Windows::Foundation::AsyncStatus;
    // Runs the application's handler with this operation and a status.
    using Fire = std::function<void(std::shared_ptr<Object> const& self, Status status)>;

    AsyncCore(int site, std::string args);
    ~AsyncCore() override;

    std::uint32_t id() const;
    Status status() const;
    winrt::hresult error_code() const;
    // Only a Started operation is affected: it becomes Canceled and its
    // handler runs on a pool thread. `by_application` records the request in
    // the world's list of cancelled operations.
    void cancel(bool by_application) noexcept;
    void close();
    void set_completed(Fire fire, std::shared_ptr<void> handler);
    std::shared_ptr<void> completed_handler() const;
    // Throws what GetResults throws in a state other than Completed, and
    // returns normally when the result may be read.
    void check_results() const;

    int site() const noexcept { return site_; }
    std::string const& args() const noexcept { return args_; }

    // Called by the world on a pool thread: produce the result and complete,
    // or complete with the error the producer throws.
    void finish() noexcept;
    void finish_with(winrt::hresult_error const& error) noexcept;
    // Releases the handler without running it (the world forgets the operation).
    void discard() noexcept;

protected:
    // Computes and stores the result; a thrown hresult_error ends the
    // operation with Error.
    virtual void produce() = 0;
    mutable std::mutex mutex_;

private:
    void complete(Status status, std::optional<winrt::hresult_error> error) noexcept;
    void run(Fire const& fire, Status status) noexcept;

    int const site_;
    std::string const args_;
    std::uint32_t const id_;
    Status status_ = Status::Started;
    std::optional<winrt::hresult_error> error_;
    bool handler_set_ = false;
    bool closed_ = false;
    Fire fire_;
    std::shared_ptr<void> handler_;
};

template <typename T>
class AsyncOp final : public AsyncCore {
public:
    AsyncOp(int site, std::string args, std::function<T()> producer)
        : AsyncCore(site, std::move(args)), producer_(std::move(producer)) {}

    T result() const {
        check_results();
        std::lock_guard<std::mutex> lock(mutex_);
        return *result_;
    }

private:
    void produce() override {
        T value = producer_();
        std::lock_guard<std::mutex> lock(mutex_);
        result_.emplace(std::move(value));
    }

    std::function<T()> producer_;
    std::optional<T> result_;
};

// Hands a new operation to the world: held when the test holds completions,
// otherwise finished on the pool soon after. Applies a completion fault of
// the operation's call site.
void start_async(std::shared_ptr<AsyncCore> const& operation);
// Counts and checks the call site "IAsyncOperation.<member>".
void enter_async_member(char const* member);

template <typename T>
std::shared_ptr<AsyncOp<T>> async_object(std::shared_ptr<Object> const& object, char const* what) {
    if (!object) null_call(what);
    return std::static_pointer_cast<AsyncOp<T>>(object);
}

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation {

template <typename TResult>
struct IAsyncOperation : IInspectable {
    IAsyncOperation(std::nullptr_t = nullptr) noexcept {}
    IAsyncOperation(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : IInspectable(winrt_sim::detail::take, std::move(object)) {}
    static bool sim_accepts(winrt_sim::detail::Object const* object) noexcept {
        return dynamic_cast<winrt_sim::detail::AsyncOp<TResult> const*>(object) != nullptr;
    }

    operator IAsyncInfo() const noexcept { return IAsyncInfo(winrt_sim::detail::take, object_); }

    auto Completed(AsyncOperationCompletedHandler<TResult> const& handler) const;
    // Null once the handler has run: the stand-in lets go of it then.
    auto Completed() const;
    auto GetResults() const;
    auto Id() const;
    auto Status() const;
    auto ErrorCode() const;
    auto Cancel() const;
    auto Close() const;

private:
    std::shared_ptr<winrt_sim::detail::AsyncOp<TResult>> core(char const* what) const {
        return winrt_sim::detail::async_object<TResult>(object_, what);
    }
};

} // namespace winrt::Windows::Foundation

namespace winrt_sim::detail {

template <typename T>
class ReferenceObject final : public Object {
public:
    explicit ReferenceObject(T value) : value(std::move(value)) {}
    T const value;
};

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation {

// A boxed, nullable value: `if (auto p = r.ProtocolError()) v = p.Value();`
template <typename T>
struct IReference : IInspectable {
    IReference(std::nullptr_t = nullptr) noexcept {}
    IReference(T const& value)
        : IInspectable(winrt_sim::detail::take, std::make_shared<winrt_sim::detail::ReferenceObject<T>>(value)) {}
    IReference(winrt_sim::detail::take_t, std::shared_ptr<winrt_sim::detail::Object> object) noexcept
        : IInspectable(winrt_sim::detail::take, std::move(object)) {}
    static bool sim_accepts(winrt_sim::detail::Object const* object) noexcept {
        return dynamic_cast<winrt_sim::detail::ReferenceObject<T> const*>(object) != nullptr;
    }

    auto Value() const;
};

} // namespace winrt::Windows::Foundation
