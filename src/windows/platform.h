// Pieces of the Windows backend that do not need the Core: the registry of
// asynchronous operations in flight, the one text form of a platform
// failure, buffer conversions and the owner of an event handler's attachment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <winrt/base.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Storage.Streams.h>

#include "core/byte_view.h"
#include "core/ids.h"

namespace vora {

// "platform 0x%08x: <message>", the message trimmed of trailing CR, LF and
// spaces; the separator stays even when there is no message.
std::string platform_error_text(const winrt::hresult_error& error);

// Inside a catch block: the text of the exception being handled, the
// platform failure text for a platform error and "failed" for anything else
// (an out-of-memory result among them), so that a request that was accepted
// is still answered whatever went wrong.
std::string current_failure_text();

// The library's form of a platform GUID.
inline Guid guid_of(const winrt::guid& g) {
    Guid out{g.Data1, g.Data2, g.Data3, {}};
    for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
    return out;
}

std::vector<std::uint8_t> bytes_from_buffer(const winrt::Windows::Storage::Streams::IBuffer& buffer);
winrt::Windows::Storage::Streams::IBuffer buffer_from_bytes(const std::vector<std::uint8_t>& bytes);

// The data of a platform buffer where it lies, for reading without a copy;
// valid only while the caller holds the buffer. An absent buffer has none.
ByteView buffer_view(const winrt::Windows::Storage::Streams::IBuffer& buffer);

// The asynchronous platform operations whose completion handler has not
// finished yet. Shutdown cancels them and waits, bounded, for them to leave.
// Shared by the Core and every completion handler, so it outlives the Core
// while handlers are still pending.
class InFlight {
public:
    std::uint64_t add(const winrt::Windows::Foundation::IAsyncInfo& info);
    void remove(std::uint64_t key);
    void cancel_all();
    void wait_idle(std::chrono::nanoseconds limit);
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, winrt::Windows::Foundation::IAsyncInfo> ops;
    std::uint64_t next_key = 0;
};

// Owns one handler's attachment to a platform event source: a weak
// reference to the source and the token. Replacing or destroying it removes
// the handler; it never keeps the source alive, a source that is gone needs
// nothing, and a failing removal is ignored.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { revoke(); }

    // `remove(source, token)` detaches the handler from a live source.
    template <class Source, class Remove>
    Registration(const Source& source, winrt::event_token token, Remove remove)
        : revoke_([weak = winrt::make_weak(source), token, remove]() {
              if (auto live = weak.get()) remove(live, token);
          }) {}

    void revoke() noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(revoke_); }

private:
    std::function<void()> revoke_;
};

} // namespace vora
