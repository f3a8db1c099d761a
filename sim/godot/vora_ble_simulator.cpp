/*
 * Lets GDScript build and steer one process-wide simulated Bluetooth world. Script calls arrive as
 * engine strings and arrays, are parsed and checked by the helpers at the top, and then act on
 * winrt_sim::world() or on a peripheral or characteristic looked up in the registry. A peripheral
 * has to be added before its services, and a service before its characteristics. Refused input
 * pushes an engine error and returns a neutral value such as false, 0 or an empty array. Repeating
 * advertisements and notifications run on threads owned by the simulator object that started them,
 * whereas the registry and the world are shared by all such objects.
 */
#include "vora_ble_simulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/utility_functions.hpp>
#include <winrt_sim/world.h>

#include "core/ids.h"
#include "simulator_api.h"

namespace vora::simulator {

namespace {

using winrt_sim::Bytes;

// The CharString must stay in a local, because get_data points into it. The length is passed
// along, so the copy does not depend on finding a terminator.
std::string text_of(const godot::String &value) {
    const godot::CharString bytes = value.utf8();
    return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
}

// Copies the range into a new buffer, so the result can outlive the engine array; start_notifying
// needs that for its thread. An empty array gives empty Bytes.
Bytes bytes_of(const godot::PackedByteArray &value) {
    return Bytes(value.ptr(), value.ptr() + value.size());
}

// The array gets its full size first because std::copy writes through ptrw and does not grow it.
godot::PackedByteArray to_engine(const Bytes &bytes) {
    godot::PackedByteArray out;
    out.resize(static_cast<int64_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out.ptrw());
    return out;
}

// Misuse is the game developer's to see, in the engine's error output.
template <class T>
T refuse(const std::string &what, T result) {
    // The result is handed back so that a caller can report and return in one statement. With
    // std::nullopt it converts to whichever optional the caller returns.
    godot::UtilityFunctions::push_error(godot::String::utf8(("VoraBleSimulator: " + what).c_str()));
    return result;
}

// Gives nullopt for text that does not parse and pushes no error itself; callers word the message.
std::optional<std::uint64_t> address_of(const godot::String &id) {
    std::uint64_t address = 0;
    if (!vora::parse_device_id(text_of(id), address)) return std::nullopt;
    return address;
}

// An empty normal form means the text is no UUID, and guid_of_text is reached only with a
// normalised one. The fields are copied singly because vora::Guid and winrt::guid are separate
// types.
std::optional<winrt::guid> guid_of(const godot::String &uuid) {
    const std::string normal = vora::normalize_uuid(text_of(uuid));
    if (normal.empty()) return std::nullopt;
    const vora::Guid parsed = vora::guid_of_text(normal);
    winrt::guid out{};
    out.Data1 = parsed.Data1;
    out.Data2 = parsed.Data2;
    out.Data3 = parsed.Data3;
    std::copy(std::begin(parsed.Data4), std::end(parsed.Data4), std::begin(out.Data4));
    return out;
}

// Every peripheral made through a simulator, with what it advertises and
// its characteristics by UUID: a script names a characteristic by its
// device and UUID alone. Shared by all simulator objects, as the world is.
struct Made {
    // The object through which link, service and session calls reach the world.
    winrt_sim::Peripheral peripheral;
    // Kept from add_peripheral so that advertise and start_advertising can send it again without
    // the script repeating it.
    winrt_sim::Advertisement advertisement;
    // In the order added. The same UUID may be present twice, for instance under two services;
    // characteristic_named then returns the earlier one.
    std::vector<std::pair<winrt::guid, winrt_sim::Characteristic>> characteristics;
};

// Guards the map with one mutex held for a single operation at a time. A find followed by an add
// is therefore two separate steps, and the entry may have been cleared in between.
class Registry {
public:
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        made.clear();
    }
    void add(std::uint64_t address, Made entry) {
        std::lock_guard<std::mutex> lock(mutex);
        // Adding an address again replaces the whole entry, including its list of characteristics,
        // which starts empty once more.
        made.insert_or_assign(address, std::move(entry));
    }
    // Returns a copy, so callers work on it without holding the lock. A change to the copy's
    // characteristics list does not reach the map; that is what add_characteristic is for.
    std::optional<Made> find(std::uint64_t address) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = made.find(address);
        if (it == made.end()) return std::nullopt;
        return it->second;
    }
    void add_characteristic(std::uint64_t address, winrt::guid uuid, winrt_sim::Characteristic characteristic) {
        std::lock_guard<std::mutex> lock(mutex);
        // at throws std::out_of_range for an address that is not in the map. The simulator's
        // add_characteristic calls this inside the try block that catches that type.
        made.at(address).characteristics.emplace_back(uuid, std::move(characteristic));
    }

private:
    // Mutable so that the const find can lock it.
    mutable std::mutex mutex;
    // Keyed by the parsed number rather than the id text, so spellings that parse to the same
    // address share an entry.
    std::map<std::uint64_t, Made> made;
};

// A function-local static is created on first use, and the language makes that creation safe
// between threads.
Registry &registry() {
    static Registry instance;
    return instance;
}

// Pushes the error for a malformed or unknown id itself, so a caller that gets nullopt just
// returns its own neutral value without a second message.
std::optional<Made> peripheral_named(const godot::String &id) {
    const auto address = address_of(id);
    if (!address) return refuse("'" + text_of(id) + "' is not a device id (AA:BB:CC:DD:EE:FF)", std::nullopt);
    auto found = registry().find(*address);
    if (!found) return refuse("no device " + text_of(id) + " (add_peripheral first)", std::nullopt);
    return found;
}

// Resolves the device first and the UUID second, so a call with both wrong reports the device.
// UUIDs are compared in parsed form, which lets short and long spellings of one UUID match.
std::optional<winrt_sim::Characteristic> characteristic_named(const godot::String &id,
                                                              const godot::String &characteristic) {
    auto device = peripheral_named(id);
    if (!device) return std::nullopt;
    const auto uuid = guid_of(characteristic);
    if (!uuid) return refuse("'" + text_of(characteristic) + "' is not a UUID", std::nullopt);
    for (const auto &[known, handle] : device->characteristics) {
        if (known == *uuid) return handle;
    }
    return refuse("device " + text_of(id) + " has no characteristic " + text_of(characteristic), std::nullopt);
}

// Turns names into a bit mask by asking property_names what each single bit is called, so the
// spelling lives in one place. If two names belong to bits 0x2 and 0x10, the result is 0x12. A
// repeated name changes nothing, an empty list gives 0, and one unknown name refuses the whole
// list.
std::optional<winrt_sim::Props> properties_named(const godot::PackedStringArray &names) {
    std::uint32_t bits = 0;
    for (int64_t i = 0; i < names.size(); ++i) {
        const std::string name = text_of(names[i]);
        std::uint32_t bit = 0;
        // Tries the ten single bits 0x1, 0x2, 0x4 and so on up to 0x200. A property with a higher
        // bit would need this limit raised.
        for (std::uint32_t candidate = 1; candidate != 0 && candidate <= 0x200; candidate <<= 1) {
            const std::vector<std::string> named = vora::property_names(candidate);
            if (named.size() == 1 && named[0] == name) bit = candidate;
        }
        if (bit == 0) return refuse("'" + name + "' is not a characteristic property", std::nullopt);
        bits |= bit;
    }
    return static_cast<winrt_sim::Props>(bits);
}

// A known call site, or an error naming where the list is.
bool is_call_site(const std::string &site) {
    // The list is fetched from the world on each check, so no second list has to be kept in step
    // here.
    const std::vector<std::string> sites = winrt_sim::world().list_call_sites();
    if (std::find(sites.begin(), sites.end(), site) != sites.end()) return true;
    return refuse("'" + site + "' is not a call site (call_sites() lists them)", false);
}

} // namespace

// Runs one action a given number of times a second on a thread of its own,
// the device's, until it is destroyed. Late ticks are caught up at once, so
// the rate holds on average however the thread is scheduled.
class Repeater {
public:
    // per_second must lie between 1 and 1,000,000,000: zero divides by zero in run, and a larger
    // number makes the interval in nanoseconds 0, with the same effect. Callers check much
    // narrower ranges. The first action runs at once, not after one interval.
    Repeater(std::int64_t per_second, std::function<void()> action)
        : per_second(per_second), action(std::move(action)), thread([this] { run(); }) {}

    // Stops the thread, within the tick in progress, and waits for it.
    ~Repeater() {
        // Set before taking the mutex so that a long burst of late ticks ends after the current
        // action. Relaxed order is enough because the flag carries no other data; join does the
        // final synchronising.
        stop_seen.store(true, std::memory_order_relaxed);
        {
            // Changing stopping under the mutex keeps the notification from slipping between the
            // thread's check of the predicate and its going to sleep, which would delay the join
            // until the next tick.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void run() {
        using clock = std::chrono::steady_clock;
        // Deadlines are all counted from this one instant, so the delay of one tick does not push
        // back the ones after it.
        const clock::time_point start = clock::now();
        std::int64_t done = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start);
            // The number of ticks that should have run by now, the one at time zero included. At
            // 10 per second the interval is 100,000,000 ns; after 250 ms this is 2 + 1 = 3, for
            // the ticks at 0, 100 and 200 ms.
            const std::int64_t due = elapsed.count() / (1'000'000'000 / per_second) + 1;
            // The action runs without the mutex, so the destructor can set stopping while an
            // action is in progress.
            lock.unlock();
            // A stop is seen between ticks, not only between bursts.
            for (; done < due && !stop_seen.load(std::memory_order_relaxed); ++done) {
                // An exception that left the thread function would end the process. A tick that
                // throws still counts as done, so it is not retried and the schedule goes on.
                try {
                    action();
                } catch (...) {
                    // A device removed by a reset: nothing to repeat any more.
                }
            }
            lock.lock();
            // The deadline of the first tick not yet done: with 3 done at 10 per second it is
            // start + 300 ms. If that has already passed, the wait returns at once and the loop
            // catches up.
            const auto next = start + std::chrono::nanoseconds(done * (1'000'000'000 / per_second));
            wake.wait_until(lock, next, [this] { return stopping; });
        }
    }

    const std::int64_t per_second;
    const std::function<void()> action;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex; ends the outer loop and the wait. stop_seen is its lock-free companion for
    // the burst loop.
    bool stopping = false;
    std::atomic<bool> stop_seen{false};
    // Must stay the last member. Members are initialised in declaration order, and the thread
    // starts using the others as soon as it is constructed.
    std::thread thread;
};

// Defined here rather than in the header, where Repeater is only declared; the map of unique_ptr
// needs the complete type to destroy its elements.
VoraBleSimulator::VoraBleSimulator() = default;

VoraBleSimulator::~VoraBleSimulator() { stop_repeaters(); }

// Erasing destroys the Repeater, which joins its thread, so no further tick runs after this
// returns. The call can block for as long as the action in progress takes. An unknown key does
// nothing.
void VoraBleSimulator::stop_repeater(const std::string &key) { repeaters.erase(key); }

void VoraBleSimulator::stop_repeaters() { repeaters.clear(); }

// The simulated world is always there: the radio every VoraBle of this
// flavour talks to. Activation is accepted so that scripts written for the
// shipped simulator run here unchanged.
void VoraBleSimulator::activate() {}

// Leaves peripherals, faults and running streams as they are; reset is the call that clears them.
void VoraBleSimulator::deactivate() {}

// Stays true after deactivate as well.
bool VoraBleSimulator::is_active() const { return true; }

// The threads are joined before the registry and the world are emptied, so this object's streams
// cannot act on devices that are being removed. Repeaters of other simulator objects keep running;
// what their actions throw is swallowed in Repeater::run.
void VoraBleSimulator::reset() {
    stop_repeaters();
    registry().clear();
    winrt_sim::world().reset();
}

// Checks all arguments before touching the world, so a refused call leaves no half-made device.
// The services given here go into the advertisement alone; add_service is still needed before
// characteristics can be added.
bool VoraBleSimulator::add_peripheral(const godot::String &id, const godot::String &name,
                                      const godot::PackedStringArray &services, std::int64_t rssi,
                                      const godot::String &address_type, bool known) {
    const auto address = address_of(id);
    if (!address) return refuse("'" + text_of(id) + "' is not a device id (AA:BB:CC:DD:EE:FF)", false);
    std::vector<winrt::guid> listed;
    for (int64_t i = 0; i < services.size(); ++i) {
        const auto uuid = guid_of(services[i]);
        if (!uuid) return refuse("'" + text_of(services[i]) + "' is not a UUID", false);
        listed.push_back(*uuid);
    }
    const std::string type = text_of(address_type);
    if (type != "public" && type != "random") return refuse("address_type is \"public\" or \"random\"", false);
    // This range also makes the narrowing to int16_t below lossless.
    if (rssi < -127 || rssi > 20) return refuse("rssi is between -127 and 20 dBm", false);

    winrt_sim::Advertisement advertisement{*address};
    advertisement.with_rssi(static_cast<std::int16_t>(rssi)).with_services(std::move(listed));
    // Held in a local because get_data points into it. The length counts 16-bit units, so a
    // character outside the basic plane counts as two.
    const godot::Char16String utf16 = name.utf16();
    advertisement.with_name(std::u16string(utf16.get_data(), static_cast<size_t>(utf16.length())));
    // The check above left two possible texts, so whatever is not "random" here is "public".
    advertisement.second.address_type = type == "random" ? winrt_sim::BluetoothAddressType::Random
                                                          : winrt_sim::BluetoothAddressType::Public;

    winrt_sim::Peripheral peripheral = winrt_sim::world().add_peripheral(*address);
    peripheral.known(known);
    // Stores the peripheral together with its advertisement and an empty list of characteristics.
    // Services are not recorded here; they are looked up on the peripheral itself.
    registry().add(*address, Made{peripheral, advertisement, {}});
    return true;
}

// The registry entry stays unchanged, because add_characteristic later asks the peripheral for the
// service by UUID.
bool VoraBleSimulator::add_service(const godot::String &id, const godot::String &service) {
    auto device = peripheral_named(id);
    if (!device) return false;
    const auto uuid = guid_of(service);
    if (!uuid) return refuse("'" + text_of(service) + "' is not a UUID", false);
    device->peripheral.add_service(*uuid);
    return true;
}

bool VoraBleSimulator::add_characteristic(const godot::String &id, const godot::String &service,
                                          const godot::String &characteristic,
                                          const godot::PackedStringArray &properties,
                                          const godot::PackedByteArray &value) {
    auto device = peripheral_named(id);
    if (!device) return false;
    const auto service_uuid = guid_of(service);
    const auto uuid = guid_of(characteristic);
    if (!service_uuid || !uuid) return refuse("'" + text_of(service) + "' or '" + text_of(characteristic) +
                                                  "' is not a UUID", false);
    const auto props = properties_named(properties);
    if (!props) return false;
    try {
        // The characteristic is made in the world first and then listed in the registry, where the
        // other methods find it. A service that was not added surfaces as std::out_of_range and is
        // turned into an error for the script.
        winrt_sim::Characteristic made =
            device->peripheral.service(*service_uuid).add_characteristic(*uuid, *props, bytes_of(value));
        registry().add_characteristic(device->peripheral.address(), *uuid, made);
    } catch (const std::out_of_range &) {
        return refuse("device " + text_of(id) + " has no service " + text_of(service) + " (add_service first)",
                      false);
    }
    return true;
}

bool VoraBleSimulator::set_value(const godot::String &id, const godot::String &characteristic,
                                 const godot::PackedByteArray &value) {
    auto found = characteristic_named(id, characteristic);
    if (!found) return false;
    found->value(bytes_of(value));
    return true;
}

// A refused lookup and a characteristic with an empty value both give an empty array; the pushed
// error tells them apart.
godot::PackedByteArray VoraBleSimulator::get_value(const godot::String &id,
                                                   const godot::String &characteristic) const {
    auto found = characteristic_named(id, characteristic);
    return found ? to_engine(found->value()) : godot::PackedByteArray();
}

godot::Array VoraBleSimulator::get_writes(const godot::String &id, const godot::String &characteristic) const {
    godot::Array out;
    if (auto found = characteristic_named(id, characteristic)) {
        for (const Bytes &write : found->writes()) out.push_back(to_engine(write));
    }
    return out;
}

// Counts the handlers attached at this moment; a refused lookup also gives 0.
std::int64_t VoraBleSimulator::subscribers(const godot::String &id, const godot::String &characteristic) const {
    auto found = characteristic_named(id, characteristic);
    return found ? found->value_changed_handlers() : 0;
}

std::int64_t VoraBleSimulator::advertise(const godot::String &id) {
    auto device = peripheral_named(id);
    if (!device) return 0;
    return static_cast<std::int64_t>(winrt_sim::world().advertise(device->advertisement));
}

bool VoraBleSimulator::start_advertising(const godot::String &id, std::int64_t per_second) {
    auto device = peripheral_named(id);
    if (!device) return false;
    // At 1000 a second the interval is 1,000,000 ns. The lower bound keeps Repeater from dividing
    // by zero.
    if (per_second < 1 || per_second > 1000) return refuse("advertising runs 1 to 1000 times a second", false);
    const std::string key = "advertise " + text_of(id);
    // Stops an earlier repeater first. Assignment alone would start the new thread before
    // destroying the old one, and both would advertise for a moment. stop_advertising has to build
    // the same key.
    stop_repeater(key);
    // The lambda owns a copy of the advertisement, since device is gone when this function
    // returns. Adding the peripheral again therefore does not alter a repeater that is already
    // running.
    repeaters[key] = std::make_unique<Repeater>(
        per_second, [advertisement = device->advertisement] { winrt_sim::world().advertise(advertisement); });
    return true;
}

void VoraBleSimulator::stop_advertising(const godot::String &id) { stop_repeater("advertise " + text_of(id)); }

bool VoraBleSimulator::set_connect_mode(const godot::String &id, const godot::String &mode) {
    auto device = peripheral_named(id);
    if (!device) return false;
    const std::string name = text_of(mode);
    if (name == "on_request") {
        // The script's "on_request" is on_maintain in the world; the other two modes keep their
        // names. The match is exact, including case.
        device->peripheral.link_mode(winrt_sim::LinkMode::on_maintain);
    } else if (name == "immediate") {
        device->peripheral.link_mode(winrt_sim::LinkMode::immediate);
    } else if (name == "manual") {
        device->peripheral.link_mode(winrt_sim::LinkMode::manual);
    } else {
        return refuse("connect mode is \"on_request\", \"immediate\" or \"manual\"", false);
    }
    return true;
}

// Returns nothing, so an unknown id shows just as the pushed error.
void VoraBleSimulator::link_up(const godot::String &id) {
    if (auto device = peripheral_named(id)) device->peripheral.link_up();
}

void VoraBleSimulator::drop_link(const godot::String &id) {
    if (auto device = peripheral_named(id)) device->peripheral.link_down();
}

// A session that maintains the connection and is not closed holds the link.
std::int64_t VoraBleSimulator::connections(const godot::String &id) const {
    auto device = peripheral_named(id);
    if (!device) return 0;
    // The records include sessions already closed, hence the filter. One open session that
    // maintains, one closed and one that does not maintain count as 1.
    const std::vector<winrt_sim::SessionRecord> sessions = device->peripheral.sessions();
    return std::count_if(sessions.begin(), sessions.end(),
                         [](const winrt_sim::SessionRecord &session) { return session.maintain && !session.closed; });
}

// Returns true once the characteristic is found, whether or not a handler is attached; subscribers
// tells that.
bool VoraBleSimulator::notify(const godot::String &id, const godot::String &characteristic,
                              const godot::PackedByteArray &value) {
    auto found = characteristic_named(id, characteristic);
    if (!found) return false;
    found->notify(bytes_of(value));
    return true;
}

bool VoraBleSimulator::start_notifying(const godot::String &id, const godot::String &characteristic,
                                       std::int64_t per_second, const godot::PackedByteArray &value) {
    auto found = characteristic_named(id, characteristic);
    if (!found) return false;
    // At the upper limit the interval is 1000 ns, shorter than a thread usually sleeps, so ticks
    // come in bursts: waking 50,000 ns after the start makes 51 of them due.
    if (per_second < 1 || per_second > 1'000'000) return refuse("a stream notifies 1 to 1000000 times a second", false);
    const std::string key = "notify " + text_of(id) + " " + text_of(characteristic);
    stop_repeater(key);
    // The thread gets its own copy of the bytes and the characteristic, so it does not touch the
    // script's array. The value is fixed for the life of the stream; starting it again with the
    // same id and characteristic text replaces it.
    repeaters[key] = std::make_unique<Repeater>(per_second,
                                                [handle = *found, bytes = bytes_of(value)] { handle.notify(bytes); });
    return true;
}

void VoraBleSimulator::stop_notifying(const godot::String &id, const godot::String &characteristic) {
    stop_repeater("notify " + text_of(id) + " " + text_of(characteristic));
}

void VoraBleSimulator::set_radio_on(bool on) {
    winrt_sim::world().set_radio_state(on ? winrt_sim::RadioState::On : winrt_sim::RadioState::Off);
}

// The bool parameter hides the refuse helper within this body, so errors have to come from
// characteristic_named.
bool VoraBleSimulator::refuse_access(const godot::String &id, const godot::String &characteristic, bool refuse) {
    auto found = characteristic_named(id, characteristic);
    if (!found) return false;
    const winrt_sim::Answer answer = refuse ? winrt_sim::Answer::access_denied() : winrt_sim::Answer::success();
    // One answer is set for reads, writes and descriptor access, the last being how subscriptions
    // are made. Passing false sets all three to success, whatever they were before.
    found->read_answer(answer).write_answer(answer).descriptor_answer(answer);
    return true;
}

bool VoraBleSimulator::fail_call(const godot::String &site, bool always) {
    const std::string name = text_of(site);
    if (!is_call_site(name)) return false;
    // The error is fixed to E_FAIL; a script chooses where and how often a call fails, not the
    // code.
    winrt_sim::world().fail_call(name, E_FAIL, {}, always ? winrt_sim::always() : winrt_sim::once());
    return true;
}

bool VoraBleSimulator::fail_completion(const godot::String &site, bool always) {
    const std::string name = text_of(site);
    if (!is_call_site(name)) return false;
    // Differs from fail_call in when it strikes: the call itself goes through and the operation it
    // started ends in the error.
    winrt_sim::world().fail_completion(name, E_FAIL, {}, always ? winrt_sim::always() : winrt_sim::once());
    return true;
}

bool VoraBleSimulator::hold_call_site(const godot::String &site) {
    const std::string name = text_of(site);
    if (!is_call_site(name)) return false;
    winrt_sim::world().block_calls(name);
    return true;
}

bool VoraBleSimulator::release_call_site(const godot::String &site) {
    const std::string name = text_of(site);
    if (!is_call_site(name)) return false;
    winrt_sim::world().unblock_calls(name);
    return true;
}

void VoraBleSimulator::hold_operations(bool hold) { winrt_sim::world().hold_completions(hold); }

std::int64_t VoraBleSimulator::release_operations() {
    return static_cast<std::int64_t>(winrt_sim::world().release_all());
}

// Lists one entry per held operation, so a site with two operations waiting is listed twice.
godot::PackedStringArray VoraBleSimulator::held_operations() const {
    godot::PackedStringArray out;
    for (const winrt_sim::HeldOp &op : winrt_sim::world().held()) out.push_back(godot::String::utf8(op.site.c_str()));
    return out;
}

// Gives 0 both for a site not yet called and for an unknown one; the latter also pushes an error.
std::int64_t VoraBleSimulator::calls_of(const godot::String &site) const {
    const std::string name = text_of(site);
    if (!is_call_site(name)) return 0;
    return static_cast<std::int64_t>(winrt_sim::world().calls_of(name));
}

godot::PackedStringArray VoraBleSimulator::call_sites() const {
    godot::PackedStringArray out;
    for (const std::string &site : winrt_sim::world().list_call_sites()) out.push_back(godot::String::utf8(site.c_str()));
    return out;
}

void VoraBleSimulator::clear_faults() { winrt_sim::world().clear_faults(); }

bool VoraBleSimulator::wait_until_quiet(std::int64_t timeout_ms) {
    // A negative timeout is treated as 0. The explicit template argument is needed because
    // timeout_ms and the literal 0 have different types.
    return winrt_sim::world().drain(std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0)));
}

// Runs while the class is being registered. A method added to the class stays invisible to scripts
// until it is bound as well.
void VoraBleSimulator::_bind_methods() { bind_simulator_api<VoraBleSimulator>(); }

} // namespace vora::simulator

namespace vora {

// Has to run before a script can create a VoraBleSimulator.
void register_simulator_class() { GDREGISTER_CLASS(simulator::VoraBleSimulator); }

} // namespace vora
