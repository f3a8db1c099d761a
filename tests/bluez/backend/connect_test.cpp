// Connections over Device1 and Adapter1: the known device, the address
// bluetoothd has never seen (ConnectDevice, or a discovery until it shows
// up), one attempt per device, and every way a link ends.
#include "fixture.h"

namespace vora_test {
namespace {

using ConnectTest = BluezTest;
using vora::bluez_mock::device_path;

const std::string kLowerId = "a1:b2:c3:d4:e5:f6";

TEST_F(ConnectTest, KnownDeviceConnectsOnceAndTheScriptsDisconnectIsLocal) {
    ready();
    const std::string device = add_peripheral();
    backend->connect(kLowerId);
    backend->connect(kId);  // one attempt per device
    ASSERT_TRUE(wait_line(up(kId)));
    backend->connect(kId);  // once up, a repeat is answered at once
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        std::size_t ups = 0;
        for (const auto& e : all) ups += e.kind == "connection_changed" && e.flag;
        return ups == 2;
    }));
    backend->disconnect(kLowerId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    ASSERT_TRUE(bus->wait_for_calls("Disconnect", 1, device));
    backend->disconnect(kId);  // nothing left to end: silent
    sync();
    EXPECT_EQ(lines(), (Lines{up(kId), up(kId), down(kId, "local")}));
    EXPECT_EQ(bus->calls("Connect", device).size(), 1u);
    EXPECT_EQ(bus->calls("Disconnect", device).size(), 1u);
}

// bluetoothd drops the link about 2 s after Disconnect and until then
// answers Connect at once on the old link, which then goes down.
TEST_F(ConnectTest, AConnectRightAfterADisconnectWaitsForTheOldLinkToGoDown) {
    ready();
    const std::string device = add_peripheral();
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->disconnect(kId);
    backend->connect(kId);
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        std::size_t ups = 0;
        for (const auto& e : all) ups += e.kind == "connection_changed" && e.flag;
        return ups == 2;
    }));
    ASSERT_TRUE(bus->wait_for_calls("Disconnect", 1, device));
    sync();
    EXPECT_EQ(lines(), (Lines{up(kId), down(kId, "local"), up(kId)}));
    Lines order;
    for (const auto& c : bus->call_log())
        if (c.path == device) order.push_back(c.member + " " + c.outcome);
    EXPECT_EQ(order, (Lines{"Connect ok", "Disconnect ok", "Connect ok"}));
    // A read before the new link's services are known is refused ("not
    // found"), as a script learns from discover's answer.
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    backend->read(kId, kLevel, 1);
    ASSERT_TRUE(wait_line(op(kId, 1))) << "the new link works";
}

TEST_F(ConnectTest, UnparsableIdIsAnsweredAsGivenWithoutTheBus) {
    for (const char* id : {"A1:B2:C3:D4:E5:F", "A1-B2:C3:D4:E5:F6", "A1:B2:C3:D4:E5:FG"}) backend->connect(id);
    sync();
    EXPECT_EQ(lines(), (Lines{down("A1:B2:C3:D4:E5:F", "unknown device"), down("A1-B2:C3:D4:E5:F6", "unknown device"),
                              down("A1:B2:C3:D4:E5:FG", "unknown device")}));
    EXPECT_TRUE(bus->call_log().empty());
}

TEST_F(ConnectTest, ConnectBeforeTheAdapterIsKnownWaitsThenProceedsOrIsRefused) {
    for (const bool powered : {true, false}) {
        SCOPED_TRACE(powered ? "powered" : "off");
        start();
        hci0 = bus->add_adapter("hci0", {{"Powered", powered}});
        add_peripheral();
        backend->connect(kId);
        ASSERT_TRUE(wait_line(powered ? up(kId) : down(kId, "adapter off")));
    }
}

// Answered as it would be had the adapter been known first, and only once:
// the tree that comes later neither resumes nor refuses it.
TEST_F(ConnectTest, DisconnectWhileTheAdapterIsLookedUpAnswersTheConnectLocal) {
    hci0 = bus->add_adapter("hci0", {{"Powered", true}});
    const std::string device = add_peripheral();
    bus->hold_next("GetManagedObjects");
    backend->connect(kId);
    ASSERT_TRUE(bus->wait_for_calls("GetManagedObjects"));
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    ASSERT_TRUE(bus->release("GetManagedObjects"));
    ASSERT_TRUE(wait_state(2));
    sync();
    EXPECT_EQ(lines(), (Lines{down(kId, "local")}));
    EXPECT_TRUE(bus->calls("Connect", device).empty());
}

TEST_F(ConnectTest, UnseenAddressUsesConnectDeviceWhereTheAdapterOffersIt) {
    ready();
    bus->set_behaviour(hci0, {{"ConnectDevice", true}});
    // In range, but never reported to bluetoothd.
    bus->advertise(hci0, kId, -50);
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    const auto calls = bus->calls("ConnectDevice", hci0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, R"({"Address": <"A1:B2:C3:D4:E5:F6">, "AddressType": <"public">})");
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    ASSERT_TRUE(bus->wait_for_calls("Disconnect", 1, device_path(hci0, kId)));
}

// bluetoothd fails ConnectDevice with the bare name org.bluez.Failed and no
// message, whatever went wrong.
TEST_F(ConnectTest, AFailedConnectDeviceReadsLikeEveryFailedConnect) {
    ready();
    bus->set_behaviour(hci0, {{"ConnectDevice", true}});
    backend->connect(kId);  // nothing in range
    ASSERT_TRUE(wait_line(down(kId, "connection failed (unreachable)")));
    const auto calls = bus->calls("ConnectDevice", hci0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "org.bluez.Failed");
}

TEST_F(ConnectTest, AConnectByAddressSendsTheAddressTypeHeard) {
    scan();
    bus->set_behaviour(hci0, {{"ConnectDevice", true}});
    bus->advertise(hci0, kId, -50, {{"AddressType", "random"}, {"Name", "HRM"}});
    ASSERT_TRUE(sink->wait_count("device_found", 1));
    backend->stop_scan();
    bus->vanish(device_path(hci0, kId));  // bluetoothd forgets it; it is still in range
    bus->advertise(hci0, kId, -50);
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    EXPECT_EQ(bus->calls("ConnectDevice", hci0)[0].args,
              R"({"Address": <"A1:B2:C3:D4:E5:F6">, "AddressType": <"random">})");
}

// A connect the adapter's state refuses says that state's own reason.
TEST_F(ConnectTest, ARefusedConnectSaysTheStatesReason) {
    struct Row {
        const char* name;
        vora::bluez_mock::Options options;
        const char* adapter_power;  // "" for no adapter
        const char* reason;
    };
    const Row rows[] = {
        {"no bluetoothd", {false, false}, "", "unsupported"},
        {"the bus denies us", {true, true}, "", "unauthorized"},
        {"no adapter", {}, "", "unsupported"},
        {"powered off", {}, "off", "adapter off"},
        {"rfkill", {}, "off-blocked", "adapter off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.options);
        if (*row.adapter_power) bus->add_adapter("hci0", {{"PowerState", row.adapter_power}});
        backend->connect(kId);  // before the state is known: waits for it
        ASSERT_TRUE(wait_line(down(kId, row.reason)));
        backend->connect(kId);  // known by now
        ASSERT_TRUE(sink->wait_count("connection_changed", 2));
        EXPECT_EQ(sink->of_kind("connection_changed")[1].str(), down(kId, row.reason));
    }
}

TEST_F(ConnectTest, ADiscoverWaitingForServicesIsAnsweredWhenTheDeviceDrops) {
    ready();
    const std::string device = add_peripheral();
    bus->set_behaviour(device, {{"ResolveDelayMs", 5000}});
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover(kId);
    sync();  // the discover waits for services now
    bus->disconnect(device);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    sync();
    EXPECT_EQ(lines(), (Lines{up(kId), "services_discovered(" + kId + ", 0 services)", down(kId, "remote")}));
    EXPECT_TRUE(has_diagnostic("discover " + kId + ": disconnected"));
}

TEST_F(ConnectTest, UnseenAddressWithoutConnectDeviceDiscoversUntilItAppears) {
    ready();
    backend->connect(kId);
    ASSERT_TRUE(bus->wait_for_calls("ConnectDevice"));
    EXPECT_EQ(bus->calls("ConnectDevice")[0].outcome, "org.freedesktop.DBus.Error.UnknownMethod");
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    sync();
    EXPECT_TRUE(lines().empty());  // still waiting, and no scan reports
    EXPECT_NE(bus->advertise(hci0, kId, -50), "/");
    ASSERT_TRUE(wait_line(up(kId)));
    EXPECT_EQ(bus->calls("Connect", device_path(hci0, kId)).size(), 1u);
    // Nobody needs advertisements any more.
    ASSERT_TRUE(bus->wait_for_calls("StopDiscovery"));
    // Learned once: the next unseen address goes straight to the discovery.
    backend->connect("F1:F2:F3:F4:F5:F6");
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery", 2));
    EXPECT_EQ(bus->calls("ConnectDevice").size(), 1u);
    backend->disconnect("F1:F2:F3:F4:F5:F6");
    ASSERT_TRUE(wait_line(down("F1:F2:F3:F4:F5:F6", "local")));
    ASSERT_TRUE(bus->wait_for_calls("StopDiscovery", 2));
}

TEST_F(ConnectTest, DeviceThatAppearsWhileConnectDeviceIsUnderWayIsConnectedOnItsObject) {
    struct Row {
        bool offered;
        const char* version;
    };
    // Up to 5.68 ConnectDevice answers AlreadyExists for a device bluetoothd
    // knows; from 5.69 it connects it.
    for (const Row row : {Row{false, "5.66"}, Row{true, "5.66"}, Row{true, "5.70"}}) {
        const bool offered = row.offered;
        SCOPED_TRACE(std::string(offered ? "ConnectDevice offered, " : "not offered, ") + row.version);
        vora::bluez_mock::Options options;
        options.bluez_version = row.version;
        start(options);
        ready();
        if (offered) bus->set_behaviour(hci0, {{"ConnectDevice", true}});
        bus->hold_next("ConnectDevice", hci0);
        backend->connect(kId);
        ASSERT_TRUE(bus->wait_for_calls("ConnectDevice", 1, hci0));
        const std::string device = add_peripheral();
        if (offered) {
            bus->release("ConnectDevice", hci0);
        } else {
            bus->release("ConnectDevice", hci0, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
        }
        ASSERT_TRUE(wait_line(up(kId)));
        const bool connected_by_connect_device = offered && std::string(row.version) == "5.70";
        EXPECT_EQ(bus->calls("Connect", device).size(), connected_by_connect_device ? 0u : 1u);
    }
}

struct FailureRow {
    const char* error;
    const char* message;
    const char* reason;
};

TEST_F(ConnectTest, EveryFailedConnectDropsTheRecordWithItsText) {
    const FailureRow rows[] = {
        {"org.bluez.Error.Failed", "le-connection-abort-by-local", "connection failed (unreachable)"},
        {"org.bluez.Error.Failed", "Software caused connection abort", "connection failed (unreachable)"},
        {"org.bluez.Error.NotReady", "Resource Not Ready", "connection failed (unreachable)"},
        {"org.bluez.Error.AuthenticationFailed", "", "connection failed (access denied)"},
        {"org.freedesktop.DBus.Error.NoReply", "timeout", "connection failed (unreachable)"},
    };
    ready();
    const std::string device = add_peripheral();
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.reason);
        sink->clear();
        bus->fail_next("Connect", device, row.error, row.message);
        backend->connect(kId);
        ASSERT_TRUE(wait_line(down(kId, row.reason)));
    }
    // The record is gone each time: a new attempt is a new Connect.
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    EXPECT_EQ(bus->calls("Connect", device).size(), std::size(rows) + 1);
}

TEST_F(ConnectTest, UnreachableDeviceTimesOutInBluetoothd) {
    ready();
    const std::string device = add_peripheral();
    bus->set_behaviour(device, {{"Reachable", false}, {"ConnectTimeoutMs", 200}});
    backend->connect(kId);
    ASSERT_TRUE(wait_line(down(kId, "connection failed (unreachable)")));
}

TEST_F(ConnectTest, DisconnectDuringConnectCancelsItAndItsAnswerChangesNothing) {
    ready();
    const std::string device = add_peripheral();
    bus->hold_next("Connect", device);
    backend->connect(kId);
    ASSERT_TRUE(bus->wait_for_calls("Connect", 1, device));
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    ASSERT_TRUE(bus->wait_for_calls("Disconnect", 1, device));
    backend->connect(kId);  // a newer record for the same id
    ASSERT_TRUE(wait_line(up(kId)));
    sync();
    EXPECT_EQ(lines(), (Lines{down(kId, "local"), up(kId)}));
}

struct RemoteRow {
    const char* version;
    const char* reason_name;
    const char* reason;
};

// Device1.Disconnected(name, message) exists from 5.83 only: before, a drop
// has no reason.
TEST_F(ConnectTest, LinkTheDeviceEndsIsRemoteWithBluetoothdsReasonWhereItGivesOne) {
    const RemoteRow rows[] = {
        {"5.50", "org.bluez.Reason.Timeout", "remote"},
        {"5.82", "org.bluez.Reason.Timeout", "remote"},
        {"5.83", "org.bluez.Reason.Remote", "remote"},
        {"5.83", "org.bluez.Reason.Timeout", "remote (timeout)"},
        {"5.83", "org.bluez.Reason.Authentication", "remote (authentication)"},
    };
    for (const RemoteRow& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + row.reason);
        vora::bluez_mock::Options options;
        options.bluez_version = row.version;
        start(options);
        const std::string device = connected_peripheral();
        backend->write(kId, kControl, {0x01}, true, 7);
        ASSERT_TRUE(sink->wait_count("op_completed", 1));
        sink->clear();
        bus->hold_next("WriteValue", control);
        backend->write(kId, kControl, {0x02}, true, 8);
        ASSERT_TRUE(bus->wait_for_calls("WriteValue", 2, control));
        bus->disconnect(device, row.reason_name, "gone");
        ASSERT_TRUE(wait_line(down(kId, row.reason)));
        // The waiting write is failed first, once; its late answer is dropped.
        bus->release("WriteValue", control);
        sync();
        EXPECT_EQ(lines(), (Lines{op(kId, 8, "disconnected"), down(kId, row.reason)}));
    }
}

TEST_F(ConnectTest, VanishingDeviceAdapterOffAndBluetoothdGoneEndTheLink) {
    enum class Way { vanish, power, rfkill, unplug, quit, crash };
    struct Row {
        Way way;
        const char* reason;
    };
    // bluetoothd ends the links of an adapter going off before it reports
    // the power, whether a client powered it off, rfkill blocked it or
    // bluetoothd is stopping (which then removes every object before it
    // leaves): the loss waits for the adapter's word. An adapter unplugged
    // takes its devices with it; bluetoothd crashing takes everything.
    const Row rows[] = {
        {Way::vanish, "remote"}, {Way::power, "adapter off"}, {Way::rfkill, "adapter off"},
        {Way::unplug, "remote"}, {Way::quit, "adapter off"},  {Way::crash, "unsupported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.way));
        start();
        const std::string device = connected_peripheral();
        switch (row.way) {
        case Way::vanish: bus->vanish(device); break;
        case Way::power: bus->set_adapter(hci0, {{"Powered", false}}); break;
        case Way::rfkill: bus->set_adapter(hci0, {{"PowerState", "off-blocked"}}); break;
        case Way::unplug: bus->remove_adapter(hci0); break;
        case Way::quit: bus->stop_mock(); break;
        case Way::crash: bus->kill_mock(); break;
        }
        ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
            for (const auto& e : all)
                if (e.kind == "connection_changed" && !e.flag) return true;
            return false;
        }));
        sync();
        std::vector<Event> downs;
        for (const auto& e : sink->of_kind("connection_changed"))
            if (e.id == kId) downs.push_back(e);
        ASSERT_EQ(downs.size(), 2u);  // up, then one down
        EXPECT_EQ(downs[1].text, row.reason);
        // Whatever the script asks next is answered, not left waiting.
        backend->read(kId, kLevel, 1);
        ASSERT_TRUE(wait_line(op(kId, 1, "not connected")));
    }
}

TEST_F(ConnectTest, TeardownEndsTheLinksAndTheDiscoveryItStarted) {
    const std::string device = connected_peripheral();
    backend->start_scan({});
    ASSERT_TRUE(bus->wait_for_calls("StartDiscovery"));
    backend.reset();
    ASSERT_TRUE(vora::wait_for_closing(10s));
    ASSERT_TRUE(bus->wait_for_calls("Disconnect", 1, device));
    ASSERT_TRUE(bus->wait_for_calls("StopDiscovery"));
}

} // namespace
} // namespace vora_test
