// The adapter state from what bluetoothd exports, and followed live: power,
// rfkill, the adapter plugged out and in, bluetoothd going and coming.
#include <functional>

#include "fixture.h"

namespace vora_test {
namespace {

using AdapterTest = BluezTest;

struct StateRow {
    const char* name;
    vora::bluez_mock::Options options;
    std::function<void(MockBus&)> world;
    std::int32_t state;
    const char* state_name;
    const char* authorization;
    const char* diagnostic_prefix;  // of a diagnostic the backend must give, "" for none required
};

TEST_F(AdapterTest, StateComesFromTheAdapterTheRuleChooses) {
    const StateRow rows[] = {
        {"no bluetoothd", {false, false}, [](MockBus&) {}, 0, "unsupported", "allowed", "Bluetooth unsupported: "},
        {"bus denies org.bluez", {true, true}, [](MockBus&) {}, 1, "unauthorized", "denied", "Bluetooth access denied"},
        {"no adapter", {}, [](MockBus&) {}, 0, "no_adapter", "allowed",
         "Bluetooth off: no Bluetooth adapter (plug in a Bluetooth 4.0+ dongle)"},
        {"powered", {}, [](MockBus& b) { b.add_adapter("hci0", {{"Powered", true}}); }, 2, "powered_on", "allowed", ""},
        {"not powered", {}, [](MockBus& b) { b.add_adapter("hci0", {{"Powered", false}}); }, 0, "powered_off",
         "allowed", ""},
        // PowerState tells rfkill from 5.73 (5.66 to 5.72 only with bluetoothd -E).
        {"rfkill", at("5.73"), [](MockBus& b) { b.add_adapter("hci0", {{"PowerState", "off-blocked"}}); }, 0,
         "radio_disabled", "allowed", ""},
        {"rfkill before PowerState", at("5.66"),
         [](MockBus& b) { b.add_adapter("hci0", {{"PowerState", "off-blocked"}}); }, 0, "powered_off", "allowed", ""},
        {"no central role", {},
         [](MockBus& b) {
             b.add_adapter("hci0", {{"Powered", true}, {"Roles", std::vector<std::string>{"peripheral"}}});
         },
         0, "unsupported", "allowed", "Bluetooth off: the adapter has no Bluetooth Low Energy"},
        {"central only as central-peripheral", {},
         [](MockBus& b) {
             b.add_adapter("hci0", {{"Powered", true}, {"Roles", std::vector<std::string>{"central-peripheral"}}});
         },
         2, "powered_on", "allowed", ""},
        {"the lowest-numbered powered adapter", {},
         [](MockBus& b) {
             b.add_adapter("hci0", {{"Powered", false}});
             b.add_adapter("hci1", {{"Powered", true}});
         },
         2, "powered_on", "allowed", ""},
        {"none powered: the lowest-numbered", {},
         [](MockBus& b) {
             b.add_adapter("hci1", {{"PowerState", "off-blocked"}});
             b.add_adapter("hci0", {{"Powered", false}});
         },
         0, "powered_off", "allowed", ""},
    };
    for (const StateRow& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.options);
        row.world(*bus);
        EXPECT_EQ(backend->state(), -1);
        EXPECT_EQ(backend->state_name(), "not_started");
        backend->request_permission();
        ASSERT_TRUE(wait_state(row.state));
        sync();
        EXPECT_EQ(backend->state(), row.state);
        EXPECT_EQ(backend->state_name(), row.state_name);
        EXPECT_EQ(backend->authorization(), row.authorization);
        if (*row.diagnostic_prefix) {
            bool seen = false;
            for (const auto& d : diagnostics()) seen = seen || d.rfind(row.diagnostic_prefix, 0) == 0;
            EXPECT_TRUE(seen) << "no diagnostic starting with " << row.diagnostic_prefix;
        }
        // One announcement per request, the same value as the getter.
        EXPECT_EQ(sink->count("adapter_state_changed"), 1u);
    }
}

// Which adapter a scan runs on tells which one is in use.
TEST_F(AdapterTest, TheAdapterIsChosenByNumberAndKeptAcrossRestartsAndOtherAdapters) {
    const std::string hci10 = bus->add_adapter("hci10", {{"Powered", true}});
    const std::string hci2 = bus->add_adapter("hci2", {{"Powered", true}});
    backend->start_scan({});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 1, hci2)) << "hci2 before hci10";
    // Another adapter's power and devices change nothing.
    bus->set_adapter(hci10, {{"Powered", false}});
    bus->set_adapter(hci10, {{"Powered", true}});
    const std::string other = bus->add_device(hci10, kId, {{"RSSI", -40}});
    bus->set_properties(other, "org.bluez.Device1", {{"RSSI", -45}, {"Name", "elsewhere"}});
    sync();
    EXPECT_TRUE(sink->of_kind("device_found").empty());
    EXPECT_EQ(sink->count("adapter_state_changed"), 1u);
    EXPECT_TRUE(bus->calls("StartDiscovery", hci10).empty());

    // bluetoothd restarts and announces the other adapter first: the backend
    // goes back to the one it used as soon as it is there.
    bus->kill_mock();
    bus->start_mock();
    const std::string again10 = bus->add_adapter("hci10", {{"Powered", true}});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 1, again10));
    bus->add_adapter("hci2", {{"Powered", true}});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 1, hci2));
    EXPECT_NE(bus->advertise(hci2, kId, -50, {{"Name", "HRM"}}), "/");
    ASSERT_TRUE(wait_line("device_found(" + kId + ", HRM, -50)"));
}

TEST_F(AdapterTest, PowerRfkillAndThePluggedAdapterAreFollowedLive) {
    start(at("5.73"));
    ready();
    bus->set_adapter(hci0, {{"Powered", false}});
    ASSERT_TRUE(wait_state(0));
    EXPECT_EQ(backend->state_name(), "powered_off");
    bus->set_adapter(hci0, {{"Powered", true}});
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 3));
    bus->set_adapter(hci0, {{"PowerState", "off-blocked"}});
    ASSERT_TRUE(sink->wait_count("adapter_state_changed", 4));
    EXPECT_EQ(backend->state_name(), "radio_disabled");
    bus->remove_adapter(hci0);
    ASSERT_TRUE(vora::bluez_mock::wait_until([&] { return backend->state_name() == "no_adapter"; }));
    hci0 = bus->add_adapter("hci0", {{"Powered", true}});
    ASSERT_TRUE(vora::bluez_mock::wait_until([&] { return backend->state_name() == "powered_on"; }));
    sync();
    // The repeat of 0 (powered_off, radio_disabled, no_adapter) is published once.
    std::vector<std::int32_t> published;
    for (const auto& e : sink->of_kind("adapter_state_changed")) published.push_back(e.number);
    EXPECT_EQ(published, (std::vector<std::int32_t>{2, 0, 2, 0, 2}));
}

TEST_F(AdapterTest, BluetoothdGoingAwayIsUnsupportedAndItsReturnIsFollowed) {
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "crash" : "quit");
        start();
        ready();
        if (crash) {
            bus->kill_mock();
        } else {
            bus->stop_mock();
        }
        ASSERT_TRUE(vora::bluez_mock::wait_until([&] { return backend->state_name() == "unsupported"; }));
        EXPECT_TRUE(has_diagnostic("Bluetooth unsupported: bluetoothd stopped (start it again: sudo systemctl start "
                                   "bluetooth)"))
            << ::testing::PrintToString(diagnostics());
        EXPECT_FALSE(has_diagnostic("Bluetooth off: no Bluetooth adapter (plug in a Bluetooth 4.0+ dongle)"))
            << "bluetoothd removes its adapters as it stops: no dongle is missing";
        bus->start_mock();
        hci0 = bus->add_adapter("hci0", {{"Powered", true}});
        ASSERT_TRUE(vora::bluez_mock::wait_until([&] { return backend->state_name() == "powered_on"; }));
    }
}

// Each says what is wrong on this system and what to do about it.
TEST_F(AdapterTest, WhatKeepsBluetoothdOutOfReachIsToldInTermsAUserCanActOn) {
    struct Row {
        const char* name;
        vora::bluez_mock::Options options;
        const char* address;  // for DBUS_SYSTEM_BUS_ADDRESS, "" to keep the fixture's
        const char* text;
    };
    const Row rows[] = {
        {"no system bus", {false, false}, "unix:path=/nonexistent/vora-test-bus",
         "Bluetooth unsupported: no system D-Bus to reach bluetoothd (No such file or directory; start dbus and "
         "bluetoothd: sudo systemctl start dbus bluetooth)"},
        {"bluetoothd not running", {false, false}, "",
         "Bluetooth unsupported: bluetoothd is not running (start it: sudo systemctl start bluetooth)"},
        {"the bus policy refuses us", {true, true}, "",
         "Bluetooth access denied: the system bus does not let this program talk to bluetoothd (add the user to "
         "the 'bluetooth' group and log in again, or allow org.bluez in /etc/dbus-1/system.d/bluetooth.conf)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.options);
        const std::string fixture_address = bus->address();
        if (*row.address) setenv("DBUS_SYSTEM_BUS_ADDRESS", row.address, 1);
        backend->request_permission();
        ASSERT_TRUE(sink->wait_count("adapter_state_changed", 1));
        sync();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", fixture_address.c_str(), 1);
        EXPECT_EQ(diagnostics(), (std::vector<std::string>{row.text}));
    }
}

TEST_F(AdapterTest, BluetoothdStartedAfterAFailedRequestIsFoundByTheNextOne) {
    start({false, false});
    backend->request_permission();
    ASSERT_TRUE(wait_state(0));
    EXPECT_EQ(backend->state_name(), "unsupported");
    bus->start_mock();
    bus->add_adapter("hci0", {{"Powered", true}});
    // bluetoothd's arrival on the bus is followed without a request.
    ASSERT_TRUE(wait_state(2));
}

} // namespace
} // namespace vora_test
