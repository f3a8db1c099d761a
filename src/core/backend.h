// The contract between the script class and the Bluetooth implementation.
// Every operation returns at once; results arrive through the Events sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events.h"

namespace vora {

class Backend {
public:
    // Stops the backend and returns at once: no event is sent from then on,
    // and the teardown (handlers revoked, platform objects closed) goes on in
    // the background, where a platform call that hangs stalls nothing else.
    virtual ~Backend() = default;

    // Answered on the caller's thread from the current adapter state.
    virtual std::int32_t state() const = 0;
    virtual std::string state_name() const = 0;
    virtual std::string authorization() const = 0;

    // Queued for the worker. The only failure that reaches the caller is a
    // std::system_error when the worker thread cannot be started.
    virtual void request_permission() = 0;
    virtual void start_scan(const std::vector<std::string>& service_uuids) = 0;
    virtual void stop_scan() = 0;
    virtual void connect(const std::string& id) = 0;
    virtual void disconnect(const std::string& id) = 0;
    virtual void discover(const std::string& id) = 0;
    virtual void read(const std::string& id, const std::string& char_uuid, std::int32_t op_id) = 0;
    virtual void write(const std::string& id, const std::string& char_uuid, const std::vector<std::uint8_t>& value,
                       bool with_response, std::int32_t op_id) = 0;
    virtual void subscribe(const std::string& id, const std::string& char_uuid, bool enable,
                           std::int32_t op_id) = 0;

    // Stops the backend and waits for its teardown: for the worker, then up
    // to 3 s in all for the platform objects it closes and for the platform
    // operations it cancelled. Never call it from an Events callback.
    virtual void shutdown() = 0;
};

std::unique_ptr<Backend> make_backend(std::shared_ptr<Events> events);

// The backends of the whole process, for the library's exit and for tests.
//
// Stops every backend still alive, as destroying it would, and waits at most
// `limit` in all until no thread of any backend runs and the platform holds
// no handler of one any more. True when that point was reached: no code of
// the backends can run after it unless a new backend is made. Ready-made
// threads are joined before it returns.
bool stop_all_backends(std::chrono::milliseconds limit);

// Waits at most `limit` until every close or stop handed to a backend's
// background thread has been made and every stopped backend has ended its
// teardown. True when that point was reached.
bool wait_for_closing(std::chrono::milliseconds limit);

} // namespace vora
