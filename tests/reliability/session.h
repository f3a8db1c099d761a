// The reliability suite's harness: a script's whole session with one VoraBle
// object, driven through the engine stand-in exactly as a script would, in
// the simulated radio world, and the checks of what must hold however the
// platform misbehaves.
//
//   Engine    the host with the library loaded (one per test).
//   Session   one VoraBle object: the script calls, every signal it receives
//             (on the main thread, in order), a ledger of the requests made,
//             and the waits: barrier() (the worker has run everything queued
//             so far) and settle() (nothing more is going to happen by
//             itself: the pool is idle, the worker has nothing left and its
//             closer has made every call handed to it).
//   Scene     the peripherals of the world the sessions talk to.
//   check_*   the invariants, each returning the violations it found as
//             readable lines, so that one failing run names all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <engine_sim/host.h>
#include <godot_cpp/variant/variant.hpp>
#include <winrt_sim/world.h>

namespace vora_reliability {

using Bytes = std::vector<std::uint8_t>;
using Violations = std::vector<std::string>;

// The script state constants as the object reports them.
constexpr std::int64_t kStateUnknown = -1;
constexpr std::int64_t kStateReady = 2;

// One signal as a script receives it.
struct Signal {
    std::string name;
    std::string id;    // the device id argument, when the signal has one
    std::string text;  // device name, reason, char_uuid, error or diagnostic text
    std::int64_t number = 0;  // state, rssi or op_id
    bool flag = false;        // connected or ok
    std::int64_t count = 0;   // services in services_discovered, bytes in value_received
    std::string str() const;
};

class Engine {
public:
    Engine();
    ~Engine();
    engine_sim::Host host;
};

// What the script asked for, in call order. `seen` is how many signals the
// script had received when it made the call: whatever answers the call
// comes later in the signal list.
struct Request {
    std::string method;  // connect_device, disconnect_device, discover, read, write, subscribe
    std::string id;
    std::string uuid;
    std::int64_t op_id = 0;  // read, write, subscribe
    std::size_t seen = 0;
};

class Session {
public:
    explicit Session(Engine& engine);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- the script's calls ----
    void request_permission();
    std::int64_t state();
    void start_scan(const std::vector<std::string>& uuids);
    void stop_scan();
    void connect(const std::string& id);
    void disconnect(const std::string& id);
    void discover(const std::string& id);
    std::int64_t read(const std::string& id, const std::string& uuid);
    std::int64_t write(const std::string& id, const std::string& uuid, const Bytes& bytes, bool with_response);
    std::int64_t subscribe(const std::string& id, const std::string& uuid, bool enable);

    // ---- waiting ----
    // Delivers the signals queued for the main thread so far.
    void flush();
    // Returns once every task queued before it has run and its signals are
    // delivered; false when the worker does not get there (a hang).
    bool barrier();
    // Returns once nothing more happens by itself: the platform pool is idle,
    // every close or stop handed to the backend's closer has been made, and a
    // barrier round makes neither a platform call nor a signal. Held
    // operations stay held. False on a hang.
    bool settle();

    // ---- the end ----
    // Drops the script's last reference, which shuts the backend down on
    // this thread, and returns how long that took. Later signals, if any
    // arrived, are recorded as violations.
    std::chrono::milliseconds destroy();
    bool destroyed() const { return destroyed_; }
    // The world's call log position when the object was dropped: calls from
    // there on belong to the shutdown.
    std::size_t calls_at_destroy() const { return calls_at_destroy_; }

    // The signals received, barrier traffic left out.
    const std::vector<Signal>& signals() const { return signals_; }
    const std::vector<Request>& requests() const { return requests_; }
    // Signals that reached a handler after the object was dropped.
    const std::vector<std::string>& late_signals() const { return late_; }
    std::string transcript() const;

private:
    godot::Variant call(const std::string& method, const engine_sim::Arguments& arguments);
    std::int64_t op(const std::string& method, const std::string& id, const std::string& uuid,
                    const engine_sim::Arguments& arguments);
    void record(const std::string& name, const engine_sim::Arguments& arguments);

    Engine& engine_;
    godot::Variant object_;
    bool destroyed_ = false;
    std::size_t calls_at_destroy_ = 0;
    std::uint64_t barriers_ = 0;
    std::string awaited_barrier_;
    bool barrier_seen_ = false;
    std::vector<Signal> signals_;
    std::vector<Request> requests_;
    std::vector<std::string> late_;
};

// ---- the world ---------------------------------------------------------------

// A heart rate monitor that advertises, and a second peripheral the system
// has never heard of, which connects only once it advertises.
struct Scene {
    static constexpr std::uint64_t kMonitor = 0xC0FFEE000001ull;
    static constexpr std::uint64_t kStranger = 0x5A1E00000002ull;
    static constexpr std::uint64_t kBeacon = 0xBEAC00000003ull;
    static constexpr const char* monitor_id = "C0:FF:EE:00:00:01";
    static constexpr const char* stranger_id = "5A:1E:00:00:00:02";
    // Characteristic UUIDs in the different spellings scripts use.
    static constexpr const char* heart_rate = "2a37";                              // read + notify
    static constexpr const char* control = "00002A39-0000-1000-8000-00805F9B34FB";  // write, with and without response
    static constexpr const char* battery = "2A19";                                 // read + indicate

    Scene();  // resets the world and builds both peripherals

    winrt_sim::Peripheral monitor;
    winrt_sim::Peripheral stranger;
    winrt_sim::Characteristic rate;
    winrt_sim::Characteristic point;
    winrt_sim::Characteristic level;

    // What the monitor broadcasts: a packet with its service, manufacturer
    // data and a service data section, and a scan response with its name.
    static winrt_sim::Advertisement monitor_packet();
    static winrt_sim::Advertisement monitor_response();
    // A non-connectable beacon on a system without the arguments' second
    // interface, so the packet type is all that tells connectability.
    static winrt_sim::Advertisement beacon_packet();
};

// ---- the invariants --------------------------------------------------------------

// While the backend runs and after settle(): every read, write and subscribe
// answered by exactly one op_completed, a read's value just before its
// success, every discover answered, every connect answered or legitimately
// still waiting, and signal values in their ranges.
Violations check_running(Session& session);

// Weaker checks that hold at any moment, also with work in flight: at most
// one op_completed per request and none for ids never handed out.
Violations check_any_time(const Session& session);

// After destroy(): nothing the backend attached or started survives it.
struct TeardownExpectations {
    std::chrono::milliseconds bound{0};  // how long destruction may take
    bool sessions_closed = true;  // every GattSession the library took up (set MaintainConnection on) closed
    bool devices_closed = true;   // every BluetoothLEDevice object closed
    bool services_closed = true;  // every service object handed out closed
};
Violations check_teardown(const Session& session, const Scene& scene, const TeardownExpectations& expect);

// The text of a platform failure as the library reports it.
std::string failure_text(std::int32_t code, const std::string& message);

// Whether the suite runs under a sanitizer, where everything is much slower.
bool sanitized();

} // namespace vora_reliability
