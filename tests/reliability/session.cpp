#include "session.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

#include "core/backend.h"
#include "core/ids.h"

// C linkage makes this declaration name the same symbol as the library's entry point. Engine only
// takes its address; the host makes the call.
extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization);

namespace vora_reliability {

using namespace std::chrono_literals;

namespace {

// Generous: only a hang gets there, also under a sanitizer.
constexpr auto kHangBound = std::chrono::seconds(60);

// The length is passed explicitly, so the copy does not rely on a terminator, and the UTF-8 buffer
// is kept in a local because the pointer is valid only as long as its owner.
std::string text_of(const godot::Variant& value) {
    const godot::String text = value;
    const auto bytes = text.utf8();
    return std::string(bytes.get_data(), static_cast<std::size_t>(bytes.length()));
}

// Decodes the bytes as UTF-8 by length. Together with text_of() this makes ids and names survive
// the trip to the engine and back unchanged, also outside ASCII.
godot::Variant string_value(const std::string& text) {
    return godot::String::utf8(text.data(), static_cast<std::int64_t>(text.size()));
}

// Reserved for the ids barrier() makes up. record() swallows signals that carry it, so a test must
// not use a device id that begins this way.
const char* const kBarrierPrefix = "~sync:";

// compare() stops at the end of a shorter text, so "~syn" is simply unequal to "~sync:" and
// nothing is read out of range.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The id a request's answer carries: canonical when the text parses.
std::string event_id(const std::string& id) {
    // An empty result means the id does not parse; the answer is then expected under the very
    // spelling the script passed.
    const std::string canonical = vora::canonical_device_id(id);
    return canonical.empty() ? id : canonical;
}

winrt_sim::World& world() { return winrt_sim::world(); }

} // namespace

// Each branch prints the fields that record() fills for that signal, so the two have to change
// together. A successful operation reads "op_completed(C0:FF:EE:00:00:01, 2, true, )", with
// nothing after the last comma because the error text is empty. A diagnostic takes the last
// branch.
std::string Signal::str() const {
    std::ostringstream out;
    out << name << "(";
    if (name == "adapter_state_changed") out << number;
    else if (name == "device_found") out << id << ", " << text << ", " << number;
    else if (name == "connection_changed") out << id << ", " << (flag ? "true" : "false") << ", " << text;
    else if (name == "services_discovered") out << id << ", " << count << " services";
    else if (name == "value_received") out << id << ", " << text << ", " << count << " bytes";
    else if (name == "op_completed") out << id << ", " << number << ", " << (flag ? "true" : "false") << ", " << text;
    else out << text;
    out << ")";
    return out.str();
}

std::string failure_text(std::int32_t code, const std::string& message) {
    char head[32];
    // The cast prints a negative code as its bit pattern: -1 gives "platform 0xffffffff: ". The
    // head is always 21 characters plus the terminator, so 32 bytes hold it.
    std::snprintf(head, sizeof head, "platform 0x%08x: ", static_cast<unsigned>(code));
    return head + message;
}

// Some compilers define a macro per sanitizer, Clang answers through __has_feature. That test sits
// in a nested #if because a preprocessor without __has_feature could not parse it as part of the
// outer condition.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// ---- Engine ----------------------------------------------------------------------

Engine::Engine() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a refused
    // library is recorded as a failure and the initialization below still runs.
    EXPECT_TRUE(host.load(&vora_ble_library_init)) << "the engine refused the library";
    host.initialize_all();
}

// Sessions keep a reference to their Engine and use its host while they are destroyed, so declare
// the Engine first and let it go last.
Engine::~Engine() { host.deinitialize_all(); }

// ---- Session ---------------------------------------------------------------------

Session::Session(Engine& engine) : engine_(engine) {
    object_ = engine_.host.instantiate("VoraBle");
    EXPECT_NE(object_.get_type(), godot::Variant::NIL) << "VoraBle could not be created";
    // These names must match the signals the class registers, and a signal missing here would
    // never reach the checks.
    for (const char* name : {"adapter_state_changed", "device_found", "connection_changed", "services_discovered",
                             "value_received", "op_completed", "diagnostic"}) {
        const std::string signal = name;
        // The handler keeps a raw pointer to this Session, which is why the class cannot be
        // copied. The name is captured as a string of its own, so each handler knows which signal
        // it stands for.
        engine_.host.connect(object_, signal,
                             [this, signal](const engine_sim::Arguments& arguments) { record(signal, arguments); });
    }
}

// A test that ends early still gets the full teardown, while the Engine is alive. What destroy()
// finds in this case is not looked at by anyone, so tests that judge the teardown call it
// themselves.
Session::~Session() {
    if (!destroyed_) destroy();
}

// Flattens the arguments by position into a Signal. at() throws when a signal carries fewer
// arguments than expected. The advertisement dictionary of device_found is not kept, and services
// and bytes are reduced to their counts.
void Session::record(const std::string& name, const engine_sim::Arguments& a) {
    Signal s;
    s.name = name;
    if (name == "adapter_state_changed") {
        s.number = static_cast<std::int64_t>(a.at(0));
    } else if (name == "device_found") {
        s.id = text_of(a.at(0));
        s.text = text_of(a.at(1));
        s.number = static_cast<std::int64_t>(a.at(2));
    } else if (name == "connection_changed") {
        s.id = text_of(a.at(0));
        s.flag = static_cast<bool>(a.at(1));
        s.text = text_of(a.at(2));
    } else if (name == "services_discovered") {
        s.id = text_of(a.at(0));
        s.count = static_cast<godot::Array>(a.at(1)).size();
    } else if (name == "value_received") {
        s.id = text_of(a.at(0));
        s.text = text_of(a.at(1));
        s.count = static_cast<godot::PackedByteArray>(a.at(2)).size();
    } else if (name == "op_completed") {
        s.id = text_of(a.at(0));
        s.number = static_cast<std::int64_t>(a.at(1));
        s.flag = static_cast<bool>(a.at(2));
        s.text = text_of(a.at(3));
    } else {
        s.text = text_of(a.at(0));
    }
    // Tested before the barrier filter, so after the object is gone even a leftover barrier answer
    // counts as late.
    if (destroyed_) {
        late_.push_back(s.str());
        return;
    }
    // The barrier's own traffic: a diagnostic and the empty answer.
    if (starts_with(s.id, kBarrierPrefix) || starts_with(s.text, std::string("discover ") + kBarrierPrefix)) {
        // Only the answer to the current barrier counts. One left over from a barrier that timed
        // out has another number and is dropped without ending the new wait.
        if (name == "services_discovered" && s.id == awaited_barrier_) barrier_seen_ = true;
        return;
    }
    // The position in this list is the clock of the whole harness: signals are only appended, so a
    // stored Request::seen stays valid.
    signals_.push_back(std::move(s));
}

godot::Variant Session::call(const std::string& method, const engine_sim::Arguments& arguments) {
    GDExtensionCallError error{};
    godot::Variant result = engine_.host.call(object_, method, arguments, &error);
    // A refused call fails the test but does not stop it; the caller still gets whatever the host
    // returned.
    EXPECT_EQ(error.error, GDEXTENSION_CALL_OK) << "the engine refused " << method;
    return result;
}

void Session::request_permission() { call("request_permission", {}); }

std::int64_t Session::state() { return static_cast<std::int64_t>(call("get_state", {})); }

// Scans make no ledger entry, so the checks never demand an answer to one. An empty vector is
// passed on as an empty array.
void Session::start_scan(const std::vector<std::string>& uuids) {
    godot::PackedStringArray list;
    for (const auto& uuid : uuids) list.push_back(godot::String::utf8(uuid.data(), static_cast<std::int64_t>(uuid.size())));
    call("start_scan", {list});
}

void Session::stop_scan() { call("stop_scan", {}); }

void Session::connect(const std::string& id) {
    // Entered before the call is made, so that seen cannot include a signal the call itself gives
    // rise to.
    requests_.push_back({"connect_device", id, "", 0, signals_.size()});
    call("connect_device", {string_value(id)});
}

void Session::disconnect(const std::string& id) {
    requests_.push_back({"disconnect_device", id, "", 0, signals_.size()});
    call("disconnect_device", {string_value(id)});
}

void Session::discover(const std::string& id) {
    requests_.push_back({"discover", id, "", 0, signals_.size()});
    call("discover", {string_value(id)});
}

std::int64_t Session::op(const std::string& method, const std::string& id, const std::string& uuid,
                         const engine_sim::Arguments& arguments) {
    // The op id exists only once the call returns, so the ledger entry has to wait, but the signal
    // count is taken beforehand. Taken afterwards, it could step over an answer delivered during
    // the call and make it look unasked for.
    const std::size_t seen = signals_.size();
    const auto op_id = static_cast<std::int64_t>(call(method, arguments));
    requests_.push_back({method, id, uuid, op_id, seen});
    return op_id;
}

std::int64_t Session::read(const std::string& id, const std::string& uuid) {
    return op("read", id, uuid, {string_value(id), string_value(uuid)});
}

std::int64_t Session::write(const std::string& id, const std::string& uuid, const Bytes& bytes, bool with_response) {
    godot::PackedByteArray value;
    for (auto b : bytes) value.push_back(b);
    return op("write", id, uuid, {string_value(id), string_value(uuid), value, with_response});
}

std::int64_t Session::subscribe(const std::string& id, const std::string& uuid, bool enable) {
    return op("subscribe", id, uuid, {string_value(id), string_value(uuid), enable});
}

void Session::flush() { engine_.host.flush(); }

// Sends a discover for a made-up id, "~sync:1" the first time, behind everything already queued,
// and waits for its answer. It uses call() rather than discover(), so the probe does not show up
// in the ledger.
bool Session::barrier() {
    awaited_barrier_ = kBarrierPrefix + std::to_string(++barriers_);
    // Cleared before the call goes out. record() sets it again from within flush().
    barrier_seen_ = false;
    call("discover", {string_value(awaited_barrier_)});
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
        flush();
        if (barrier_seen_) return true;
        // The deadline is fixed once, so a steady stream of other signals cannot stretch the wait.
        // The cast rounds down, so less than a millisecond left already counts as a hang.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        engine_.host.wait_for_deferred(left);
    }
}

bool Session::settle() {
    for (int round = 0; round < 1000; ++round) {
        // Both counts are taken before the waits and compared after them. If a completion makes
        // the worker issue one more platform call, say from 12 to 13, the round was not quiet and
        // another follows. The barrier's own signals are not in the list, so they do not keep the
        // loop going.
        const std::size_t calls = world().calls().size();
        const std::size_t seen = signals_.size();
        if (!world().drain(kHangBound)) return false;
        if (!barrier()) return false;
        // The Stop and Close calls the worker handed to its closer thread
        // still change the world: a watcher runs until its Stop is made.
        if (!vora::wait_for_closing(kHangBound)) return false;
        if (world().calls().size() == calls && signals_.size() == seen) return true;
    }
    // A backend that keeps making work for itself, for example by retrying without end, finishes
    // here instead of looping forever.
    return false;
}

std::chrono::milliseconds Session::destroy() {
    // Both baselines have to be read while the object still exists.
    calls_at_destroy_ = world().calls().size();
    const std::size_t alive = engine_.host.live_objects();
    const auto start = std::chrono::steady_clock::now();
    // Only this assignment is timed. It drops the script's reference, and with it the object
    // unless something else still holds one.
    object_ = godot::Variant();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The teardown goes on in the background; what it leaves is checked.
    if (!vora::wait_for_closing(kHangBound)) late_.push_back("the teardown never ended");
    // Set before the last flush, so whatever that flush delivers lands in late_ and not among the
    // regular signals.
    destroyed_ = true;
    // The count must have fallen: with one object alive before, one still alive now means it was
    // not freed. Creating another engine object in between would upset this comparison.
    if (engine_.host.live_objects() >= alive) late_.push_back("the object outlived its last reference");
    // Whatever the worker queued for the object before it went must be
    // dropped by the engine, never delivered.
    world().drain(kHangBound);
    flush();
    return took;
}

// Merges requests and signals into one timeline. The loop runs one step past the last signal, so
// requests made after it are printed too: with two signals, a request whose seen is 2 appears at i
// = 2. This relies on seen never falling from one entry to the next.
std::string Session::transcript() const {
    std::ostringstream out;
    std::size_t next = 0;
    for (std::size_t i = 0; i <= signals_.size(); ++i) {
        for (; next < requests_.size() && requests_[next].seen == i; ++next) {
            const auto& r = requests_[next];
            out << "  > " << r.method << "(" << r.id << (r.uuid.empty() ? "" : ", " + r.uuid) << ")";
            if (r.op_id) out << " = " << r.op_id;
            out << "\n";
        }
        if (i < signals_.size()) out << "    " << signals_[i].str() << "\n";
    }
    return out.str();
}

// ---- Scene -----------------------------------------------------------------------

Scene::Scene()
    : monitor((world().reset(), world().add_peripheral(kMonitor))),
      stranger(world().add_peripheral(kStranger)),
      rate(monitor.add_service(winrt_sim::uuid16(0x180D))
               .add_characteristic(winrt_sim::uuid16(0x2A37), winrt_sim::Props::Read | winrt_sim::Props::Notify,
                                   {0x00, 0x48})),
      point(monitor.service(winrt_sim::uuid16(0x180D))
                .add_characteristic(winrt_sim::uuid16(0x2A39),
                                    winrt_sim::Props::Write | winrt_sim::Props::WriteWithoutResponse)),
      level(monitor.add_service(winrt_sim::uuid16(0x180F))
                .add_characteristic(winrt_sim::uuid16(0x2A19), winrt_sim::Props::Read | winrt_sim::Props::Indicate,
                                    {0x64})) {
    // The monitor is paired, so connecting does not depend on scanning; the
    // stranger is found only through its advertisements.
    monitor.known(true);
    stranger.known(false);
    // Members are initialized in declaration order, so the reset in front of monitor runs before
    // either peripheral is added; monitor has to stay the first member. A service added to the
    // scene also needs a row in the table of check_teardown(), or its closes go unchecked.
    stranger.add_service(winrt_sim::uuid16(0x1809))
        .add_characteristic(winrt_sim::uuid16(0x2A1C), winrt_sim::Props::Read | winrt_sim::Props::Indicate, {0x01});
}

// Carries no name, so a test that expects one must send monitor_response() as well.
winrt_sim::Advertisement Scene::monitor_packet() {
    winrt_sim::Advertisement packet{kMonitor};
    packet.with_services({winrt_sim::uuid16(0x180D)})
        .with_manufacturer(0x0059, {0x01, 0x02})
        .with_section(0x16, {0x0F, 0x18, 0x64});
    packet.second.address_type = winrt_sim::BluetoothAddressType::Random;
    return packet;
}

// Uses the same address as the packet, which ties the two together. The heart sign takes three
// bytes in UTF-8, so compare the recorded name with UTF-8 text.
winrt_sim::Advertisement Scene::monitor_response() {
    auto response = winrt_sim::Advertisement::scan_response(kMonitor);
    response.with_name(u"Heart \u2665");
    return response;
}

// The scene adds no peripheral for this address; it exists only as an advertisement.
winrt_sim::Advertisement Scene::beacon_packet() {
    winrt_sim::Advertisement packet{kBeacon};
    packet.type = winrt_sim::AdvertisementType::NonConnectableUndirected;
    packet.second.connectable = false;
    packet.with_manufacturer(0x004C, {0x02, 0x15, 0xAA});
    return packet;
}

// ---- invariants ------------------------------------------------------------------

Violations check_any_time(const Session& session) {
    Violations out = session.late_signals();
    std::map<std::int64_t, const Request*> ops;
    for (const auto& r : session.requests())
        if (r.op_id) {
            // emplace() keeps the first request when an id repeats, so later answers are judged
            // against that one.
            if (!ops.emplace(r.op_id, &r).second) out.push_back("op id " + std::to_string(r.op_id) + " handed out twice");
        }
    std::map<std::int64_t, int> answers;
    const auto& signals = session.signals();
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const Signal& s = signals[i];
        // Unknown (-1) can be read through get_state but is not accepted as a signal value.
        if (s.name == "adapter_state_changed" && (s.number < 0 || s.number > 2))
            out.push_back("adapter state out of range: " + s.str());
        if (s.name != "op_completed") continue;
        const auto found = ops.find(s.number);
        // A request with seen = 3 can be answered from index 3 on; an op_completed at index 2 was
        // there before the call was made.
        if (found == ops.end() || i < found->second->seen) {
            out.push_back("an answer nobody asked for: " + s.str());
            continue;
        }
        // Compares with exactly 2, so a third or fourth answer adds no further line for the same
        // request.
        if (++answers[s.number] == 2) out.push_back("answered twice: " + s.str());
        // Success must come with an empty error and failure with a text, so flag and emptiness
        // have to be equal.
        if (s.flag != s.text.empty()) out.push_back("ok and error disagree: " + s.str());
        if (s.id != event_id(found->second->id)) out.push_back("answer under the wrong id: " + s.str());
        // A read's value travels just before its success.
        if (found->second->method == "read" && s.flag &&
            (i == 0 || signals[i - 1].name != "value_received" || signals[i - 1].id != s.id))
            out.push_back("a successful read without its value just before: " + s.str());
    }
    return out;
}

Violations check_running(Session& session) {
    Violations out = check_any_time(session);
    const auto& signals = session.signals();
    // Looks for at least one match from the given position on; repeated answers are left to
    // check_any_time(). One services_discovered may therefore satisfy several earlier discover
    // calls for the same device.
    const auto answered_after = [&](std::size_t from, const std::function<bool(const Signal&)>& matches) {
        for (std::size_t i = from; i < signals.size(); ++i)
            if (matches(signals[i])) return true;
        return false;
    };
    const auto& requests = session.requests();
    const std::int64_t state = session.state();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        const Request& r = requests[k];
        const std::string id = event_id(r.id);
        if (r.op_id) {
            if (!answered_after(r.seen, [&](const Signal& s) { return s.name == "op_completed" && s.number == r.op_id; }))
                out.push_back(r.method + " " + std::to_string(r.op_id) + " never answered");
        } else if (r.method == "discover") {
            // A device that is not connected is answered under the id as given.
            if (!answered_after(r.seen, [&](const Signal& s) {
                    return s.name == "services_discovered" && (s.id == id || s.id == r.id);
                }))
                out.push_back("discover(" + r.id + ") never answered");
        } else if (r.method == "connect_device") {
            // Either outcome counts, connected or not. A disconnect_device request has no branch
            // of its own, as silence is accepted for it.
            if (answered_after(r.seen, [&](const Signal& s) { return s.name == "connection_changed" && s.id == id; }))
                continue;
            bool withdrawn = false;  // a later disconnect may end a waiting request silently
            for (std::size_t j = k + 1; j < requests.size(); ++j)
                withdrawn |= requests[j].method == "disconnect_device" && event_id(requests[j].id) == id;
            if (withdrawn) continue;
            // Still legitimately waiting: for the adapter to be known, for an
            // unknown device to advertise, or for the link of an open session.
            bool waiting = state == kStateUnknown;
            // Collected only for the message, so that a failure shows why the wait was not
            // accepted.
            std::string seen = "state " + std::to_string(state);
            std::uint64_t address = 0;
            // An id that does not parse has nothing to wait for, so once the adapter state is
            // known it must have been answered.
            if (!waiting && vora::parse_device_id(r.id, address)) {
                try {
                    const auto peripheral = world().peripheral(address);
                    waiting = !peripheral.is_known();
                    seen += peripheral.is_known() ? ", device known" : ", device unknown";
                    seen += peripheral.connection_status() == winrt_sim::BluetoothConnectionStatus::Connected
                                ? ", link up" : ", link down";
                    for (const auto& record : peripheral.sessions()) {
                        // A session that maintains its connection and is not closed may still get
                        // its link, so one such session is enough.
                        waiting |= record.maintain && !record.closed;
                        seen += std::string(", session") + (record.maintain ? " maintained" : "") +
                                (record.closed ? " closed" : "");
                    }
                } catch (const std::out_of_range&) {
                    // The world has no such peripheral, so no advertisement could ever end the
                    // wait.
                    waiting = false;
                }
            }
            if (!waiting)
                out.push_back("connect_device(" + r.id + ") never answered and not waiting for anything (" + seen + ")");
        }
    }
    return out;
}

Violations check_teardown(const Session& session, const Scene& scene, const TeardownExpectations& expect) {
    Violations out = check_any_time(session);
    // These counters belong to the whole world, not to one session, so any other session still
    // running would show up here as a leak.
    auto& w = world();
    if (!session.destroyed()) out.push_back("the object was not destroyed");
    if (w.attached_handlers() != 0)
        out.push_back(std::to_string(w.attached_handlers()) + " platform handler(s) still attached");
    if (w.orphaned_handlers() != 0)
        out.push_back(std::to_string(w.orphaned_handlers()) + " handler(s) died attached to their object");
    if (w.started_watchers() != 0) out.push_back("an advertisement watcher still runs");
    if (w.apartments_open() != 0) out.push_back("the worker did not leave its apartment");
    if (!w.held().empty()) out.push_back(std::to_string(w.held().size()) + " operation(s) in flight never cancelled");
    for (const auto* peripheral : {&scene.monitor, &scene.stranger}) {
        const auto sessions = peripheral->sessions();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const std::string which = winrt_sim::address_text(peripheral->address()) + " session " + std::to_string(i);
            if (sessions[i].maintain) out.push_back(which + " still keeps its link up (MaintainConnection)");
            // A session whose answer came too late for its attempt is only
            // released; one the library took up must also be closed.
            const bool taken_up = !sessions[i].maintain_history.empty();
            if (expect.sessions_closed && taken_up && !sessions[i].closed) out.push_back(which + " never closed");
        }
        if (expect.devices_closed && peripheral->devices_created() != peripheral->device_closes())
            out.push_back(winrt_sim::address_text(peripheral->address()) + ": " +
                          std::to_string(peripheral->devices_created()) + " device object(s), " +
                          std::to_string(peripheral->device_closes()) + " closed");
    }
    if (expect.services_closed) {
        // Each service object a discovery handed out was asked for its
        // characteristics once, and must have been closed once.
        std::map<std::string, std::size_t> asked;
        for (const auto& args : w.call_args("GattDeviceService.GetCharacteristicsAsync")) {
            const auto at = args.find("service=");
            // Skips the 8 characters of "service=" and takes the 36 of a uuid: 32 digits and 4
            // hyphens. The key must be spelt as guid_text() spells it, or the lookup below finds
            // zero.
            if (at != std::string::npos) ++asked[args.substr(at + 8, 36)];
        }
        const std::pair<std::uint32_t, const winrt_sim::Peripheral*> services[] = {
            {0x180D, &scene.monitor}, {0x180F, &scene.monitor}, {0x1809, &scene.stranger}};
        for (const auto& [uuid, peripheral] : services) {
            const auto service = peripheral->service(winrt_sim::uuid16(uuid));
            const std::string text = winrt_sim::guid_text(service.uuid());
            // Looking up a service that was never asked for yields zero, so it must not have been
            // closed either.
            if (service.closes() != asked[text])
                out.push_back("service " + text + ": " + std::to_string(asked[text]) + " object(s) handed out, " +
                              std::to_string(service.closes()) + " closed");
        }
    }
    return out;
}

} // namespace vora_reliability
