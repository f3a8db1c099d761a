// The contract between the script class and the Bluetooth implementation.
// Every operation returns at once; results arrive through the Events sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events.h"

namespace vora {

class Backend {
public:
    // Shuts the backend down (if the owner has not already) and releases it.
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

    // Blocks: waits for the worker, then up to 3 s for platform operations in
    // flight. Never call it from an Events callback.
    virtual void shutdown() = 0;
};

std::unique_ptr<Backend> make_backend(std::shared_ptr<Events> events);

} // namespace vora
