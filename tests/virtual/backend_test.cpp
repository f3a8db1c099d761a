// The virtual backend through the recording sink: a session as a script
// makes one, the answers of every operation exactly once whatever ends it,
// the faults a simulator sets, the radio, and the world's own threads.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids.h"
#include "core/recording.h"
#include "recording_events.h"
#include "virtual/world.h"

namespace {

using namespace std::chrono_literals;

// Polls a condition nothing signals (the world's held answers).
bool vora_test_wait(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
using vora_test::Event;
using vora_test::RecordingEvents;
namespace vr = vora::virtual_radio;

constexpr std::uint64_t strap = 0xA1B2C3D4E5F6;
const std::string strap_id = "A1:B2:C3:D4:E5:F6";
const std::string hr_service = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string hr_measurement = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string control_point = "00002a39-0000-1000-8000-00805f9b34fb";

class VirtualBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vr::active_world(), nullptr) << "a world left active by an earlier test";
        world = vr::activate();
        vr::Peripheral peripheral;
        peripheral.name = "Vora HR";
        peripheral.advertised = {hr_service};
        peripheral.rssi = -55;
        peripheral.company = 0x0059;
        peripheral.manufacturer = {1, 2};
        peripheral.service_data[hr_service] = {7};
        world->add_peripheral(strap, peripheral);
        world->add_service(strap, hr_service);
        world->add_characteristic(strap, hr_service,
                                  {hr_measurement, vr::notify_bit | vr::read_bit, {0, 72}, {}, false, 0});
        world->add_characteristic(strap, hr_service, {control_point, vr::write_bit, {}, {}, false, 0});
        sink = std::make_shared<RecordingEvents>();
        backend = vr::make_virtual_backend(world, sink);
    }

    void TearDown() override {
        backend->shutdown();
        backend.reset();
        vr::deactivate();
        world.reset();
        EXPECT_TRUE(vora::stop_all_backends(5s));
    }

    // The strap heard in a scan and connected.
    void connect_heard() {
        backend->start_scan({});
        ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
        world->advertise(strap);
        ASSERT_TRUE(sink->wait_count("device_found", 1));
        backend->connect(strap_id);
        ASSERT_TRUE(sink->wait_count("connection_changed", 1));
    }

    // The strap heard in a scan, connected and discovered.
    void connect_discovered() {
        ASSERT_NO_FATAL_FAILURE(connect_heard());
        backend->discover(strap_id);
        ASSERT_TRUE(sink->wait_count("services_discovered", 1));
        sink->clear();
    }

    std::vector<Event> answers_of(std::int32_t op_id) {
        std::vector<Event> out;
        for (const auto& e : sink->of_kind("op_completed"))
            if (e.number == op_id) out.push_back(e);
        return out;
    }

    // Lets every task posted so far run, and the answers they posted: two
    // round trips through the worker.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            const std::size_t before = sink->count("services_discovered");
            backend->discover("not a device");
            ASSERT_TRUE(sink->wait_count("services_discovered", before + 1));
        }
    }

    std::shared_ptr<vr::World> world;
    std::shared_ptr<RecordingEvents> sink;
    std::unique_ptr<vora::Backend> backend;
};

TEST(VirtualWorldTest, NothingExistsUntilActivatedAndDeactivateEndsIt) {
    EXPECT_EQ(vr::active_world(), nullptr);
    const auto world = vr::activate();
    EXPECT_EQ(vr::active_world(), world);
    EXPECT_EQ(vr::activate(), world) << "a second activation makes a second world";
    vr::deactivate();
    EXPECT_EQ(vr::active_world(), nullptr);
}

TEST_F(VirtualBackendTest, SessionAsAScriptMakesIt) {
    EXPECT_EQ(backend->state(), -1);
    backend->start_scan({"180D"});
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
    EXPECT_EQ(backend->state(), 2);
    EXPECT_EQ(backend->state_name(), "powered_on");
    EXPECT_EQ(world->advertise(strap), 1);
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    const Event found = sink->of_kind("device_found")[0];
    EXPECT_EQ(found.id, strap_id);
    EXPECT_EQ(found.text, "Vora HR");
    EXPECT_EQ(found.number, -55);
    EXPECT_EQ(found.adv.service_uuids, std::vector<std::string>{hr_service});
    EXPECT_EQ(found.adv.manufacturer_data, (std::vector<std::uint8_t>{0x59, 0x00, 1, 2}));
    ASSERT_EQ(found.adv.service_data.size(), 1u);
    EXPECT_EQ(found.adv.service_data[0].uuid, hr_service);
    EXPECT_EQ(found.adv.service_data[0].data, std::vector<std::uint8_t>{7});

    backend->connect("a1:b2:c3:d4:e5:f6");  // any case: events name the canonical id
    ASSERT_TRUE(sink->wait_count("connection_changed", 1));
    EXPECT_EQ(sink->of_kind("connection_changed")[0].str(), "connection_changed(" + strap_id + ", true, )");
    EXPECT_EQ(world->links(strap), 1);

    backend->discover(strap_id);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    const auto services = sink->of_kind("services_discovered")[0].services;
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid, hr_service);
    ASSERT_EQ(services[0].characteristics.size(), 2u);
    EXPECT_EQ(services[0].characteristics[0].props, (std::vector<std::string>{"read", "notify"}));

    backend->read(strap_id, "2A37", 1);
    backend->write(strap_id, "2a39", {1}, true, 2);
    backend->subscribe(strap_id, hr_measurement, true, 3);
    ASSERT_TRUE(sink->wait_count("op_completed", 3));
    EXPECT_EQ(sink->of_kind("value_received")[0].bytes, (std::vector<std::uint8_t>{0, 72}));
    for (const auto& e : sink->of_kind("op_completed")) EXPECT_TRUE(e.flag) << e.str();
    EXPECT_EQ(world->writes(strap, control_point), std::vector<vr::Bytes>{{1}});
    EXPECT_EQ(world->subscribers(strap, hr_measurement), 1);

    world->notify(strap, hr_measurement, {0, 75});
    ASSERT_TRUE(sink->wait_count("value_received", 2));
    EXPECT_EQ(sink->of_kind("value_received")[1].bytes, (std::vector<std::uint8_t>{0, 75}));

    backend->disconnect(strap_id);
    ASSERT_TRUE(sink->wait_count("connection_changed", 2));
    EXPECT_EQ(sink->of_kind("connection_changed")[1].str(), "connection_changed(" + strap_id + ", false, local)");
    EXPECT_EQ(world->links(strap), 0);
    EXPECT_EQ(world->subscribers(strap, hr_measurement), 0);
}

// Whatever ends an operation, the script gets one answer: the link drops
// while the world holds the answer, and the answer released later is lost.
TEST_F(VirtualBackendTest, EveryOperationIsAnsweredOnceWhenTheLinkDropsUnderIt) {
    struct Case {
        const char* name;
        void (*start)(vora::Backend&, std::int32_t op_id);
    };
    const Case cases[] = {
        {"read", [](vora::Backend& b, std::int32_t op) { b.read(strap_id, "2a37", op); }},
        {"write", [](vora::Backend& b, std::int32_t op) { b.write(strap_id, "2a39", {1}, true, op); }},
        {"subscribe", [](vora::Backend& b, std::int32_t op) { b.subscribe(strap_id, "2a37", true, op); }},
    };
    std::int32_t op_id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_discovered();
        world->hold_operations(true);
        c.start(*backend, ++op_id);
        ASSERT_TRUE(vora_test_wait([&] { return world->held_operations().size() == 1; }));
        world->drop_link(strap);
        ASSERT_TRUE(sink->wait_count("connection_changed", 1));
        world->hold_operations(false);
        EXPECT_EQ(world->release_operations(), 1);
        settle();
        const auto answers = answers_of(op_id);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].str(), "op_completed(" + strap_id + ", " + std::to_string(op_id) + ", false, disconnected)");
        EXPECT_EQ(sink->of_kind("connection_changed")[0].text, "remote");
        EXPECT_EQ(sink->count("value_received"), 0u);
        sink->clear();
    }
}

TEST_F(VirtualBackendTest, AHeldDiscoveryEndsOnceWithTheLink) {
    ASSERT_NO_FATAL_FAILURE(connect_heard());
    world->hold_operations(true);
    backend->discover(strap_id);
    ASSERT_TRUE(vora_test_wait([&] { return world->held_operations().size() == 1; }));
    backend->disconnect(strap_id);
    ASSERT_TRUE(sink->wait_count("connection_changed", 2));
    world->release_operations();
    settle();
    const auto reports = sink->of_kind("services_discovered");
    ASSERT_EQ(reports.size(), 3u);  // the dropped one, then settle()'s
    EXPECT_EQ(reports[0].id, strap_id);
    EXPECT_TRUE(reports[0].services.empty());
}

TEST_F(VirtualBackendTest, RefusalsAndFaultsReachTheScriptAsErrors) {
    connect_discovered();
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::function<void(std::int32_t)> start;
        std::string error;
    };
    const Case cases[] = {
        {"refused read", [&] { world->set_refused(strap, hr_measurement, true); },
         [&](std::int32_t op) { backend->read(strap_id, "2a37", op); }, "access denied"},
        {"refused subscribe", [&] { world->set_refused(strap, hr_measurement, true); },
         [&](std::int32_t op) { backend->subscribe(strap_id, "2a37", true, op); }, "access denied"},
        {"failing write", [&] { world->fail_next("write", "unreachable"); },
         [&](std::int32_t op) { backend->write(strap_id, "2a39", {1}, true, op); }, "unreachable"},
        {"write without response not offered", [] {},
         [&](std::int32_t op) { backend->write(strap_id, "2a39", {1}, false, op); }, "not supported"},
        {"no such characteristic", [] {},
         [&](std::int32_t op) { backend->read(strap_id, "2a38", op); }, "not found"},
        {"malformed UUID", [] {}, [&](std::int32_t op) { backend->read(strap_id, "xyz", op); }, "not found"},
        {"not connected", [] {},
         [&](std::int32_t op) { backend->read("00:00:00:00:00:01", "2a37", op); }, "not connected"},
    };
    std::int32_t op_id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        c.start(++op_id);
        settle();
        const auto answers = answers_of(op_id);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].flag);
        EXPECT_EQ(answers[0].text, c.error);
        world->clear_faults();
    }
    EXPECT_EQ(sink->count("value_received"), 0u);
    EXPECT_TRUE(world->writes(strap, control_point).empty());
}

TEST_F(VirtualBackendTest, ConnectsFailWaitAndComeUpAsTheWorldSays) {
    backend->connect("not an id");
    backend->start_scan({});
    ASSERT_TRUE(sink->wait_count("connection_changed", 1));
    EXPECT_EQ(sink->of_kind("connection_changed")[0].str(), "connection_changed(not an id, false, unknown device)");

    // Not heard yet: the connect waits for the first advertisement.
    backend->connect(strap_id);
    settle();
    EXPECT_EQ(sink->count("connection_changed"), 1u);
    world->advertise(strap);
    ASSERT_TRUE(sink->wait_count("connection_changed", 2));
    EXPECT_TRUE(sink->of_kind("connection_changed")[1].flag);
    backend->disconnect(strap_id);
    ASSERT_TRUE(sink->wait_count("connection_changed", 3));

    world->fail_next("connect", "timeout");
    backend->connect(strap_id);
    ASSERT_TRUE(sink->wait_count("connection_changed", 4));
    EXPECT_EQ(sink->of_kind("connection_changed")[3].text, "connection failed (timeout)");

    // A device that never answers until the world brings its link up.
    world->set_connect_mode(strap, vr::ConnectMode::manual);
    backend->connect(strap_id);
    settle();
    EXPECT_EQ(sink->count("connection_changed"), 4u);
    world->link_up(strap);
    ASSERT_TRUE(sink->wait_count("connection_changed", 5));
    EXPECT_TRUE(sink->of_kind("connection_changed")[4].flag);
    EXPECT_EQ(world->links(strap), 1);
}

TEST_F(VirtualBackendTest, RadioOffEndsLinksAndOnComesBack) {
    connect_discovered();
    backend->read(strap_id, "2a37", 1);
    ASSERT_TRUE(sink->wait_count("op_completed", 1));
    world->hold_operations(true);
    backend->read(strap_id, "2a37", 2);
    ASSERT_TRUE(vora_test_wait([&] { return world->held_operations().size() == 1; }));
    world->set_radio_on(false);
    ASSERT_TRUE(sink->wait_count("connection_changed", 1));
    EXPECT_EQ(backend->state(), 0);
    EXPECT_EQ(backend->state_name(), "powered_off");
    EXPECT_EQ(sink->of_kind("connection_changed")[0].text, vora::state_reason_text(vora::AdapterState::powered_off));
    EXPECT_EQ(answers_of(2).size(), 1u);
    EXPECT_EQ(world->advertise(strap), 0) << "advertisements need the radio";
    world->release_operations();
    world->set_radio_on(true);
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        return !all.empty() && all.back().str() == "adapter_state_changed(2)";
    }));
    settle();
    EXPECT_EQ(answers_of(2).size(), 1u);
}

// Streams run on the world's threads, end when stopped, and nothing of them
// runs once the simulator is deactivated; a backend dropped mid-stream goes
// quietly.
TEST_F(VirtualBackendTest, StreamsRunUntilStoppedAndDeactivationEndsThem) {
    connect_discovered();
    backend->subscribe(strap_id, "2a37", true, 1);
    ASSERT_TRUE(sink->wait_count("op_completed", 1));
    ASSERT_TRUE(world->start_notifying(strap, hr_measurement, 200, {0, 80}));
    ASSERT_TRUE(world->start_advertising(strap, 200));
    ASSERT_TRUE(sink->wait_count("value_received", 20));
    world->stop_notifying(strap, hr_measurement);
    settle();
    const std::size_t after_stop = sink->count("value_received");
    std::this_thread::sleep_for(50ms);
    settle();
    EXPECT_EQ(sink->count("value_received"), after_stop);

    world->start_notifying(strap, hr_measurement, 500, {0, 81});
    EXPECT_EQ(world->repeating(), 2);
    std::this_thread::sleep_for(20ms);
    backend.reset();  // mid-stream
    vr::deactivate();
    EXPECT_EQ(vr::active_world(), nullptr);
    EXPECT_EQ(world->repeating(), 0);
    backend = vr::make_virtual_backend(world, std::make_shared<RecordingEvents>());
}

} // namespace

namespace {

// What a script sees of a session, times and the repeats of advertisements
// aside.
std::vector<std::string> seen(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == "device_found" && !out.empty() && out.back().rfind("device_found", 0) == 0) continue;
        std::string line = e.str();
        if (e.kind == "value_received") line += " " + std::to_string(e.bytes.back());
        out.push_back(line);
    }
    return out;
}

// Scans, connects, discovers, reads, subscribes, waits for three values
// and disconnects.
void run_session(vora::Backend& backend, RecordingEvents& sink, const std::function<void()>& notify_three) {
    backend.start_scan({"180D"});
    ASSERT_TRUE(sink.wait_count("device_found", 1));
    backend.connect(strap_id);
    ASSERT_TRUE(sink.wait_count("connection_changed", 1));
    backend.discover(strap_id);
    ASSERT_TRUE(sink.wait_count("services_discovered", 1));
    backend.read(strap_id, "2a37", 1);
    ASSERT_TRUE(sink.wait_count("op_completed", 1));
    backend.subscribe(strap_id, "2a37", true, 2);
    ASSERT_TRUE(sink.wait_count("op_completed", 2));
    notify_three();
    ASSERT_TRUE(sink.wait_count("value_received", 4));
    backend.disconnect(strap_id);
    ASSERT_TRUE(sink.wait_count("connection_changed", 2));
}

} // namespace

TEST_F(VirtualBackendTest, ARecordingReplaysAsTheSameSession) {
    const std::string path = ::testing::TempDir() + "vora_replay_test.jsonl";
    auto tap = std::make_shared<vora::recording::Tap>(sink);
    auto recorded = vr::make_virtual_backend(world, tap);
    ASSERT_TRUE(tap->start(path, false));
    world->start_advertising(strap, 50);
    run_session(*recorded, *sink, [&] {
        for (std::uint8_t bpm : {70, 71, 72}) world->notify(strap, hr_measurement, {0, bpm});
    });
    ASSERT_EQ(tap->stop(), "");
    recorded.reset();
    const auto original = seen(sink->events());

    // A fresh world made from the file alone, played five times as fast.
    vr::deactivate();
    world = vr::activate();
    ASSERT_EQ(vr::load_recording(*world, path, 5.0), "");
    auto replay_sink = std::make_shared<RecordingEvents>();
    auto replayed = vr::make_virtual_backend(world, replay_sink);
    run_session(*replayed, *replay_sink, [] {});  // the notifications come from the file
    replayed.reset();
    EXPECT_EQ(seen(replay_sink->events()), original);

    EXPECT_NE(vr::load_recording(*world, path + ".missing", 1.0), "");
    {
        std::ofstream cut(path, std::ios::app);
        cut << "{\"t\":99,\"event\"";
    }
    vr::deactivate();
    world = vr::activate();
    EXPECT_EQ(vr::load_recording(*world, path, 1.0).rfind("line ", 0), 0u);
    EXPECT_FALSE(world->has_peripheral(strap)) << "a refused file makes nothing";
    std::remove(path.c_str());
}
