// Delivery of backend events to scripts: each event becomes a signal of the
// script object, emitted later on the engine's main thread.
//
// The worker does not hand each event to the engine. Every object keeps its
// own queue of pending signals; the worker appends to it and, when it finds
// the queue empty, asks the engine for one deferred call, the flush. The
// flush runs on the main thread and emits everything queued by then, in the
// order the backend produced it. However fast a peripheral streams, one call
// per object waits in the engine's deferred queue, whose size is fixed by
// the project: the engine drops calls once it is full, and a dropped call
// ruins the rest of its queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

#include "core/events.h"

namespace vora {

namespace detail {

enum class SignalKind : std::uint8_t {
    adapter_state_changed,
    device_found,
    connection_changed,
    services_discovered,
    value_received,
    op_completed,
    diagnostic,
};

// Texts and records of the signals other than value_received, kept apart so
// that a pending value stays small.
struct EventDetails {
    std::string id;
    std::string text;  // name, reason, error or diagnostic text
    AdvertData adv;
    std::vector<ServiceInfo> services;
};

// One event on its way to the main thread, still in the library's own
// values: it becomes engine values only when it is emitted, so an event that
// is dropped while the main thread is busy costs no engine work.
struct PendingEvent {
    std::uint64_t order = 0;  // place in the backend's order
    SignalKind kind = SignalKind::diagnostic;
    bool live = true;          // false once a newer report of its device came
    bool flag = false;         // connected, ok
    std::int32_t number = 0;   // state, rssi, op_id
    std::uint32_t subject = 0; // value_received: its device and characteristic
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<EventDetails> details;
};

// A value's device id and characteristic UUID, stored once per pair.
struct Subject {
    std::string id;
    std::string char_uuid;
};

// What one flush emits, in the backend's order: first `dropped` (when not 0)
// as one diagnostic, then the two queues merged by `order`.
struct PendingBatch {
    std::uint64_t dropped = 0;
    std::deque<PendingEvent> kept;
    std::deque<PendingEvent> bounded;
};

// The pending signals of one object. Answers, connection, adapter, service
// and diagnostic events are kept whatever happens: they are bounded by what
// the script asked and by the devices. Values and advertisement reports are
// bounded: at most `max_bounded` of them wait, the oldest go first, and of
// each device only the newest report waits.
//
// The bound, 16,384 values: the fastest stream a phone-class peripheral
// sends is a notification per packet, with as many packets as fit in each
// connection event. On the 2M PHY a notification of a few bytes and its
// empty acknowledgement take about 0.42 ms of air with the inter-frame
// spaces, so a link that fills every connection event carries at most about
// 2,400 notifications a second (with larger values, the length extension
// gives fewer, longer packets: about 700 a second of 244 bytes). 16,384
// values are about 7 seconds of that ceiling and more than 10 seconds of
// the 1,000 to 1,500 a second phones reach in practice, for at most about
// 1.3 MB per object.
//
// Not thread-safe: the Emitter's mutex guards it.
class PendingSignals {
public:
    static constexpr std::size_t max_bounded = 16384;
    // A flush asked for and not yet run is asked for again by the first
    // event this long after the last request: the engine gives no sign when
    // it drops a call. A stalled main thread therefore holds one more call of
    // 24 bytes per object per second of the stall, never one per event.
    static constexpr std::chrono::milliseconds ask_again_after{1000};

    using Clock = std::chrono::steady_clock;

    // Queues the event; true when the caller must ask the engine for a flush.
    bool add(PendingEvent event, Clock::time_point now);
    // Everything queued; the next event asks for a flush again.
    PendingBatch take();
    void clear();

    // A flush the engine was asked for and has not run yet.
    bool flush_asked() const { return asked_; }
    std::size_t size() const { return kept_.size() + live_bounded_; }

private:
    void supersede_report(const std::string &device);
    void compact();

    std::deque<PendingEvent> kept_;
    // Values and reports, in order; superseded reports stay as gaps until
    // they are popped or compacted away.
    std::deque<PendingEvent> bounded_;
    std::size_t live_bounded_ = 0;
    std::uint64_t dropped_ = 0;
    // Each device's waiting report, by its order.
    std::unordered_map<std::string, std::uint64_t> reports_;
    std::uint64_t next_order_ = 0;
    bool asked_ = false;
    Clock::time_point asked_at_{};
};

} // namespace detail

// How the event sink finds its script object, and the object's pending
// signals. It holds only the object's engine instance id, never a
// reference: a backend still producing events must not keep the object
// alive. The object clears the id, under the mutex, when the engine
// announces that it is about to free it; from then on events are dropped
// and a flush emits nothing.
struct Emitter {
    std::mutex mutex;
    std::uint64_t object_id = 0;
    // Guarded by mutex.
    detail::PendingSignals pending;
    // Every device and characteristic pair a value came from, by the index
    // its values carry. Appended under mutex, never changed.
    std::vector<detail::Subject> subjects;

    // Drops every later event and what waits; returns once an event being
    // queued right now, if any, is queued.
    void detach() {
        std::lock_guard<std::mutex> lock(mutex);
        object_id = 0;
        pending.clear();
    }
};

// Text inside the library is UTF-8; engine strings are made from it with its
// explicit length. The engine still ends the text at the first NUL byte, so
// whatever follows one (a device name can hold any UTF-16) never reaches a
// script; nothing here tries to carry it past the engine.
godot::String to_engine(const std::string &text);
godot::PackedByteArray to_engine(const std::vector<std::uint8_t> &bytes);
// And back: engine values as the library keeps them.
std::string to_text(const godot::String &value);
std::vector<std::string> to_texts(const godot::PackedStringArray &values);
std::vector<std::uint8_t> to_bytes(const godot::PackedByteArray &values);

// The script layer's Events implementation, sharing `emitter` with the
// object whose signals it emits.
std::shared_ptr<Events> make_godot_events(std::shared_ptr<Emitter> emitter);

} // namespace vora
