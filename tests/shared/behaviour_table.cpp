// The rows every backend answers alike: the answers the shared steps make
// (ids, UUID forms, refusals, texts, the ready state), what a report of an
// advertisement carries, the limits on reports, and a flood of values on
// its way to a script whose main thread is busy. Each build runs them
// against its flavours (behaviour_table.h).
#include "behaviour_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

#include <engine_sim/host.h>
#include <godot_cpp/classes/object.hpp>

#include "core/ids.h"
#include "godot_events.h"

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                 GDExtensionClassLibraryPtr p_library,
                                                 GDExtensionInitialization *r_initialization);

namespace vora_shared {

using namespace std::chrono_literals;
using vora_test::Event;
using Lines = std::vector<std::string>;

std::string flavour_name(const ::testing::TestParamInfo<Flavour>& info) { return info.param.name; }

void PrintTo(const Flavour& flavour, std::ostream* out) { *out << flavour.name; }

namespace {

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (const auto byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

} // namespace

void SharedBehaviour::SetUp() { world = GetParam().make(); }

void SharedBehaviour::TearDown() {
    if (backend) {
        backend->shutdown();
        backend.reset();
    }
    EXPECT_TRUE(vora::wait_for_closing(10s)) << "the teardown never ended";
    sink->observer = nullptr;
    outlives_backend.reset();
    world.reset();
    EXPECT_TRUE(vora::stop_all_backends(5s));
}

void SharedBehaviour::start(std::function<void(const Event&)> observe) {
    sink->observer = std::move(observe);
    backend = world->make_backend(sink);
}

void SharedBehaviour::ready() {
    backend->request_permission();
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1)) << "the adapter was never announced";
}

// A connect of an id that is no device id is answered at once, behind
// everything asked before it.
void SharedBehaviour::sync() {
    const std::string marker = "mark " + std::to_string(++marks);
    backend->connect(marker);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return !all.empty() && all.back().id == marker; }))
        << "the worker is stuck";
}

namespace {

// ---- answers of the shared steps -------------------------------------------

struct AnswerRow {
    const char* what;
    std::function<void(vora::Backend&)> request;
    Lines events;  // one-line forms, in order
};

const AnswerRow answer_rows[] = {
    {"a connect of no device id", [](vora::Backend& b) { b.connect("not an id"); },
     {"connection_changed(not an id, false, unknown device)"}},
    {"an operation on a device not connected names its canonical id",
     [](vora::Backend& b) { b.read("0a:0b:0c:0d:0e:0f", "2a37", 7); },
     {"op_completed(0A:0B:0C:0D:0E:0F, 7, false, not connected)"}},
    {"an operation on no device id names it as given",
     [](vora::Backend& b) { b.write("bogus", "2a37", {1}, true, 8); },
     {"op_completed(bogus, 8, false, not connected)"}},
    {"a subscribe on a device not connected", [](vora::Backend& b) { b.subscribe("0A:0B:0C:0D:0E:0F", "180D", true, 9); },
     {"op_completed(0A:0B:0C:0D:0E:0F, 9, false, not connected)"}},
    {"a discover on a device not connected", [](vora::Backend& b) { b.discover("0a:0b:0c:0d:0e:0f"); },
     {"diagnostic(discover 0a:0b:0c:0d:0e:0f: not connected)", "services_discovered(0a:0b:0c:0d:0e:0f, 0 services)"}},
    {"a disconnect of a device without a record", [](vora::Backend& b) { b.disconnect("0A:0B:0C:0D:0E:0F"); }, {}},
    {"a scan filter entry that is no UUID", [](vora::Backend& b) { b.start_scan({"xyz", "180d"}); },
     {"diagnostic(scan: ignoring malformed uuid 'xyz')", "adapter_state_changed(2)"}},
};

TEST_P(SharedBehaviour, EveryBackendAnswersTheTableAlike) {
    start();
    ready();
    EXPECT_EQ(sink->lines(), Lines{"adapter_state_changed(2)"});
    EXPECT_EQ(backend->state(), 2);
    EXPECT_EQ(backend->state_name(), "powered_on");
    EXPECT_EQ(backend->authorization(), "allowed");
    for (const auto& row : answer_rows) {
        SCOPED_TRACE(row.what);
        sink->clear();
        row.request(*backend);
        sync();
        auto lines = sink->lines();
        lines.pop_back();
        EXPECT_EQ(lines, row.events);
    }
}

// ---- what a report carries, and which advertisements are reported -----------

const std::string kBattery = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string kEddystone = "0000feaa-0000-1000-8000-00805f9b34fb";
const std::string kVendor = "7a1e0001-4c7d-4b1f-9a3e-3b5f0c6d2e81";
const std::string kVendorData = "7a1e0002-4c7d-4b1f-9a3e-3b5f0c6d2e81";

std::uint64_t device(int row, int n) { return 0x0C0000000000ull + (row << 8) + n; }
std::uint64_t marker_of(int row) { return 0x0D0000000000ull + row; }

Advert named(std::uint64_t address, const std::string& name, std::int16_t rssi) {
    Advert advert;
    advert.address = address;
    advert.name = name;
    advert.rssi = rssi;
    return advert;
}

// A report with everything its dictionary holds.
std::string report(const Event& e) {
    std::string out = e.id + " '" + e.text + "' " + std::to_string(e.number) + " uuids(";
    for (const auto& uuid : e.adv.service_uuids) out += (out.back() == '(' ? "" : " ") + uuid;
    out += ") data(";
    for (const auto& section : e.adv.service_data)
        out += (out.back() == '(' ? "" : " ") + section.uuid + "=" + hex(section.data);
    out += ") manufacturer(" + hex(e.adv.manufacturer_data) + ")";
    return out + (e.adv.connectable ? " connectable" : " not connectable");
}

struct ScanRow {
    const char* what;
    std::vector<std::string> filter;
    std::vector<Advert> adverts;  // service data in UUID order: bluetoothd's dictionary keeps no other
    Lines reports;
};

const ScanRow scan_rows[] = {
    {"a first report carries the whole advertisement",
     {},
     {{device(0, 1), "Band", -50, {kHeartRate, kVendor}, 0x0059, {0x01, 0x02, 0x03},
       {{kBattery, {0x64}}, {kVendorData, {}}}}},
     {"0C:00:00:00:00:01 'Band' -50 uuids(" + kHeartRate + " " + kVendor + ") data(" + kBattery + "=64 " +
      kVendorData + "=) manufacturer(5900010203) connectable"}},
    {"a device without a name, UUIDs or data",
     {},
     {{device(1, 1), "", -90, {}, std::nullopt, {}, {}}},
     {"0C:00:00:00:01:01 '' -90 uuids() data() manufacturer() connectable"}},
    // The new name makes the second report go out at once.
    {"a later advertisement adds what it carries and keeps what it lacks",
     {},
     {{device(2, 1), "Tag", -50, {kHeartRate}, 0x004C, {0x02, 0x15}, {{kBattery, {0x64}}}},
      {device(2, 1), "Tag 2", -70, {kBattery}, std::nullopt, {}, {{kBattery, {0x63}}, {kEddystone, {0x10}}}}},
     {"0C:00:00:00:02:01 'Tag' -50 uuids(" + kHeartRate + ") data(" + kBattery + "=64) manufacturer(4c000215) connectable",
      "0C:00:00:00:02:01 'Tag 2' -70 uuids(" + kHeartRate + " " + kBattery + ") data(" + kBattery + "=63 " +
          kEddystone + "=10) manufacturer(4c000215) connectable"}},
    {"a filtered scan reports a device with the UUID listed or in its service data, once per name",
     {"180D"},
     {{device(3, 1), "other", -50, {kBattery}, std::nullopt, {}, {}},
      {device(3, 2), "listed", -51, {kHeartRate}, std::nullopt, {}, {}},
      {device(3, 3), "data", -52, {}, std::nullopt, {}, {{kHeartRate, {0x01}}}},
      {device(3, 2), "listed", -61, {kHeartRate}, std::nullopt, {}, {}},
      // The UUID heard before still counts.
      {device(3, 2), "renamed", -71, {}, std::nullopt, {}, {}}},
     {"0C:00:00:00:03:02 'listed' -51 uuids(" + kHeartRate + ") data() manufacturer() connectable",
      "0C:00:00:00:03:03 'data' -52 uuids() data(" + kHeartRate + "=01) manufacturer() connectable",
      "0C:00:00:00:03:02 'renamed' -71 uuids(" + kHeartRate + ") data() manufacturer() connectable"}},
};

TEST_P(SharedBehaviour, EveryBackendReportsAdvertisementsAlike) {
    start();
    ready();
    for (std::size_t i = 0; i < std::size(scan_rows); ++i) {
        const auto& row = scan_rows[i];
        SCOPED_TRACE(row.what);
        sink->clear();
        backend->start_scan(row.filter);
        world->wait_scanning();
        for (const auto& advert : row.adverts) world->advertise(advert);
        // Heard after the row's advertisements, reported after theirs.
        Advert marker = named(marker_of(static_cast<int>(i)), "marker", -40);
        for (const auto& uuid : row.filter) marker.service_uuids.push_back(vora::normalize_uuid(uuid));
        world->advertise(marker);
        const std::string marker_id = vora::format_device_id(marker.address);
        ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.id == marker_id; });
        })) << "the marker was never reported";
        Lines reports;
        for (const auto& e : sink->of_kind("device_found"))
            if (e.id != marker_id) reports.push_back(report(e));
        EXPECT_EQ(reports, row.reports);
    }
}

// An unfiltered scan reports a device that keeps advertising again once
// 0.25 s have passed since its last report, neither sooner nor later. Each
// advertisement carries an RSSI of its own, so a report tells which one
// brought it; the bounds then follow from when that one was sent and when
// the reports arrived, with no allowance for a slow machine:
//   sooner: a report arrives at least 0.25 s after the advertisement that
//           brought the report before it was sent;
//   later:  every advertisement sent 0.25 s after the report before had
//           arrived was due, so the one that brought the report came no
//           later than the first of them.
TEST_P(SharedBehaviour, AnUnfilteredScanRepeatsADeviceOnceAQuarterSecondHasPassed) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = 250ms;
    start();
    ready();
    backend->start_scan({});
    world->wait_scanning();
    Advert beacon = named(device(9, 1), "Beacon", -20);
    const std::string id = vora::format_device_id(beacon.address);
    std::vector<Clock::time_point> sent;  // the n-th advertisement's, with RSSI rssi_of(n)
    const auto rssi_of = [](std::size_t n) { return static_cast<std::int16_t>(-20 - static_cast<int>(n % 100)); };
    const auto deadline = Clock::now() + 30s;
    while (sink->count("device_found") < 6 && Clock::now() < deadline) {
        beacon.rssi = rssi_of(sent.size());
        sent.push_back(Clock::now());
        world->advertise(beacon);
        std::this_thread::sleep_for(10ms);
    }
    const auto reports = sink->of_kind("device_found");
    ASSERT_GE(reports.size(), 6u) << "the device was not reported again";
    // The advertisement that brought each report: the latest sent before
    // it arrived with its RSSI.
    std::vector<std::size_t> brought;
    for (const auto& r : reports) {
        std::size_t n = sent.size();
        while (n-- > 0 && !(rssi_of(n) == r.number && sent[n] <= r.at)) {
        }
        ASSERT_LT(n, sent.size()) << "a report of no advertisement sent: " << r.str();
        brought.push_back(n);
    }
    for (std::size_t i = 1; i < reports.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_GE(reports[i].at - sent[brought[i - 1]], limit) << "reported again sooner than 0.25 s";
        ASSERT_GT(brought[i], brought[i - 1]);
        EXPECT_LT(sent[brought[i] - 1], reports[i - 1].at + limit) << "an advertisement that was due went unreported";
    }

    // A new name goes out at once, ahead of the next device heard.
    beacon.name = "Beacon 2";
    beacon.rssi = rssi_of(sent.size());
    world->advertise(beacon);
    const Advert marker = named(marker_of(9), "marker", -40);
    world->advertise(marker);
    const std::string marker_id = vora::format_device_id(marker.address);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return all.back().id == marker_id; }));
    const auto last = sink->of_kind("device_found");
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2].str(), "device_found(" + id + ", Beacon 2, " + std::to_string(beacon.rssi) + ")");
}

// The quarter second is the unfiltered scan's: a filtered one reports a
// device once per name for as long as it runs.
TEST_P(SharedBehaviour, AFilteredScanReportsADeviceOncePerNameWhateverTimePasses) {
    start();
    ready();
    backend->start_scan({"180d"});
    world->wait_scanning();
    Advert heart = named(device(11, 1), "Heart", -50);
    heart.service_uuids = {kHeartRate};
    world->advertise(heart);
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    const auto first = sink->of_kind("device_found")[0].at;
    while (std::chrono::steady_clock::now() - first < 300ms) std::this_thread::sleep_for(5ms);
    heart.rssi = -60;
    world->advertise(heart);
    Advert marker = named(marker_of(11), "marker", -40);
    marker.service_uuids = {kHeartRate};
    world->advertise(marker);
    const std::string marker_id = vora::format_device_id(marker.address);
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>& all) { return all.back().id == marker_id; }));
    EXPECT_EQ(sink->count("device_found"), 2u) << "the device was reported again under the same name";
}

// ---- a flood of values while the script's main thread is busy ----------------

// Hands a recorded event on to another sink, as the backend gave it.
void replay(const Event& e, vora::Events& to) {
    if (e.kind == "adapter_state_changed") to.adapter_state_changed(e.number);
    else if (e.kind == "device_found") to.device_found(e.id, e.text, e.number, e.adv);
    else if (e.kind == "connection_changed") to.connection_changed(e.id, e.flag, e.text);
    else if (e.kind == "services_discovered") to.services_discovered(e.id, e.services);
    else if (e.kind == "value_received") to.value_received(e.id, e.text, e.bytes);
    else if (e.kind == "op_completed") to.op_completed(e.id, e.number, e.flag, e.text);
    else to.diagnostic(e.text);
}

// One line per signal or event, values with their bytes.
std::string line_of(const Event& e) {
    if (e.kind == "value_received") return "value_received(" + e.id + ", " + e.text + ", " + hex(e.bytes) + ")";
    return e.str();
}

std::string text_of(const godot::Variant& value) {
    switch (value.get_type()) {
    case godot::Variant::STRING: {
        const godot::CharString bytes = static_cast<godot::String>(value).utf8();
        return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
    }
    case godot::Variant::BOOL: return static_cast<bool>(value) ? "true" : "false";
    case godot::Variant::INT: return std::to_string(static_cast<int64_t>(value));
    case godot::Variant::PACKED_BYTE_ARRAY: {
        const godot::PackedByteArray bytes = value;
        return hex(Bytes(bytes.ptr(), bytes.ptr() + bytes.size()));
    }
    default: return "?";
    }
}

// A script's VoraBle in the engine stand-in, every signal it emits logged.
// It is only the target: the backend under test sends to it through a sink
// of its own, as the object's own backend would.
class Script {
public:
    Script() {
        EXPECT_TRUE(host.load(&vora_ble_library_init));
        host.initialize_all();
        ble = host.instantiate("VoraBle");
        for (const auto& signal : host.find_class("VoraBle")->signals) {
            const std::string name = signal.name;
            EXPECT_EQ(host.connect(ble, name,
                                   [this, name](const engine_sim::Arguments& args) {
                                       std::string line = name + "(";
                                       for (std::size_t i = 0; i < args.size(); ++i)
                                           line += (i ? ", " : "") + text_of(args[i]);
                                       emitted.push_back(line + ")");
                                   }),
                      godot::OK);
        }
        emitter->object_id = static_cast<godot::Object*>(ble)->get_instance_id();
        events = vora::make_godot_events(emitter);
    }
    ~Script() {
        emitter->detach();
        ble = godot::Variant();
        EXPECT_EQ(host.live_objects(), 0u);
        EXPECT_TRUE(host.errors().empty()) << host.errors().front();
    }

    engine_sim::Host host;
    godot::Variant ble;
    std::shared_ptr<vora::Emitter> emitter = std::make_shared<vora::Emitter>();
    std::shared_ptr<vora::Events> events;
    Lines emitted;
};

Bytes numbered(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
}

// More values than wait for a busy main thread, with a read answered in
// the middle: the backend hands on every value in the order sent, and the
// script then gets one diagnostic with the number dropped, every answer,
// and the newest values, all in the backend's order.
TEST_P(SharedBehaviour, AFloodOfValuesReachesABusyScriptBoundedOldestFirst) {
    constexpr std::uint32_t bound = vora::detail::PendingSignals::max_bounded;
    constexpr std::uint32_t streamed = bound + 500;
    auto owned = std::make_shared<Script>();
    outlives_backend = owned;
    Script& script = *owned;
    auto measurements = std::make_shared<std::atomic<std::uint32_t>>(0);
    start([measurements, to = script.events](const Event& e) {
        if (e.kind == "value_received" && e.text == kMeasurement) ++*measurements;
        replay(e, *to);
    });
    const std::string id = vora::format_device_id(device(10, 1));
    world->add_sensor(device(10, 1));
    ready();
    backend->connect(id);
    ASSERT_TRUE(sink->wait_count("connection_changed", 1));
    backend->discover(id);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    backend->subscribe(id, "2a37", true, 2);
    ASSERT_TRUE(sink->wait_count("op_completed", 1));
    ASSERT_EQ(sink->of_kind("op_completed")[0].str(), "op_completed(" + id + ", 2, true, )");
    script.host.flush();
    script.emitted.clear();
    sink->clear();

    for (std::uint32_t i = 0; i < streamed; ++i) {
        if (i == 100) backend->read(id, "2A38", 3);
        world->notify(numbered(i));
    }
    // A sanitized build digests the flood many times slower.
    ASSERT_TRUE(sink->wait_for([&](const std::vector<Event>&) { return *measurements == streamed; }, 120s))
        << *measurements << " of " << streamed << " values arrived";
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const Event& e) { return e.kind == "op_completed"; });
    }));
    sync();

    // What the backend gave: every value once, in order, and the read.
    Lines backend_order;
    std::uint32_t next = 0;
    std::size_t bounded = 0;
    for (const auto& e : sink->events()) {
        backend_order.push_back(line_of(e));
        if (e.kind == "value_received") ++bounded;
        if (e.kind == "value_received" && e.text == kMeasurement) {
            ASSERT_EQ(e.bytes, numbered(next)) << "value " << next << " is missing or out of order";
            ++next;
        }
    }
    EXPECT_NE(std::find(backend_order.begin(), backend_order.end(),
                        "value_received(" + id + ", " + kLocation + ", 01)"),
              backend_order.end());
    EXPECT_NE(std::find(backend_order.begin(), backend_order.end(), "op_completed(" + id + ", 3, true, )"),
              backend_order.end());

    // What the script gets once its main thread runs again.
    script.host.flush();
    ASSERT_GT(bounded, bound);
    Lines expected{"diagnostic(" + std::to_string(bounded - bound) + " values dropped while the main thread was busy)"};
    std::size_t dropping = bounded - bound;
    for (const auto& line : backend_order) {
        if (dropping > 0 && line.rfind("value_received(", 0) == 0) {
            --dropping;
            continue;
        }
        expected.push_back(line);
    }
    EXPECT_EQ(script.emitted.size(), expected.size());
    const auto [got, wanted] = std::mismatch(script.emitted.begin(), script.emitted.end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == script.emitted.end() && wanted == expected.end())
        << "the script's signals differ from the backend's order with the " << bounded - bound
        << " oldest values left out, first at " << (got - script.emitted.begin()) << ": "
        << (got == script.emitted.end() ? "(none)" : *got) << " where " << (wanted == expected.end() ? "(none)" : *wanted)
        << " was due";
}

} // namespace

} // namespace vora_shared
