// The virtual world: its peripherals, the faults a script sets, the
// repeaters that advertise and notify on their own threads, and the one
// world a simulator activates.
#include "virtual/world.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <tuple>
#include <utility>

namespace vora::virtual_radio {

// A thread of the world's own that runs `body` until it returns or the
// Repeater is destroyed, which stops it within the step in progress. The
// body sleeps through `pause`, which says false once it is to stop.
class Repeater {
public:
    using Clock = std::chrono::steady_clock;
    using Pause = std::function<bool(Clock::time_point)>;

    // The thread starts inside the constructor, so the body may already be running when the caller
    // gets the Repeater and puts it in a map.
    explicit Repeater(std::function<void(const Pause&)> body) : body(std::move(body)), thread([this] { run(); }) {}

    // An action a given number of times a second. A late tick is made up
    // at once, so the rate holds on average however the thread is scheduled.
    static std::unique_ptr<Repeater> every(std::int64_t per_second, std::function<void()> action) {
        // Whole nanoseconds, rounded down: 3 a second gives 333,333,333 ns. Zero would divide by
        // zero, so start_advertising and start_notifying turn away anything outside 1 to 1000
        // before coming here.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second);
        return std::make_unique<Repeater>([period, action = std::move(action)](const Pause& pause) {
            // The first action runs at once, before any pause.
            auto next = Clock::now();
            do {
                action();
                // Counted from the last due time, not from now. With a 10 ms period and an action
                // that took 25 ms, the ticks due at 10 and 20 ms follow without a wait, and the
                // next one waits until 30 ms.
                next += period;
            } while (pause(next));
        });
    }

    // Blocks until the body returns, so a Repeater must not be destroyed on its own thread, nor
    // while holding a lock that its current step needs.
    ~Repeater() {
        {
            // Set under the mutex: otherwise the thread could find the flag false, miss the
            // notification and sleep on until its time came.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void run() {
        body([this](Clock::time_point until) {
            std::unique_lock<std::mutex> lock(mutex);
            // wait_until gives the predicate's last value: true on a stop, false when the time
            // came. A time already past returns at once, but still reports a stop, so a body
            // catching up on late steps can be ended too.
            return !wake.wait_until(lock, until, [this] { return stopping; });
        });
    }

    const std::function<void(const Pause&)> body;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Declared last because members are initialised in this order: run() uses the body, the mutex,
    // the condition variable and the flag as soon as the thread starts.
    std::thread thread;
};

World::World() = default;

// The repeaters' threads use this object through a plain pointer, so they have to end before any
// member is destroyed.
World::~World() { stop_repeaters(); }

void World::stop_repeaters() {
    // The map is emptied under its lock but destroyed outside it. Repeaters go on ticking until
    // their join, and one added in the meantime lands in the emptied map and is not stopped by
    // this call.
    std::map<std::string, std::unique_ptr<Repeater>> ending;
    {
        std::lock_guard<std::mutex> lock(repeaters_mutex);
        ending.swap(repeaters);
    }
    ending.clear();  // joins, with no lock held that a tick takes
}

void World::play(std::vector<Step> steps, double speed) {
    play_shared(std::make_shared<const std::vector<Step>>(std::move(steps)), speed);
}

void World::play_shared(std::shared_ptr<const std::vector<Step>> timeline_steps, double speed) {
    const std::vector<Step>& steps = *timeline_steps;
    // The first step decides the kind of the whole timeline. Advertisements, and an empty
    // timeline, share the one key "replay"; a notification stream has its own, such as "replay 5
    // <uuid>" for address 5. Starting a timeline under a key in use ends the one before it.
    const std::string key = steps.empty() || steps.front().uuid.empty()
                                ? "replay"
                                : "replay " + std::to_string(steps.front().address) + " " + steps.front().uuid;
    // The recording's first scan is the one on now, or else the next to
    // start.
    std::uint64_t scans_before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With 3 scans started and one on, this is 2, so the recording's scan 0 is number 3, the
        // one on now. With none on it is 3, and scan 0 is number 4, the next to start. It can't go
        // below zero: a backend enters `scanning` only together with a count in `scans_started`.
        scans_before = scans_started - (scanning.empty() ? 0 : 1);
    }
    // The steps are captured as a shared pointer, so the timeline outlives a replacement of its
    // entry in on_subscribe. The key above is built first, since the pointer is moved from here.
    auto timeline = std::make_unique<Repeater>([this, timeline_steps = std::move(timeline_steps), speed,
                                                scans_before](const Repeater::Pause& pause) {
        // The origin for steps tied to no scan, which are those with a negative scan number.
        const auto start = Repeater::Clock::now();
        for (const auto& step : *timeline_steps) {
            auto from = start;
            if (step.scan >= 0) {
                // Until the game starts that scan, if it ever does.
                const std::uint64_t number = scans_before + static_cast<std::uint64_t>(step.scan) + 1;
                // Looked up again every 5 ms. Sleeping through `pause` lets the Repeater's
                // destructor end the wait even if the scan never starts.
                std::optional<Repeater::Clock::time_point> began;
                while (!(began = scan_start(number)))
                    if (!pause(Repeater::Clock::now() + std::chrono::milliseconds(5))) return;
                from = *began;
            }
            // A step recorded at 3 s plays 1.5 s after its origin at speed 2. Steps play in the
            // order of the list, so one whose time has already passed plays at once.
            const auto at = from + std::chrono::duration_cast<Repeater::Clock::duration>(
                                       std::chrono::duration<double>(step.time / speed));
            if (!pause(at)) return;
            if (step.uuid.empty()) {
                // With no recorded sighting the pointer is null, and the peripheral is advertised
                // as it stands now.
                advertise_as(step.address, step.heard.get());
            } else {
                notify(step.address, step.uuid, step.value);
            }
        }
    });
    // Declared before the lock so that it is destroyed after it: the old timeline is joined with
    // repeaters_mutex already free. The new one is running by then, so the two may overlap for a
    // moment.
    std::unique_ptr<Repeater> replaced;
    std::lock_guard<std::mutex> lock(repeaters_mutex);
    replaced = std::exchange(repeaters[key], std::move(timeline));
}

std::int32_t World::repeating() {
    std::lock_guard<std::mutex> lock(repeaters_mutex);
    // A timeline that has played to its end keeps its entry until it is replaced or stopped, so it
    // still counts.
    return static_cast<std::int32_t>(repeaters.size());
}

void World::reset() {
    // First, so that no tick advertises or notifies while the rest is being cleared.
    stop_repeaters();
    // Collected under the lock and dropped after it, because drop_link takes the same mutex. It
    // has to happen while the peripherals still exist: drop_link tells nobody about an address it
    // can't find.
    std::vector<std::uint64_t> linked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : peripherals)
            if (entry.second.links > 0) linked.push_back(entry.first);
    }
    for (const auto address : linked) drop_link(address);
    bool was_off = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        peripherals.clear();
        failures.clear();
        holding = false;
        held_kinds.clear();
        // Held answers are discarded here without being run, unlike in deactivate.
        held.clear();
        calls.clear();
        on_subscribe.clear();
        was_off = !radio;
        radio = true;
    }
    // Listeners, running scans and the scan count survive a reset, so the backends stay joined and
    // need telling that the radio is back.
    if (was_off) tell([](Listener& l) { l.radio_changed(); });
}

bool World::add_peripheral(std::uint64_t address, Peripheral peripheral) {
    std::lock_guard<std::mutex> lock(mutex);
    // The count belongs to the world, whatever the caller's copy says. An address already present
    // is replaced whole, its services included, so services are added after the peripheral.
    peripheral.links = 0;
    peripherals.insert_or_assign(address, std::move(peripheral));
    return true;
}

bool World::add_service(std::uint64_t address, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    if (found == peripherals.end()) return false;
    // Duplicates are not looked for. With two services of the same UUID, add_characteristic fills
    // the first.
    found->second.services.push_back(Service{uuid, {}});
    return true;
}

bool World::add_characteristic(std::uint64_t address, const std::string& service, Characteristic characteristic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    if (found == peripherals.end()) return false;
    for (auto& candidate : found->second.services) {
        if (candidate.uuid != service) continue;
        // Like a peripheral's links, the subscriber count starts from zero here and is kept by the
        // world.
        characteristic.subscribers = 0;
        candidate.characteristics.push_back(std::move(characteristic));
        return true;
    }
    return false;
}

bool World::has_peripheral(std::uint64_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    return peripherals.count(address) != 0;
}

bool World::has_characteristic(std::uint64_t address, const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    return find(address, uuid) != nullptr;
}

// The caller holds the mutex, and the pointer is good only while it does. UUIDs are compared as
// text, so both sides must use the same form; of several matches the first in service order wins.
Characteristic* World::find(std::uint64_t address, const std::string& uuid) {
    const auto found = peripherals.find(address);
    if (found == peripherals.end()) return nullptr;
    for (auto& service : found->second.services)
        for (auto& characteristic : service.characteristics)
            if (characteristic.uuid == uuid) return &characteristic;
    return nullptr;
}

const Characteristic* World::find(std::uint64_t address, const std::string& uuid) const {
    // Casting const away is sound because the other overload only searches, and its result goes
    // out as const again.
    return const_cast<World*>(this)->find(address, uuid);
}

bool World::set_value(std::uint64_t address, const std::string& uuid, const Bytes& value) {
    std::lock_guard<std::mutex> lock(mutex);
    Characteristic* characteristic = find(address, uuid);
    // Changes only what a later read finds: no listener is told and nothing is added to the
    // recorded writes.
    if (characteristic) characteristic->value = value;
    return characteristic != nullptr;
}

std::optional<Bytes> World::value(std::uint64_t address, const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Characteristic* characteristic = find(address, uuid);
    // No value at all means no such characteristic; an existing one that holds nothing gives empty
    // bytes.
    if (!characteristic) return std::nullopt;
    return characteristic->value;
}

std::vector<Bytes> World::writes(std::uint64_t address, const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Characteristic* characteristic = find(address, uuid);
    // An empty list means either no such characteristic or no accepted write yet.
    return characteristic ? characteristic->writes : std::vector<Bytes>{};
}

std::int32_t World::subscribers(std::uint64_t address, const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Characteristic* characteristic = find(address, uuid);
    return characteristic ? characteristic->subscribers : 0;
}

bool World::set_refused(std::uint64_t address, const std::string& uuid, bool refused) {
    std::lock_guard<std::mutex> lock(mutex);
    Characteristic* characteristic = find(address, uuid);
    // While set, read, write and subscribe answer "access denied". It lasts until it is set back
    // or clear_faults runs.
    if (characteristic) characteristic->refused = refused;
    return characteristic != nullptr;
}

bool World::set_connect_mode(std::uint64_t address, ConnectMode mode) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    if (found == peripherals.end()) return false;
    found->second.mode = mode;
    return true;
}

std::int32_t World::links(std::uint64_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    return found == peripherals.end() ? 0 : found->second.links;
}

// The caller holds the mutex. Listeners that are gone are dropped from the list on the way, and
// the strong references returned keep the others alive while they are called after the lock is
// released.
std::vector<std::shared_ptr<Listener>> World::listeners_locked() {
    std::vector<std::shared_ptr<Listener>> alive;
    std::vector<std::weak_ptr<Listener>> kept;
    for (const auto& weak : listeners)
        if (auto listener = weak.lock()) {
            alive.push_back(listener);
            kept.push_back(weak);
        }
    listeners.swap(kept);
    return alive;
}

template <class Call>
std::int32_t World::tell(Call call) {
    // Call with the mutex free, as it is not recursive. The listeners run outside it too, so one
    // may call back into the world.
    std::vector<std::shared_ptr<Listener>> alive;
    {
        std::lock_guard<std::mutex> lock(mutex);
        alive = listeners_locked();
    }
    for (const auto& listener : alive) call(*listener);
    return static_cast<std::int32_t>(alive.size());
}

Peripheral on_air(const Peripheral& peripheral) {
    // Links, services and connect mode are not copied and keep their defaults, as a sighting does
    // not carry them. load_recording freezes each recorded sighting this way.
    Peripheral heard;
    heard.name = peripheral.name;
    heard.advertised = peripheral.advertised;
    heard.rssi = peripheral.rssi;
    heard.random_address = peripheral.random_address;
    heard.connectable = peripheral.connectable;
    heard.company = peripheral.company;
    heard.manufacturer = peripheral.manufacturer;
    heard.service_data = peripheral.service_data;
    return heard;
}

std::int32_t World::advertise(std::uint64_t address) { return advertise_as(address, nullptr); }

std::int32_t World::advertise_as(std::uint64_t address, const Peripheral* as_heard) {
    std::vector<std::shared_ptr<Listener>> alive;
    Peripheral heard;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = peripherals.find(address);
        // Even a recorded sighting needs its peripheral in the world and the radio on. A result of
        // 0 can also mean that nobody listens.
        if (found == peripherals.end() || !radio) return 0;
        // Copied under the lock, so every listener gets the same sighting even if the peripheral
        // changes meanwhile.
        heard = as_heard ? *as_heard : on_air(found->second);
        alive = listeners_locked();
    }
    for (const auto& listener : alive) listener->heard(address, heard);
    return static_cast<std::int32_t>(alive.size());
}

bool World::start_advertising(std::uint64_t address, std::int64_t per_second) {
    if (per_second <= 0 || per_second > 1000 || !has_peripheral(address)) return false;
    // One repeater per address: starting again at another rate replaces the first. The old one is
    // joined when `replaced` goes at the end of the function, past the locked block.
    const std::string key = "advertise " + std::to_string(address);
    auto repeater = Repeater::every(per_second, [this, address] { advertise(address); });
    std::unique_ptr<Repeater> replaced;
    {
        std::lock_guard<std::mutex> lock(repeaters_mutex);
        replaced = std::exchange(repeaters[key], std::move(repeater));
    }
    return true;
}

void World::stop_advertising(std::uint64_t address) {
    // Ahead of the lock for the same reason as in play_shared: the join comes after the unlock.
    std::unique_ptr<Repeater> ending;
    std::lock_guard<std::mutex> lock(repeaters_mutex);
    const auto found = repeaters.find("advertise " + std::to_string(address));
    if (found == repeaters.end()) return;
    ending = std::move(found->second);
    repeaters.erase(found);
}

bool World::notify(std::uint64_t address, const std::string& uuid, const Bytes& value) {
    std::vector<std::shared_ptr<Listener>> alive;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Characteristic* characteristic = find(address, uuid);
        if (!characteristic) return false;
        // Stored even when nobody can hear it, so a later read finds the new value. The result
        // says that the characteristic exists, not that the value was delivered.
        characteristic->value = value;
        // at() can't throw, since find has just found this address. Subscribers are not checked
        // here; Core::on_notified drops values its backend did not subscribe to.
        if (!radio || peripherals.at(address).links == 0) return true;
        alive = listeners_locked();
    }
    for (const auto& listener : alive) listener->notified(address, uuid, value);
    return true;
}

bool World::start_notifying(std::uint64_t address, const std::string& uuid, std::int64_t per_second,
                            const Bytes& value) {
    if (per_second <= 0 || per_second > 1000 || !has_characteristic(address, uuid)) return false;
    const std::string key = "notify " + std::to_string(address) + " " + uuid;
    // The value is fixed at the start and stored again by each tick, so one written in between
    // lasts only until the next tick.
    auto repeater = Repeater::every(per_second, [this, address, uuid, value] { notify(address, uuid, value); });
    std::unique_ptr<Repeater> replaced;
    {
        std::lock_guard<std::mutex> lock(repeaters_mutex);
        replaced = std::exchange(repeaters[key], std::move(repeater));
    }
    return true;
}

void World::stop_notifying(std::uint64_t address, const std::string& uuid) {
    std::unique_ptr<Repeater> ending;
    std::lock_guard<std::mutex> lock(repeaters_mutex);
    const auto found = repeaters.find("notify " + std::to_string(address) + " " + uuid);
    if (found == repeaters.end()) return;
    ending = std::move(found->second);
    repeaters.erase(found);
}

void World::link_up(std::uint64_t address) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The link is not counted here: listeners are only told, and accept_link does the
        // counting, checking the radio and the address again.
        if (!radio || peripherals.count(address) == 0) return;
    }
    tell([address](Listener& l) { l.link_changed(address, true); });
}

void World::drop_link(std::uint64_t address) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = peripherals.find(address);
        if (found == peripherals.end()) return;
        // Every backend's link goes at once. A later hang_up finds zero and leaves the counts
        // alone, so none is taken off twice.
        found->second.links = 0;
        for (auto& service : found->second.services)
            for (auto& characteristic : service.characteristics) characteristic.subscribers = 0;
    }
    tell([address](Listener& l) { l.link_changed(address, false); });
}

void World::set_radio_on(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting the state it already has tells nobody, so listeners hear real changes only.
        if (radio == on) return;
        radio = on;
        if (!on)
            for (auto& entry : peripherals) entry.second.links = 0;
    }
    tell([](Listener& l) { l.radio_changed(); });
}

bool World::radio_on() const {
    std::lock_guard<std::mutex> lock(mutex);
    return radio;
}

const std::vector<std::string>& World::call_sites() {
    static const std::vector<std::string> sites = {"connect", "discover", "read", "write", "subscribe"};
    return sites;
}

void World::fail_next(const std::string& kind, const std::string& error, bool always) {
    std::lock_guard<std::mutex> lock(mutex);
    // A newer failure replaces one still waiting for the same kind. The kind is not checked
    // against call_sites, and an empty error would read as no failure when taken.
    failures[kind] = Failure{error, always};
}

// The caller holds the mutex. Asking uses up a failure not marked `always`, so each operation
// should ask once.
std::string World::take_failure(const std::string& kind) {
    const auto found = failures.find(kind);
    if (found == failures.end()) return {};
    // Copied before the erase, which destroys the entry it comes from.
    std::string error = found->second.error;
    if (!found->second.always) failures.erase(found);
    return error;
}

void World::hold_operations(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    // Turning this off does not run what is already held; that waits for release_operations, and
    // answers made from now on may overtake it.
    holding = hold;
}

void World::hold_kind(const std::string& kind, bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    if (hold) {
        // Independent of hold_operations: an answer is held if either applies.
        held_kinds.insert(kind);
    } else {
        held_kinds.erase(kind);
    }
}

std::int32_t World::release_operations() {
    std::vector<std::pair<std::string, std::function<void()>>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken out under the lock and run outside it, in order of arrival, because an answer may
        // lead to another call of answer(). One held meanwhile goes into the emptied list and
        // waits for the next release.
        released.swap(held);
    }
    for (auto& entry : released) entry.second();
    return static_cast<std::int32_t>(released.size());
}

std::vector<std::string> World::held_operations() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> kinds;
    for (const auto& entry : held) kinds.push_back(entry.first);
    return kinds;
}

std::int32_t World::calls_of(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted in answer(), so failed and held operations are included, while those a backend
    // refuses before asking the world are not.
    const auto found = calls.find(kind);
    return found == calls.end() ? 0 : found->second;
}

void World::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex);
    failures.clear();
    held_kinds.clear();
    for (auto& entry : peripherals)
        for (auto& service : entry.second.services)
            for (auto& characteristic : service.characteristics) characteristic.refused = false;
}

void World::add_listener(const std::shared_ptr<Listener>& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    // Called only to drop the listeners that are gone; the result is not needed.
    listeners_locked();
    // Held weakly, so the world does not keep a backend alive. Adding a listener twice would tell
    // it everything twice, which Core's `listening` flag prevents.
    listeners.push_back(listener);
}

void World::scan_changed(const void* backend, bool on) {
    constexpr std::size_t kept_starts = 64;
    std::lock_guard<std::mutex> lock(mutex);
    if (!on) {
        scanning.erase(backend);
        return;
    }
    // A backend that starts again while scanning stays one entry in the set but counts as a new
    // scan, with its own start time.
    scanning.insert(backend);
    ++scans_started;
    recent_scan_starts.push_back(std::chrono::steady_clock::now());
    if (recent_scan_starts.size() > kept_starts) recent_scan_starts.pop_front();
}

// Scans are numbered from 1, and one not started yet has no time. With 70 started and 64 kept,
// number 70 is the last entry and number 7 (63 back) the first; number 5 is no longer kept and
// gets the oldest time there is.
std::optional<std::chrono::steady_clock::time_point> World::scan_start(std::uint64_t number) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (number > scans_started || recent_scan_starts.empty()) return std::nullopt;
    const std::uint64_t back = scans_started - number;  // 0: the latest
    if (back >= recent_scan_starts.size()) return recent_scan_starts.front();
    return recent_scan_starts[recent_scan_starts.size() - 1 - back];
}

std::optional<Peripheral> World::peripheral(std::uint64_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    if (!radio || found == peripherals.end()) return std::nullopt;
    return found->second;
}

LinkAnswer World::connect(std::uint64_t address, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    // Taken before anything else is looked at, so a failure set for one connect is used up even if
    // the device is unreachable.
    error = take_failure("connect");
    if (!error.empty()) return LinkAnswer::failed;
    const auto found = peripherals.find(address);
    if (!radio || found == peripherals.end()) {
        error = "unreachable";
        return LinkAnswer::failed;
    }
    // No link is counted yet; accept_link adds it once the waiting connect goes through.
    if (found->second.mode == ConnectMode::manual) return LinkAnswer::waiting;
    ++found->second.links;
    return LinkAnswer::up;
}

bool World::accept_link(std::uint64_t address) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    // Checked again because the radio may have gone off, or the peripheral away, while the connect
    // waited.
    if (!radio || found == peripherals.end()) return false;
    ++found->second.links;
    return true;
}

void World::hang_up(std::uint64_t address, const std::vector<std::string>& subscribed) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = peripherals.find(address);
    // Zero links means they were already dropped from the device's side.
    if (found == peripherals.end() || found->second.links == 0) return;
    // Only the caller's own link: of two connected backends, the other keeps its link and its
    // subscriptions.
    --found->second.links;
    for (const auto& uuid : subscribed)
        if (Characteristic* characteristic = find(address, uuid))
            if (characteristic->subscribers > 0) --characteristic->subscribers;
}

std::string World::read(std::uint64_t address, const std::string& uuid, Bytes& value) {
    std::lock_guard<std::mutex> lock(mutex);
    // A set failure wins over "not found", and that over "access denied"; write and subscribe keep
    // the same order. `value` is left untouched on an error.
    std::string error = take_failure("read");
    if (!error.empty()) return error;
    Characteristic* characteristic = find(address, uuid);
    if (!characteristic) return "not found";
    if (characteristic->refused) return "access denied";
    value = characteristic->value;
    return {};
}

std::string World::write(std::uint64_t address, const std::string& uuid, const Bytes& value) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error = take_failure("write");
    if (!error.empty()) return error;
    Characteristic* characteristic = find(address, uuid);
    if (!characteristic) return "not found";
    if (characteristic->refused) return "access denied";
    characteristic->value = value;
    // The list keeps every accepted write, while `value` holds just the latest and can also be
    // changed by set_value and notify.
    characteristic->writes.push_back(value);
    return {};
}

std::string World::subscribe(std::uint64_t address, const std::string& uuid, bool enable) {
    std::shared_ptr<const std::vector<Step>> steps;
    double speed = 1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string error = take_failure("subscribe");
        if (!error.empty()) return error;
        Characteristic* characteristic = find(address, uuid);
        if (!characteristic) return "not found";
        if (characteristic->refused) return "access denied";
        if (enable) {
            // Only the step from none to one starts the recorded stream: a second subscriber joins
            // it as it plays. Once the count has fallen to zero, the next subscriber starts it
            // from the beginning.
            if (++characteristic->subscribers == 1) {
                const auto recorded = on_subscribe.find({address, uuid});
                if (recorded != on_subscribe.end()) {
                    steps = recorded->second.first;
                    speed = recorded->second.second;
                }
            }
        } else if (characteristic->subscribers > 0) {
            --characteristic->subscribers;
        }
    }
    // Started with the world's lock released: a timeline's steps take it.
    if (steps && !steps->empty()) play_shared(std::move(steps), speed);
    return {};
}

void World::play_on_subscribe(std::uint64_t address, const std::string& uuid, std::vector<Step> steps, double speed) {
    std::lock_guard<std::mutex> lock(mutex);
    on_subscribe[{address, uuid}] = {std::make_shared<const std::vector<Step>>(std::move(steps)), speed};
}

void World::answer(const std::string& kind, std::function<void()> answer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted whether the answer runs now or is held.
        ++calls[kind];
        if (holding || held_kinds.count(kind) != 0) {
            held.emplace_back(kind, std::move(answer));
            return;
        }
    }
    // Runs on the caller's thread with the lock released, so the answer may use the world.
    answer();
}

// Asks each listener in turn with no lock held, so the result can be out of date by the time it
// returns. Held answers don't count: a world that holds some can still be quiet.
bool World::quiet() {
    std::vector<std::shared_ptr<Listener>> alive;
    {
        std::lock_guard<std::mutex> lock(mutex);
        alive = listeners_locked();
    }
    for (const auto& listener : alive)
        if (!listener->idle()) return false;
    return true;
}

namespace {

std::mutex active_mutex;
// The caller holds active_mutex while using the reference.
std::shared_ptr<World>& active_slot() {
    static std::shared_ptr<World> slot;
    return slot;
}

} // namespace

std::shared_ptr<World> active_world() {
    std::lock_guard<std::mutex> lock(active_mutex);
    return active_slot();
}

std::shared_ptr<World> activate() {
    std::lock_guard<std::mutex> lock(active_mutex);
    // A second activation shares the world already there, with all its state.
    if (!active_slot()) active_slot() = std::make_shared<World>();
    return active_slot();
}

void deactivate() {
    // Keeps the world alive through the steps below. It is swapped out first, so an activate() in
    // the meantime makes a fresh world instead of getting this one.
    std::shared_ptr<World> ending;
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        ending.swap(active_slot());
    }
    if (!ending) return;
    // Nothing of the world runs on once no simulator is active; what was
    // held is answered, so that no operation stays unanswered.
    ending->stop_repeaters();
    ending->hold_operations(false);
    ending->release_operations();
}

} // namespace vora::virtual_radio
