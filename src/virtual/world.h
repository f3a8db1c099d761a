// The virtual radio: a small world of peripherals that a backend of its own
// talks to in place of the system's Bluetooth. A game builds and tests its
// Bluetooth logic against it without hardware, in the editor or in a
// headless run.
//
// Nothing of it exists until activate(): from then on every VoraBle made
// talks to the world, until deactivate(), which ends the world's streams and
// advertisers. A backend already made keeps the world it was made with.
//
// The world is shared by every thread: the script's (through the
// simulator), the backends' workers and its own repeaters. One mutex guards
// it; listeners are called with it released, and only post tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/events.h"

namespace vora::virtual_radio {

// The property bits characteristic "props" are named from.
constexpr std::uint32_t read_bit = 0x02;
constexpr std::uint32_t write_no_response_bit = 0x04;
constexpr std::uint32_t write_bit = 0x08;
constexpr std::uint32_t notify_bit = 0x10;
constexpr std::uint32_t indicate_bit = 0x20;

using Bytes = std::vector<std::uint8_t>;

struct Characteristic {
    std::string uuid;  // normal form
    std::uint32_t bits = 0;
    Bytes value;                // what reads answer, and what the last write left
    std::vector<Bytes> writes;  // every write, oldest first
    bool refused = false;       // reads, writes and subscriptions are refused
    std::int32_t subscribers = 0;
};

struct Service {
    std::string uuid;  // normal form
    std::vector<Characteristic> characteristics;
};

enum class ConnectMode { on_request, immediate, manual };

struct Peripheral {
    std::string name;
    std::vector<std::string> advertised;  // service UUIDs, normal form
    std::int32_t rssi = -60;
    bool random_address = false;
    bool known = false;  // paired earlier: connectable without being heard
    bool connectable = true;
    std::uint16_t company = 0;
    Bytes manufacturer;  // empty: no manufacturer entry
    std::map<std::string, Bytes> service_data;  // by normal UUID
    ConnectMode mode = ConnectMode::on_request;
    std::vector<Service> services;
    std::int32_t links = 0;  // backends whose link to it is up
};

// What an advertisement of `peripheral` carries: its fields without the
// services and the links.
Peripheral on_air(const Peripheral& peripheral);

// What a backend hears from the world. Every call only posts a task for
// the backend's worker; none is made with the world's lock held.
class Listener {
public:
    virtual void heard(std::uint64_t address, const Peripheral& peripheral) = 0;
    virtual void link_changed(std::uint64_t address, bool up) = 0;
    virtual void notified(std::uint64_t address, const std::string& uuid, const Bytes& value) = 0;
    virtual void radio_changed() = 0;
    // Nothing posted waits or runs.
    virtual bool idle() = 0;

protected:
    ~Listener() = default;
};

// The answer of a connect attempt.
enum class LinkAnswer { up, waiting, failed };

class Repeater;

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- what the simulator builds ----
    void reset();
    bool add_peripheral(std::uint64_t address, Peripheral peripheral);
    bool add_service(std::uint64_t address, const std::string& uuid);
    bool add_characteristic(std::uint64_t address, const std::string& service, Characteristic characteristic);
    bool has_peripheral(std::uint64_t address) const;
    bool has_characteristic(std::uint64_t address, const std::string& uuid) const;
    bool set_value(std::uint64_t address, const std::string& uuid, const Bytes& value);
    std::optional<Bytes> value(std::uint64_t address, const std::string& uuid) const;
    std::vector<Bytes> writes(std::uint64_t address, const std::string& uuid) const;
    std::int32_t subscribers(std::uint64_t address, const std::string& uuid) const;
    bool set_refused(std::uint64_t address, const std::string& uuid, bool refused);
    bool set_connect_mode(std::uint64_t address, ConnectMode mode);
    std::int32_t links(std::uint64_t address) const;

    // ---- what the simulator makes happen ----
    // One advertisement; how many backends heard it (their scan on or not).
    std::int32_t advertise(std::uint64_t address);
    bool start_advertising(std::uint64_t address, std::int64_t per_second);
    void stop_advertising(std::uint64_t address);
    bool notify(std::uint64_t address, const std::string& uuid, const Bytes& value);
    bool start_notifying(std::uint64_t address, const std::string& uuid, std::int64_t per_second, const Bytes& value);
    void stop_notifying(std::uint64_t address, const std::string& uuid);
    void link_up(std::uint64_t address);
    void drop_link(std::uint64_t address);
    void set_radio_on(bool on);
    bool radio_on() const;
    // The operation kinds a backend asks the world for, its call sites.
    static const std::vector<std::string>& call_sites();
    // The next (or every) operation of `kind` ends in `error` instead of
    // its answer.
    void fail_next(const std::string& kind, const std::string& error, bool always = false);
    // Answers made from now on wait until released: all of them, or those
    // of one kind.
    void hold_operations(bool hold);
    void hold_kind(const std::string& kind, bool hold);
    std::int32_t release_operations();
    // The kind of each answer held, oldest first.
    std::vector<std::string> held_operations() const;
    std::int32_t calls_of(const std::string& kind) const;
    void clear_faults();
    // One step of a recorded timeline: at `time` seconds from its start the
    // device advertises (empty uuid) or notifies `value`. An advertisement
    // heard in the recording's scan number `scan` (from 0) is timed from the
    // start of the matching scan here instead: the first one on or started
    // after the replay began, and so on.
    struct Step {
        double time = 0;
        std::uint64_t address = 0;
        std::string uuid;
        Bytes value;
        std::int64_t scan = -1;
        // An advertisement as it was heard then; none: as the device is now.
        std::shared_ptr<const Peripheral> heard = nullptr;
    };
    // Plays `steps` on a thread of its own, `speed` times the recorded
    // pace, until done or stopped like the streams.
    void play(std::vector<Step> steps, double speed);
    // Plays `steps` (notifications of one characteristic, timed from its
    // subscription) each time a subscription to it begins.
    void play_on_subscribe(std::uint64_t address, const std::string& uuid, std::vector<Step> steps, double speed);
    // Ends every stream and advertiser, joining their threads.
    void stop_repeaters();
    // How many streams and advertisers run.
    std::int32_t repeating();

    // ---- what a backend asks, on its worker ----
    void add_listener(const std::shared_ptr<Listener>& listener);
    // `backend`'s scan started (a start_scan, also one while it scans) or
    // stopped; the replay's timelines wait for their scans by it.
    void scan_changed(const void* backend, bool on);
    // The peripheral as it is now, if the radio can reach it.
    std::optional<Peripheral> peripheral(std::uint64_t address) const;
    // A backend asks for a link: `error` is set when it failed.
    LinkAnswer connect(std::uint64_t address, std::string& error);
    // A link waiting in "manual" mode comes up: false when the device has
    // gone meanwhile.
    bool accept_link(std::uint64_t address);
    // The backend's link ends, on its side, with the subscriptions it held.
    void hang_up(std::uint64_t address, const std::vector<std::string>& subscribed);
    // "" and the value, or why not.
    std::string read(std::uint64_t address, const std::string& uuid, Bytes& value);
    std::string write(std::uint64_t address, const std::string& uuid, const Bytes& value);
    std::string subscribe(std::uint64_t address, const std::string& uuid, bool enable);
    // `answer` to an operation of `kind` now, or when the held operations
    // are released.
    void answer(const std::string& kind, std::function<void()> answer);
    // Whether every backend has handled all the world told it so far.
    bool quiet();

private:
    Characteristic* find(std::uint64_t address, const std::string& uuid);
    const Characteristic* find(std::uint64_t address, const std::string& uuid) const;
    std::string take_failure(const std::string& kind);
    std::vector<std::shared_ptr<Listener>> listeners_locked();
    template <class Call>
    std::int32_t tell(Call call);
    void play_shared(std::shared_ptr<const std::vector<Step>> steps, double speed);
    // One advertisement as `as_heard` (none: as the device is now), if the
    // device is still there; how many backends heard it.
    std::int32_t advertise_as(std::uint64_t address, const Peripheral* as_heard);
    // When scan start number `number` (from 1) began, once it has.
    std::optional<std::chrono::steady_clock::time_point> scan_start(std::uint64_t number) const;

    mutable std::mutex mutex;
    std::map<std::uint64_t, Peripheral> peripherals;
    std::vector<std::weak_ptr<Listener>> listeners;
    bool radio = true;
    struct Failure {
        std::string error;
        bool always = false;
    };
    std::map<std::string, Failure> failures;
    bool holding = false;
    std::set<std::string> held_kinds;
    std::vector<std::pair<std::string, std::function<void()>>> held;
    std::map<std::string, std::int32_t> calls;
    std::map<std::pair<std::uint64_t, std::string>, std::pair<std::shared_ptr<const std::vector<Step>>, double>> on_subscribe;
    // The backends scanning now, how many scans have started, and when the
    // latest of them did (a bounded number: a replay only asks for recent ones).
    std::set<const void*> scanning;
    std::uint64_t scans_started = 0;
    std::deque<std::chrono::steady_clock::time_point> recent_scan_starts;
    // Streams and advertisers, by what they repeat; their own lock, since a
    // repeater's tick takes the world's.
    std::mutex repeaters_mutex;
    std::map<std::string, std::unique_ptr<Repeater>> repeaters;
};

// The world while a simulator is active, or none. Any thread.
std::shared_ptr<World> active_world();
// Makes the world if there is none and gives it.
std::shared_ptr<World> activate();
// Ends the world for new backends and stops its repeaters; backends made
// with it keep it until they go.
void deactivate();

// Makes the devices of a recording (docs/recordings.md) in `world` and
// plays their advertisements and notifications at `speed` times the
// recorded pace: "" or why the file was refused, with nothing made.
std::string load_recording(World& world, const std::string& path, double speed);

// A backend on `world`.
std::unique_ptr<Backend> make_virtual_backend(std::shared_ptr<World> world, std::shared_ptr<Events> events);

} // namespace vora::virtual_radio
