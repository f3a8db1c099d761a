// VoraBleSimulator as a script drives it: the activation rule (objects made
// while it is active talk to the virtual radio, others keep the system's),
// a session against a virtual strap by name, its faults reaching the
// script's signals, and a simulator that refuses while inactive.
#include <cstdio>
#include <initializer_list>
#include <string>

#include "script_fixture.h"
#include "virtual/world.h"

namespace {

using godot::PackedByteArray;
using godot::PackedStringArray;
using godot::Variant;
using script_test::ScriptTest;
using script_test::text;

const char *const strap = "A1:B2:C3:D4:E5:F6";

PackedByteArray bytes(std::initializer_list<uint8_t> values) {
    PackedByteArray out;
    for (const uint8_t v : values) out.push_back(v);
    return out;
}

PackedStringArray texts(std::initializer_list<const char *> values) {
    PackedStringArray out;
    for (const char *v : values) out.push_back(godot::String(v));
    return out;
}

// The fixture holds one simulator per test in `sim`. `make_strap` fills it and `connect` then
// drives both that simulator and the object it is given, so `connect` needs an active `sim` that
// knows the strap.
class SimulatorTest : public ScriptTest {
protected:
    // The simulator is deactivated and released before the base teardown runs. The guard covers a
    // test that ends before `sim` is set. The last check holds every test to leaving no virtual
    // world active for the next one.
    void TearDown() override {
        if (sim.get_type() != Variant::NIL) call(sim, "deactivate");
        sim = Variant();
        ScriptTest::TearDown();
        EXPECT_EQ(vora::virtual_radio::active_world(), nullptr);
    }

    // An active simulator with a heart-rate strap that advertises.
    void make_strap() {
        // Activation has to come before the strap is added, because an inactive simulator answers
        // false to `add_peripheral`. A failed ASSERT here returns from this helper only; the
        // calling test runs on.
        sim = host.instantiate("VoraBleSimulator");
        call(sim, "activate");
        ASSERT_TRUE(static_cast<bool>(call(sim, "add_peripheral", {Variant(strap), Variant("Vora HR"), texts({"180D"})})));
        ASSERT_TRUE(static_cast<bool>(call(sim, "add_service", {Variant(strap), Variant("180D")})));
        // The value set here, {0, 72}, is the one the recording test expects its replayed read to
        // deliver.
        ASSERT_TRUE(static_cast<bool>(call(sim, "add_characteristic", {Variant(strap), Variant("180D"), Variant("2A37"),
                                                                       texts({"read", "notify"}), bytes({0, 72})})));
    }

    // `ble` scanned, found the strap, connected and discovered it.
    void connect(const Variant &ble) {
        // The waits count signals over the whole log, not since the last step. With counts of 1
        // they hold each step back only if the log has none of these signals yet, so a second use
        // in one test needs the log cleared first.
        call(ble, "start_scan", {PackedStringArray()});
        ASSERT_TRUE(flush_until_count("adapter_state_changed", 1));
        call(sim, "advertise", {Variant(strap)});
        ASSERT_TRUE(flush_until_count("device_found", 1));
        call(ble, "connect_device", {Variant(strap)});
        ASSERT_TRUE(flush_until_count("connection_changed", 1));
        call(ble, "discover", {Variant(strap)});
        ASSERT_TRUE(flush_until_count("services_discovered", 1));
    }

    Variant sim;
};

TEST_F(SimulatorTest, ObjectsMadeWhileActiveTalkToTheVirtualRadioAndOthersKeepTheirs) {
    // `before` must be made ahead of `make_strap`, which activates the simulator; what counts is
    // when an object is made, not when it scans.
    Variant before = make_ble();
    make_strap();
    Variant during = make_ble();
    call(before, "start_scan", {PackedStringArray()});
    call(during, "start_scan", {PackedStringArray()});
    // One change from each of the two scanning objects, so both scans have answered before the
    // strap advertises.
    ASSERT_TRUE(flush_until_count("adapter_state_changed", 2));
    EXPECT_EQ(static_cast<int64_t>(call(sim, "advertise", {Variant(strap)})), 1) << "only the new object listens";
    ASSERT_TRUE(flush_until_count("device_found", 1));
    EXPECT_EQ(of("device_found")[0].object, script_test::id_of(during));
    EXPECT_EQ(text(of("device_found")[0].args[1]), "Vora HR");

    call(sim, "deactivate");
    EXPECT_FALSE(static_cast<bool>(call(sim, "is_active")));
    Variant after = make_ble();
    call(after, "start_scan", {PackedStringArray()});
    // The third change is the one `after` brings. The watcher count below then comes to 2, one for
    // `before` and one for `after`; `during` adds none, as it scanned on the virtual radio.
    ASSERT_TRUE(flush_until_count("adapter_state_changed", 3));
    // The system's radio (here the stand-in's) answers the new object.
    EXPECT_TRUE(flush_until([] { return winrt_sim::world().calls_of("BluetoothLEAdvertisementWatcher.ctor") == 2u; }));
    before = Variant();
    during = Variant();
    after = Variant();
}

TEST_F(SimulatorTest, ASessionAndItsFaultsReachTheSignals) {
    make_strap();
    Variant ble = make_ble();
    connect(ble);
    // The lower-case UUID is deliberate: the simulator is asked about "2A37" next and must count
    // this subscriber under that spelling.
    call(ble, "subscribe", {Variant(strap), Variant("2a37"), Variant(true)});
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_EQ(static_cast<int64_t>(call(sim, "subscribers", {Variant(strap), Variant("2A37")})), 1);
    ASSERT_TRUE(static_cast<bool>(
        call(sim, "start_notifying", {Variant(strap), Variant("2A37"), Variant(int64_t(100)), bytes({0, 80})})));
    // Waiting for five values shows that a single `start_notifying` keeps sending.
    ASSERT_TRUE(flush_until_count("value_received", 5));
    EXPECT_EQ(static_cast<PackedByteArray>(of("value_received")[0].args[2]).size(), 2);

    call(sim, "refuse_access", {Variant(strap), Variant("2A37"), Variant(true)});
    const int64_t op = call(ble, "read", {Variant(strap), Variant("2A37")});
    // The log already holds the subscribe's completion, so the wait looks for the id that `read`
    // returned instead of any completion. No operation is requested after the read, which makes
    // the last completion the read's.
    ASSERT_TRUE(flush_until([&] {
        for (const auto &e : of("op_completed"))
            if (static_cast<int64_t>(e.args[1]) == op) return true;
        return false;
    }));
    const auto answer = of("op_completed").back();
    EXPECT_FALSE(static_cast<bool>(answer.args[2]));
    EXPECT_EQ(text(answer.args[3]), "access denied");

    call(sim, "drop_link", {Variant(strap)});
    // Entry 0 is the change from connecting, so the lost link is the second one, at index 1.
    ASSERT_TRUE(flush_until_count("connection_changed", 2));
    EXPECT_EQ(text(of("connection_changed")[1].args[2]), "remote");
    EXPECT_EQ(static_cast<int64_t>(call(sim, "connections", {Variant(strap)})), 0);
    ble = Variant();  // freed mid-stream
}

TEST_F(SimulatorTest, WhatAnObjectRecordedPlaysAgainFromTheFile) {
    const std::string path = ::testing::TempDir() + "vora_simulator_recording.jsonl";
    make_strap();
    Variant ble = make_ble();
    // Recording starts before `connect` so that the scan, the connection and the discovery happen
    // while it runs, as the replay goes through the same steps.
    ASSERT_TRUE(static_cast<bool>(call(ble, "start_recording", {Variant(path.c_str()), Variant(false)})));
    connect(ble);
    const int64_t op = call(ble, "read", {Variant(strap), Variant("2A37")});
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_EQ(static_cast<int64_t>(of("op_completed")[0].args[1]), op);
    EXPECT_EQ(text(call(ble, "stop_recording")), "");
    ble = Variant();

    // No `add_peripheral` follows this restart, so the name and the value checked below have to
    // come from the loaded recording.
    call(sim, "deactivate");
    call(sim, "activate");
    EXPECT_EQ(text(call(sim, "load_recording", {Variant(path.c_str()), Variant(int64_t(10))})), "");
    // Without this the first session's signals would satisfy the waits in `connect` at once, and
    // `device_found` entry 0 would be the old one.
    log.clear();
    Variant replayed = make_ble();
    connect(replayed);
    EXPECT_EQ(text(of("device_found")[0].args[1]), "Vora HR");
    call(replayed, "read", {Variant(strap), Variant("2A37")});
    // The replayed object never subscribes, so the first value to arrive is the read's answer.
    ASSERT_TRUE(flush_until_count("value_received", 1));
    EXPECT_EQ(static_cast<PackedByteArray>(of("value_received")[0].args[2]), bytes({0, 72}));
    replayed = Variant();
    EXPECT_NE(text(call(sim, "load_recording", {Variant((path + ".none").c_str())})), "");
    std::remove(path.c_str());
}

TEST_F(SimulatorTest, AnInactiveSimulatorRefusesAndAllocatesNothing) {
    sim = host.instantiate("VoraBleSimulator");
    EXPECT_FALSE(static_cast<bool>(call(sim, "is_active")));
    // The id is well formed, so the refusal can only be due to inactivity. The check after it
    // shows that the refused call created no world either.
    EXPECT_FALSE(static_cast<bool>(call(sim, "add_peripheral", {Variant(strap)})));
    EXPECT_EQ(vora::virtual_radio::active_world(), nullptr);
    call(sim, "activate");
    // Now active, the simulator still turns down a malformed id and an unknown site name. The
    // accepted "read" at the end shows that the name was the reason, not `fail_call` itself.
    EXPECT_FALSE(static_cast<bool>(call(sim, "add_peripheral", {Variant("not an id")})));
    EXPECT_FALSE(static_cast<bool>(call(sim, "fail_call", {Variant("no such site")})));
    EXPECT_TRUE(static_cast<bool>(call(sim, "fail_call", {Variant("read")})));
}

} // namespace
