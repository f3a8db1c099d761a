#include "windows/platform.h"

#include <cstdio>
#include <utility>

namespace vora {

namespace wf = winrt::Windows::Foundation;
namespace streams = winrt::Windows::Storage::Streams;

std::string platform_error_text(const winrt::hresult_error& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x",
                  static_cast<unsigned>(static_cast<std::uint32_t>(static_cast<std::int32_t>(error.code()))));
    // message() already prefers the error information attached on the failing
    // thread when its code matches, and falls back to the system text.
    std::string message = winrt::to_string(error.message());
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return std::string("platform ") + code + ": " + message;
}

std::string current_failure_text() {
    try {
        throw;
    } catch (const winrt::hresult_error& error) {
        return platform_error_text(error);
    } catch (...) {
        return "failed";
    }
}

std::vector<std::uint8_t> bytes_from_buffer(const streams::IBuffer& buffer) {
    if (!buffer || buffer.Length() == 0) return {};
    const auto reader = streams::DataReader::FromBuffer(buffer);
    std::vector<std::uint8_t> bytes(reader.UnconsumedBufferLength());
    reader.ReadBytes(bytes);
    return bytes;
}

ByteView buffer_view(const streams::IBuffer& buffer) {
    if (!buffer) return {};
    const std::uint32_t length = buffer.Length();
    if (length == 0) return {};
    return {buffer.data(), length};
}

streams::IBuffer buffer_from_bytes(const std::vector<std::uint8_t>& bytes) {
    streams::DataWriter writer;
    writer.WriteBytes(bytes);
    return writer.DetachBuffer();
}

// ---- InFlight ----------------------------------------------------------------

std::uint64_t InFlight::add(const wf::IAsyncInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++next_key;
    ops.emplace(next_key, info);
    return next_key;
}

void InFlight::remove(std::uint64_t key) {
    wf::IAsyncInfo released{nullptr};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ops.find(key);
        if (it != ops.end()) {
            // The last reference may go here; let it go outside the lock.
            released = std::move(it->second);
            ops.erase(it);
        }
        cv_.notify_all();
    }
}

void InFlight::cancel_all() {
    std::vector<wf::IAsyncInfo> copies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : ops) copies.push_back(entry.second);
    }
    // Outside the lock: a cancelled operation may complete inline, and its
    // handler removes itself from this registry.
    for (const auto& info : copies) {
        try {
            info.Cancel();
        } catch (...) {
        }
    }
}

void InFlight::wait_idle(std::chrono::nanoseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const bool unbounded = limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(clock::time_point::max() - now);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto idle = [this] { return ops.empty(); };
    if (unbounded) {
        // A deadline at the clock's maximum overflows some timed waits.
        cv_.wait(lock, idle);
    } else {
        cv_.wait_until(lock, now + std::chrono::duration_cast<clock::duration>(limit), idle);
    }
}

bool InFlight::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops.empty();
}

// ---- Registration --------------------------------------------------------------

Registration::Registration(Registration&& other) noexcept : revoke_(std::move(other.revoke_)) {
    other.revoke_ = nullptr;
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        revoke();
        revoke_ = std::move(other.revoke_);
        other.revoke_ = nullptr;
    }
    return *this;
}

void Registration::revoke() noexcept {
    auto revoke = std::move(revoke_);
    revoke_ = nullptr;
    if (!revoke) return;
    try {
        revoke();
    } catch (...) {
    }
}

} // namespace vora
