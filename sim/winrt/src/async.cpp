// The state machine of asynchronous operations, and IAsyncInfo.
#include "internal.h"

namespace winrt_sim::detail {

namespace {
// Moves each operation out of Started exactly once, to Completed, Error or Canceled, and fires its
// completion handler on that move, or at assignment if the handler comes later. finish calls
// produce outside the lock and hands the outcome to complete. cancel and complete make the same
// Started check under mutex_, so whichever gets there first decides the status and takes the
// handler. Handlers run only after the mutex is released, so they may call back into the
// operation. The info functions at the end lead an IAsyncInfo handle to this core.
std::atomic<std::uint32_t> last_id{0};
}

AsyncCore::AsyncCore(int site, std::string args) : site_(site), args_(std::move(args)), id_(++last_id) {}

AsyncCore::~AsyncCore() = default;

std::uint32_t AsyncCore::id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw winrt::hresult_illegal_method_call();
    return id_;
}

AsyncCore::Status AsyncCore::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw winrt::hresult_illegal_method_call();
    return status_;
}

winrt::hresult AsyncCore::error_code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw winrt::hresult_illegal_method_call();
    // error_ holds a value only when the status is Error, because complete writes both under one
    // lock.
    return status_ == Status::Error ? error_->code() : winrt::hresult(0);
}

void AsyncCore::cancel(bool by_application) noexcept {
    // Asked before locking: the world's lock is never taken under an
    // operation's own.
    bool const ignored = by_application && cancel_ignored(site_);
    Fire fire;
    std::shared_ptr<void> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cancel that comes after the end changes nothing and is not noted.
        if (status_ != Status::Started) return;
        if (!ignored) {
            status_ = Status::Canceled;
            fire.swap(fire_);
            handler.swap(handler_);
        }
    }
    if (ignored) {
        note_ignored_cancel(*this);
        return;
    }
    note_cancelled(*this, by_application);
    // The handler runs from the pool, not inside the canceller's call, and self keeps the
    // operation alive until then.
    pool().post([self = shared_from_this(), fire = std::move(fire)]() {
        if (fire) self->run(fire, Status::Canceled);
    });
}

void AsyncCore::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A running operation can't be closed, but closing a finished one twice is harmless.
    if (status_ == Status::Started) throw winrt::hresult_illegal_state_change();
    closed_ = true;
}

void AsyncCore::set_completed(Fire fire, std::shared_ptr<void> handler) {
    Status finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw winrt::hresult_illegal_method_call();
        // The flag stays set after the handler has fired, so a second assignment throws even then.
        if (handler_set_) throw winrt::hresult_illegal_delegate_assignment();
        handler_set_ = true;
        if (status_ == Status::Started) {
            fire_ = std::move(fire);
            handler_ = std::move(handler);
            return;
        }
        finished = status_;
    }
    // The operation had already ended, so the handler runs on the caller's thread before this
    // method returns.
    run(fire, finished);
}

std::shared_ptr<void> AsyncCore::completed_handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null once the handler has been taken for firing, and also when it was assigned after the
    // end, since it is then never stored.
    return handler_;
}

void AsyncCore::check_results() const {
    std::optional<winrt::hresult_error> error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || status_ == Status::Started || status_ == Status::Canceled) {
            throw winrt::hresult_illegal_method_call();
        }
        if (status_ == Status::Completed) return;
        // Copied so that the throw happens without the lock.
        error = error_;
    }
    throw_error(*error);
}

void AsyncCore::finish() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Spares a cancelled operation the work of produce. complete checks again, since a cancel
        // may arrive while produce runs.
        if (status_ != Status::Started) return;
    }
    std::optional<winrt::hresult_error> error;
    try {
        produce();
    } catch (winrt::hresult_error const& e) {
        error = e;
    } catch (std::bad_alloc const&) {
        // throw_error turns this code back into std::bad_alloc when the results are asked for.
        error = winrt::hresult_error(static_cast<std::int32_t>(0x8007000Eu));
    } catch (...) {
        error = winrt::hresult_error();
    }
    complete(error ? Status::Error : Status::Completed, std::move(error));
}

void AsyncCore::finish_with(winrt::hresult_error const& error) noexcept { complete(Status::Error, error); }

void AsyncCore::discard() noexcept {
    Fire fire;
    std::shared_ptr<void> handler;
    // Declared last so that it unlocks first: the handler is then released outside the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    fire.swap(fire_);
    handler.swap(handler_);
}

void AsyncCore::complete(Status status, std::optional<winrt::hresult_error> error) noexcept {
    Fire fire;
    std::shared_ptr<void> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != Status::Started) return;
        status_ = status;
        error_ = std::move(error);
        fire.swap(fire_);
        handler.swap(handler_);
    }
    if (fire) run(fire, status);
    notify_change();
}

void AsyncCore::run(Fire const& fire, Status status) noexcept {
    try {
        fire(shared_from_this(), status);
    } catch (...) {
    }
    notify_change();
}

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation {

bool IAsyncInfo::sim_accepts(winrt_sim::detail::Object const* object) noexcept {
    return dynamic_cast<winrt_sim::detail::AsyncCore const*>(object) != nullptr;
}



} // namespace winrt::Windows::Foundation

namespace winrt_sim::detail {

namespace {
AsyncCore& info_core(wf::IInspectable const& handle, char const* what) {
    if (!handle) null_call(what);
    return static_cast<AsyncCore&>(*handle.sim_object());
}
} // namespace

std::uint32_t info_id(wf::IAsyncInfo const& info) { return info_core(info, "IAsyncInfo.Id").id(); }
wf::AsyncStatus info_status(wf::IAsyncInfo const& info) { return info_core(info, "IAsyncInfo.Status").status(); }
winrt::hresult info_error_code(wf::IAsyncInfo const& info) { return info_core(info, "IAsyncInfo.ErrorCode").error_code(); }
void info_cancel(wf::IAsyncInfo const& info) { info_core(info, "IAsyncInfo.Cancel").cancel(true); }
void info_close(wf::IAsyncInfo const& info) { info_core(info, "IAsyncInfo.Close").close(); }

} // namespace winrt_sim::detail
