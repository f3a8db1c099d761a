// VoraBle, the class scripts use: one Bluetooth LE central per object. Its
// methods convert engine values, hand the request to the object's backend and
// return at once; outcomes arrive later as the object's signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

#include "core/backend.h"
#include "core/recording.h"
#include "godot_events.h"

namespace vora {

class VoraBle : public godot::RefCounted {
    GDCLASS(VoraBle, godot::RefCounted)

public:
    static constexpr std::int64_t STATE_UNKNOWN = -1;
    static constexpr std::int64_t STATE_OFF = 0;
    static constexpr std::int64_t STATE_UNAUTHORIZED = 1;
    static constexpr std::int64_t STATE_READY = 2;

    // Starts no thread and makes no platform call: the engine may create
    // objects of the class just to inspect it.
    VoraBle();
    ~VoraBle() override;

    void request_permission();
    std::int32_t get_state() const;
    godot::String get_state_name() const;
    godot::String get_authorization() const;
    void start_scan(const godot::PackedStringArray &service_uuids);
    void stop_scan();
    bool start_recording(const godot::String &path, bool all_addresses);
    godot::String stop_recording();
    void connect_device(const godot::String &id);
    void disconnect_device(const godot::String &id);
    void discover(const godot::String &id);
    std::int32_t read(const godot::String &id, const godot::String &char_uuid);
    std::int32_t write(const godot::String &id, const godot::String &char_uuid, const godot::PackedByteArray &bytes,
                       bool with_response);
    std::int32_t subscribe(const godot::String &id, const godot::String &char_uuid, bool enable);

protected:
    static void _bind_methods();
    void _notification(int what);

private:
    std::int32_t draw_op_id();
    // Runs one request. Nothing may escape into the engine, so a failure is
    // reported to the script as a diagnostic signal instead.
    template <class Request>
    void guarded(const Request &request) const noexcept {
        try {
            request();
        } catch (...) {
            report_failure(std::current_exception());
        }
    }
    void report_failure(std::exception_ptr failure) const noexcept;

    std::shared_ptr<Emitter> emitter;
    std::shared_ptr<recording::Tap> tap;
    std::unique_ptr<Backend> backend;
    std::atomic<std::int32_t> next_op_id{1};
};

} // namespace vora
