// The scripted bluetoothd and its fixture, checked through a plain sd-bus
// client before any backend relies on them.
#include "client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace vora::bluez_mock::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* adapter_iface = "org.bluez.Adapter1";
constexpr const char* device_iface = "org.bluez.Device1";
constexpr const char* char_iface = "org.bluez.GattCharacteristic1";
constexpr const char* manager_iface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* address = "AA:BB:CC:DD:EE:FF";
constexpr const char* heart_rate = "0000180d-0000-1000-8000-00805f9b34fb";
constexpr const char* measurement = "00002a37-0000-1000-8000-00805f9b34fb";

Outcome managed_objects(Client& client, std::string* text = nullptr) {
    return client.call("/", manager_iface, "GetManagedObjects", {}, [&](sd_bus_message* m) {
        if (text != nullptr) {
            *text = render(m);
        }
    });
}

TEST(MockBusPresence, TheBusAnswersForAnAbsentOrForbiddenBluetoothd) {
    struct Case {
        const char* name;
        Options options;
        const char* error;
    };
    const Case cases[] = {
        {"no bluetoothd", Options{false, false}, "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"policy denies", Options{true, true}, "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockBus bus(c.options);
        EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
        Client client(bus.address());
        EXPECT_EQ(managed_objects(client).error, c.error);
        if (c.options.start_mock) {
            // The control name stays reachable, and the denied call never
            // reached the mock.
            EXPECT_EQ(bus.add_adapter("hci0"), "/org/bluez/hci0");
            EXPECT_THAT(bus.call_log(), IsEmpty());
        }
    }
}

TEST(MockBusPresence, BluetoothdGoingAwayFailsPendingCallsAndComesBackEmpty) {
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "quit");
        MockBus bus;
        Client client(bus.address());
        bus.add_adapter("hci0");
        bus.hold_next("GetManagedObjects");
        auto pending = client.start("/", manager_iface, "GetManagedObjects");
        ASSERT_TRUE(bus.wait_for_calls("GetManagedObjects"));
        EXPECT_EQ(bus.calls("GetManagedObjects").at(0).outcome, "held");

        crash ? bus.kill_mock() : bus.stop_mock();
        ASSERT_TRUE(client.pump_until([&] { return pending->answered; }));
        EXPECT_EQ(pending->error, "org.freedesktop.DBus.Error.NoReply");
        EXPECT_EQ(managed_objects(client).error, "org.freedesktop.DBus.Error.ServiceUnknown");

        bus.start_mock();
        std::string objects;
        ASSERT_EQ(managed_objects(client, &objects).error, "");
        EXPECT_THAT(objects, HasSubstr("/org/bluez"));
        EXPECT_THAT(objects, ::testing::Not(HasSubstr("hci0")));
    }
}

TEST(MockBusFixture, DestructionReapsBothProcessesAndRestoresTheAddress) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    pid_t daemon = -1;
    pid_t mock = -1;
    {
        MockBus bus;
        daemon = bus.daemon_pid();
        mock = bus.mock_pid();
        ASSERT_GT(daemon, 0);
        ASSERT_GT(mock, 0);
        EXPECT_EQ(::kill(mock, 0), 0);
    }
    // Reaped children no longer exist, not even as zombies.
    EXPECT_EQ(::kill(daemon, 0), -1);
    EXPECT_EQ(::kill(mock, 0), -1);
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(MockBusControl, RefusesWhatBluezWouldNeverShow) {
    MockBus bus;
    const auto hci0 = bus.add_adapter("hci0");
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"unknown property", [&] { bus.set_adapter(hci0, {{"Colour", "red"}}); }},
        {"RSSI out of int16", [&] { bus.add_device(hci0, address, {{"RSSI", 40000}}); }},
        {"string for a boolean", [&] { bus.set_adapter(hci0, {{"Powered", "yes"}}); }},
        {"not an address", [&] { bus.add_device(hci0, "AA:BB", {}); }},
        {"device property in an advertisement", [&] { bus.advertise(hci0, address, -50, {{"Connected", true}}); }},
        {"a known device with a link", [&] { bus.add_device(hci0, address, {{"Connected", true}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const ControlError& e) {
            EXPECT_EQ(e.name(), "org.vora.BluezMock.Error");
        }
    }
}

class MockBusWorld : public ::testing::Test {
protected:
    MockBus bus;
    Client client{bus.address()};
    std::string hci0 = bus.add_adapter("hci0");
    std::string device = device_path(hci0, address);

    void discover() {
        ASSERT_EQ(client.call(hci0, adapter_iface, "SetDiscoveryFilter", discovery_filter(true)).error, "");
        ASSERT_EQ(client.call(hci0, adapter_iface, "StartDiscovery").error, "");
    }

    // A heart-rate peripheral: measurement (notify), body location (read),
    // control point (write).
    struct Gatt {
        std::string service, measurement, location, control;
    };
    Gatt heart_rate_peripheral() {
        Gatt g;
        g.service = bus.add_service(device, "180d");
        g.measurement = bus.add_characteristic(g.service, "2a37", {"notify"});
        g.location = bus.add_characteristic(g.service, "2a38", {"read"}, {0x01});
        g.control = bus.add_characteristic(g.service, "2a39", {"write"});
        return g;
    }

    Outcome connect() { return client.call(device, device_iface, "Connect"); }
};

TEST_F(MockBusWorld, AdvertisementsAreSeenOnlyWhileDiscoveringAndOnlyWhenTheyChangeSomething) {
    EXPECT_EQ(bus.advertise(hci0, address, -50, {{"Name", "HR"}}), "/");

    // BlueZ refuses a filter whose RSSI is not an int16.
    EXPECT_EQ(client.call(hci0, adapter_iface, "SetDiscoveryFilter", discovery_filter(false)).error,
              "org.bluez.Error.InvalidArguments");
    discover();
    EXPECT_EQ(client.call(hci0, adapter_iface, "StartDiscovery").error, "org.bluez.Error.InProgress");
    EXPECT_EQ(bus.advertise(hci0, address, -95), "/") << "below the filter's RSSI";

    const ManufacturerData apple{{0x004c, {0x02, 0x15}}};
    EXPECT_EQ(bus.advertise(hci0, address, -50, {{"Name", "HR"}, {"ManufacturerData", apple}, {"UUIDs",
              std::vector<std::string>{"180d"}}}), device);
    bus.advertise(hci0, address, -50, {{"ManufacturerData", apple}});
    bus.advertise(hci0, address, -61);
    client.settle();

    EXPECT_THAT(client.texts("PropertiesChanged", hci0),
                ElementsAre("\"org.bluez.Adapter1\" {\"Discovering\": <true>} []"));
    std::vector<std::string> added;
    for (const auto& text : client.texts("InterfacesAdded")) {
        if (text.rfind(device + " {", 0) == 0) {
            added.push_back(text);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_THAT(added[0], HasSubstr("\"RSSI\": <-50>"));
    EXPECT_THAT(added[0], HasSubstr("\"ManufacturerData\": <{76: <[0x02, 0x15]>}>"));
    EXPECT_THAT(added[0], HasSubstr(std::string("\"UUIDs\": <[\"") + heart_rate + "\"]>"));
    EXPECT_THAT(added[0], HasSubstr("\"Alias\": <\"HR\">"));
    // Same RSSI: nothing but the manufacturer data (DuplicateData); then the
    // new RSSI alone.
    EXPECT_THAT(client.texts("PropertiesChanged", device),
                ElementsAre("\"org.bluez.Device1\" {\"ManufacturerData\": <{76: <[0x02, 0x15]>}>} []",
                            "\"org.bluez.Device1\" {\"RSSI\": <-61>} []"));
    EXPECT_EQ(client.get_string(device, device_iface, "RSSI"), "<-61>");

    const auto filters = bus.calls("SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[1].signature, "a{sv}");
    EXPECT_EQ(filters[1].args, "{\"Transport\": <\"le\">, \"DuplicateData\": <true>, \"RSSI\": <-90>}");
    EXPECT_EQ(filters[1].outcome, "ok");

    client.signals.clear();
    EXPECT_EQ(client.call(hci0, adapter_iface, "StopDiscovery").error, "");
    client.settle();
    // What discovery saw is no longer current.
    EXPECT_THAT(client.texts("PropertiesChanged", device), ElementsAre("\"org.bluez.Device1\" {} [\"RSSI\"]"));
    EXPECT_EQ(client.call(device, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        sd_bus_message_append(m, "ss", "org.bluez.Device1", "RSSI");
    }).error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(client.call(hci0, adapter_iface, "StopDiscovery").error, "org.bluez.Error.Failed");
    EXPECT_EQ(bus.advertise(hci0, address, -40), "/");
}

TEST_F(MockBusWorld, WithoutAFilterBluetoothdHoldsBackSmallRssiChangesAndRepeatedData) {
    ASSERT_EQ(client.call(hci0, adapter_iface, "StartDiscovery").error, "");
    const ManufacturerData data{{0x0059, {0x01}}};
    bus.advertise(hci0, address, -50, {{"ManufacturerData", data}});
    bus.advertise(hci0, address, -57, {{"ManufacturerData", data}});
    bus.advertise(hci0, address, -58, {{"ManufacturerData", data}});
    client.settle();
    EXPECT_THAT(client.texts("PropertiesChanged", device),
                ElementsAre("\"org.bluez.Device1\" {\"RSSI\": <-58>} []"));
}

TEST_F(MockBusWorld, AClientLeavingTheBusEndsItsDiscoveryAndNotifySessions) {
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address);
    {
        Client leaving(bus.address());
        ASSERT_EQ(leaving.call(hci0, adapter_iface, "StartDiscovery").error, "");
        ASSERT_EQ(leaving.call(device, device_iface, "Connect").error, "");
        ASSERT_EQ(leaving.call(gatt.measurement, char_iface, "StartNotify").error, "");
        EXPECT_TRUE(client.get_bool(hci0, adapter_iface, "Discovering"));
        EXPECT_TRUE(client.get_bool(gatt.measurement, char_iface, "Notifying"));
    }
    EXPECT_TRUE(wait_until([&] {
        return !client.get_bool(hci0, adapter_iface, "Discovering") &&
               !client.get_bool(gatt.measurement, char_iface, "Notifying");
    }));
    EXPECT_FALSE(bus.notify(gatt.measurement, {0x00, 0x48}));
}

TEST_F(MockBusWorld, ConnectExportsTheDatabaseAndResolvesBeforeItAnswers) {
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address, {{"Name", "HR"}});
    client.settle();
    client.signals.clear();
    std::string objects;
    managed_objects(client, &objects);
    EXPECT_THAT(objects, ::testing::Not(HasSubstr("service"))) << "no GATT objects before the first connection";

    ASSERT_EQ(connect().error, "");
    client.settle();
    std::vector<std::string> order;
    for (const auto& s : client.signals) {
        // The object a signal is about: its path, or for the object
        // manager's signals their first argument; shown below the device.
        const std::string about = s.member == "InterfacesAdded" ? s.text.substr(0, s.text.find(' ')) : s.path;
        order.push_back(s.member + " ~" + about.substr(device.size()) +
                        (s.member == "PropertiesChanged" ? " " + s.text : ""));
    }
    // As bluetoothd may: ServicesResolved before the objects' announcements,
    // which come from idle callbacks of their own.
    EXPECT_THAT(order, ElementsAre("PropertiesChanged ~ \"org.bluez.Device1\" {\"Connected\": <true>} []",
                                   std::string("PropertiesChanged ~ \"org.bluez.Device1\" {\"UUIDs\": <[\"") +
                                       heart_rate + "\"]>, \"ServicesResolved\": <true>} []",
                                   "InterfacesAdded ~/service000a", "InterfacesAdded ~/service000a/char000b",
                                   "InterfacesAdded ~/service000a/char000b/desc000d",
                                   "InterfacesAdded ~/service000a/char000e", "InterfacesAdded ~/service000a/char0010"));
    EXPECT_EQ(gatt.service, device + "/service000a");
    EXPECT_EQ(gatt.measurement, gatt.service + "/char000b");
    EXPECT_EQ(client.get_string(gatt.measurement, char_iface, "UUID"), std::string("<\"") + measurement + "\">");
    EXPECT_EQ(connect().error, "") << "connected already";
}

TEST_F(MockBusWorld, GattOperationsFailAsBluetoothdDoes) {
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address);
    ASSERT_EQ(connect().error, "");
    Bytes value;

    struct Case {
        const char* name;
        std::string path;
        const char* member;
        Build build;
        const char* error;
    };
    const Case cases[] = {
        {"read without read", gatt.measurement, "ReadValue", options({}), "org.bluez.Error.NotPermitted"},
        {"notify without notify", gatt.location, "StartNotify", {}, "org.bluez.Error.NotSupported"},
        {"request without write", gatt.measurement, "WriteValue", bytes_and_type({1}, "request"),
         "org.bluez.Error.NotSupported"},
        {"command without write-without-response", gatt.control, "WriteValue", bytes_and_type({1}, "command"),
         "org.bluez.Error.NotSupported"},
        {"stop without start", gatt.measurement, "StopNotify", {}, "org.bluez.Error.Failed"},
        {"read with a wrong signature", gatt.location, "ReadValue", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"CCCD written directly", gatt.measurement + "/desc000d", "WriteValue", bytes_and_type({1, 0}, "request"),
         "org.bluez.Error.NotPermitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string iface = std::string(c.path).find("/desc") != std::string::npos
                                      ? "org.bluez.GattDescriptor1" : char_iface;
        EXPECT_EQ(client.call(c.path, iface, c.member, c.build).error, c.error);
    }

    ASSERT_EQ(client.call(gatt.location, char_iface, "ReadValue", options({}), read_bytes(value)).error, "");
    EXPECT_EQ(value, Bytes{0x01});
    ASSERT_EQ(client.call(gatt.control, char_iface, "WriteValue", bytes_and_type({0x01}, "request")).error, "");
    EXPECT_EQ(bus.calls("WriteValue", gatt.control).back().args, "[0x01], {\"type\": <\"request\">}");

    ASSERT_EQ(client.call(gatt.measurement, char_iface, "StartNotify").error, "");
    EXPECT_EQ(client.call(gatt.measurement, char_iface, "StartNotify").error, "") << "again: success";
    EXPECT_TRUE(bus.notify(gatt.measurement, {0x00, 0x48}));
    EXPECT_TRUE(bus.notify(gatt.measurement, {0x00, 0x48}));
    client.settle();
    const std::string notified = "\"org.bluez.GattCharacteristic1\" {\"Value\": <[0x00, 0x48]>} []";
    EXPECT_THAT(client.texts("PropertiesChanged", gatt.measurement),
                ElementsAre("\"org.bluez.GattCharacteristic1\" {\"Notifying\": <true>} []", notified, notified));
    // A read's value arrives as the same signal a notification would.
    EXPECT_THAT(client.texts("PropertiesChanged", gatt.location),
                ElementsAre("\"org.bluez.GattCharacteristic1\" {\"Value\": <[0x01]>} []"));

    client.signals.clear();
    bus.disconnect(device, "org.bluez.Reason.Timeout", "Connection timed out");
    client.settle();
    EXPECT_THAT(client.texts("Disconnected", device), IsEmpty()) << "Device1.Disconnected comes with 5.83";
    EXPECT_THAT(client.texts("PropertiesChanged", device),
                ElementsAre("\"org.bluez.Device1\" {\"ServicesResolved\": <false>, \"Connected\": <false>} []"));
    // The session is kept for the next connection, Notifying with it.
    EXPECT_TRUE(client.get_bool(gatt.measurement, char_iface, "Notifying"));
    EXPECT_FALSE(bus.notify(gatt.measurement, {0x00, 0x50}));

    // The attribute cache keeps the objects; the operations fail.
    const auto read = client.call(gatt.location, char_iface, "ReadValue", options({}));
    EXPECT_EQ(read.error, "org.bluez.Error.Failed");
    EXPECT_EQ(read.message, "Not connected");
    EXPECT_EQ(client.call(gatt.location, char_iface, "StartNotify").error, "org.bluez.Error.NotSupported");
    EXPECT_EQ(client.call(device, device_iface, "Disconnect").error, "") << "nothing to end: success";
    // Enabled again with the link; released by StopNotify, link or not.
    ASSERT_EQ(connect().error, "");
    EXPECT_TRUE(bus.notify(gatt.measurement, {0x00, 0x51}));
    bus.disconnect(device);
    EXPECT_EQ(client.call(gatt.measurement, char_iface, "StopNotify").error, "");
    EXPECT_FALSE(client.get_bool(gatt.measurement, char_iface, "Notifying"));
    ASSERT_EQ(connect().error, "");
    EXPECT_FALSE(bus.notify(gatt.measurement, {0x00, 0x52}));
}

TEST_F(MockBusWorld, WithoutTheAttributeCacheADisconnectTakesTheObjects) {
    bus.set_behaviour(hci0, {{"GattCache", false}});
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address);
    ASSERT_EQ(connect().error, "");
    bus.disconnect(device);
    EXPECT_EQ(client.call(gatt.location, char_iface, "ReadValue", options({})).error,
              "org.freedesktop.DBus.Error.UnknownObject");
    ASSERT_EQ(connect().error, "");
    Bytes value;
    ASSERT_EQ(client.call(gatt.location, char_iface, "ReadValue", options({}), read_bytes(value)).error, "");
    EXPECT_EQ(value, Bytes{0x01});
}

TEST_F(MockBusWorld, ThePeersAttErrorsAndOneRequestAtATime) {
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address);
    ASSERT_EQ(connect().error, "");
    const struct {
        int code;
        const char* error;
        const char* message;
    } rows[] = {
        {0x05, "org.bluez.Error.NotPermitted", "Not paired"},
        {0x07, "org.bluez.Error.InvalidArguments", "Invalid offset"},
        {0x08, "org.bluez.Error.NotAuthorized", "Operation Not Authorized"},
        {0x0f, "org.bluez.Error.NotPermitted", "Not paired"},
        {0x0e, "org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        bus.set_behaviour(gatt.location, {{"ReadError", row.code}});
        const auto read = client.call(gatt.location, char_iface, "ReadValue", options({}));
        EXPECT_EQ(read.error, row.error);
        EXPECT_EQ(read.message, row.message);
    }
    bus.set_behaviour(gatt.location, {{"ReadError", 0}});

    // A read of the offset of one still with the peer joins it; the value
    // is announced before the answers go.
    client.settle();
    client.signals.clear();
    bus.hold_next("ReadValue", gatt.location);
    auto first = client.start(gatt.location, char_iface, "ReadValue", options({}));
    ASSERT_TRUE(bus.wait_for_calls("ReadValue", std::size(rows) + 1));
    auto joined = client.start(gatt.location, char_iface, "ReadValue", options({}));
    ASSERT_TRUE(bus.wait_for_calls("ReadValue", std::size(rows) + 2));
    EXPECT_EQ(bus.calls("ReadValue").back().outcome, "held");
    EXPECT_TRUE(bus.release("ReadValue", gatt.location));
    ASSERT_TRUE(client.pump_until([&] { return first->answered && joined->answered; }));
    EXPECT_EQ(first->error, "");
    EXPECT_EQ(joined->error, "");
    EXPECT_THAT(client.texts("PropertiesChanged", gatt.location),
                ElementsAre("\"org.bluez.GattCharacteristic1\" {\"Value\": <[0x01]>} []"));
    EXPECT_EQ(first->signals_before, 1u) << "announced before the answer";

    // A write request with the peer: every other write is refused, a
    // command too.
    bus.hold_next("WriteValue", gatt.control);
    auto request = client.start(gatt.control, char_iface, "WriteValue", bytes_and_type({0x01}, "request"));
    ASSERT_TRUE(bus.wait_for_calls("WriteValue", 1, gatt.control));
    EXPECT_EQ(client.call(gatt.control, char_iface, "WriteValue", bytes_and_type({0x02}, "request")).error,
              "org.bluez.Error.InProgress");
    EXPECT_EQ(client.call(gatt.control, char_iface, "WriteValue", bytes_and_type({0x03}, "command")).error,
              "org.bluez.Error.InProgress");
    EXPECT_TRUE(bus.release("WriteValue", gatt.control));
    ASSERT_TRUE(client.pump_until([&] { return request->answered; }));
    EXPECT_EQ(request->error, "");
}

TEST_F(MockBusWorld, FaultsHoldsAndVanishing) {
    const auto gatt = heart_rate_peripheral();
    bus.add_device(hci0, address);

    bus.fail_next("Connect", device, "org.bluez.Error.Failed", "Software caused connection abort");
    const auto failed = connect();
    EXPECT_EQ(failed.error, "org.bluez.Error.Failed");
    EXPECT_EQ(failed.message, "Software caused connection abort");

    // A held Connect is in progress: a second one is refused, a Disconnect
    // cancels it.
    bus.hold_next("Connect", device);
    auto held = client.start(device, device_iface, "Connect");
    ASSERT_TRUE(bus.wait_for_calls("Connect", 2));
    EXPECT_EQ(connect().error, "org.bluez.Error.InProgress");
    EXPECT_EQ(client.call(device, device_iface, "Disconnect").error, "");
    ASSERT_TRUE(client.pump_until([&] { return held->answered; }));
    EXPECT_EQ(held->error, "org.bluez.Error.Failed");
    EXPECT_EQ(held->message, "br-connection-canceled");

    // Released, it runs against the world as it is then.
    bus.hold_next("Connect");
    held = client.start(device, device_iface, "Connect");
    ASSERT_TRUE(bus.wait_for_calls("Connect", 4));
    EXPECT_FALSE(client.get_bool(device, device_iface, "Connected"));
    EXPECT_TRUE(bus.release("Connect"));
    ASSERT_TRUE(client.pump_until([&] { return held->answered; }));
    EXPECT_EQ(held->error, "");
    EXPECT_TRUE(client.get_bool(device, device_iface, "ServicesResolved"));
    EXPECT_FALSE(bus.release("Connect")) << "nothing held";

    // Vanishing in the middle of a read: the device and its objects leave.
    bus.hold_next("ReadValue", gatt.location);
    auto read = client.start(gatt.location, char_iface, "ReadValue", options({}));
    ASSERT_TRUE(bus.wait_for_calls("ReadValue", 1));
    client.signals.clear();
    bus.vanish(device);
    client.settle();
    EXPECT_THAT(client.texts("PropertiesChanged", device), ElementsAre(HasSubstr("\"Connected\": <false>")));
    const auto removed = client.texts("InterfacesRemoved");
    ASSERT_EQ(removed.size(), 6u);
    EXPECT_THAT(removed.back(), HasSubstr(device + " ["));
    EXPECT_THAT(removed.back(), HasSubstr("\"org.bluez.Device1\""));
    EXPECT_TRUE(bus.release("ReadValue", gatt.location));
    ASSERT_TRUE(client.pump_until([&] { return read->answered; }));
    EXPECT_EQ(read->error, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(connect().error, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(bus.calls("ReadValue").at(0).outcome, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(MockBusWorld, AnUnreachableDeviceTimesOutAndConnectDeviceIsOptional) {
    bus.add_device(hci0, address);
    bus.set_behaviour(device, {{"Reachable", false}, {"ConnectTimeoutMs", 50}});
    const auto timed_out = connect();
    EXPECT_EQ(timed_out.error, "org.bluez.Error.Failed");
    EXPECT_EQ(timed_out.message, "le-connection-abort-by-local");
    EXPECT_FALSE(client.get_bool(device, device_iface, "Connected"));

    const auto other = device_path(hci0, "11:22:33:44:55:66");
    const auto connect_device = [&] {
        return client.call(hci0, adapter_iface, "ConnectDevice", options({{"Address", "11:22:33:44:55:66"},
                                                                          {"AddressType", "random"}}));
    };
    EXPECT_EQ(connect_device().error, "org.freedesktop.DBus.Error.UnknownMethod");
    bus.set_behaviour(hci0, {{"ConnectDevice", true}});
    // In range but never reported (not discovering): ConnectDevice finds it.
    EXPECT_EQ(bus.advertise(hci0, "11:22:33:44:55:66", -60), "/");
    EXPECT_EQ(connect_device().error, "");
    EXPECT_TRUE(client.get_bool(other, device_iface, "Connected"));
    EXPECT_EQ(client.get_string(other, device_iface, "AddressType"), "<\"random\">");
    EXPECT_EQ(connect_device().error, "org.bluez.Error.AlreadyExists");

    // Without an address type bluetoothd pages over BR/EDR: an LE
    // peripheral never answers.
    EXPECT_EQ(bus.advertise(hci0, "22:33:44:55:66:77", -60), "/");
    bus.set_behaviour(device_path(hci0, "22:33:44:55:66:77"), {{"ConnectTimeoutMs", 50}});
    const auto paged = client.call(hci0, adapter_iface, "ConnectDevice", options({{"Address", "22:33:44:55:66:77"}}));
    // A failed ConnectDevice is the bare org.bluez.Failed, without a message.
    EXPECT_EQ(paged.error, "org.bluez.Failed");
    EXPECT_EQ(paged.message, "");
    std::string objects;
    managed_objects(client, &objects);
    EXPECT_THAT(objects, ::testing::Not(HasSubstr("dev_22_33"))) << "the object comes with the link only";
}

TEST_F(MockBusWorld, PowerStateAndPoweredTellOneStory) {
    discover();
    bus.add_device(hci0, address);
    ASSERT_EQ(connect().error, "");
    client.settle();
    client.signals.clear();
    bus.set_adapter(hci0, {{"PowerState", "off-blocked"}});
    client.settle();
    EXPECT_FALSE(client.get_bool(hci0, adapter_iface, "Powered"));
    EXPECT_FALSE(client.get_bool(device, device_iface, "Connected"));
    // 5.66 keeps PowerState among its experimental properties (bluetoothd
    // -E): the bus shows only what Powered says.
    EXPECT_THAT(client.texts("PropertiesChanged", hci0),
                ElementsAre("\"org.bluez.Adapter1\" {\"Powered\": <false>, \"Discovering\": <false>} []"));
    const auto set_powered = [&](bool on) {
        return client.call(hci0, "org.freedesktop.DBus.Properties", "Set", [on](sd_bus_message* m) {
            sd_bus_message_append(m, "ssv", "org.bluez.Adapter1", "Powered", "b", on ? 1 : 0);
        });
    };
    EXPECT_EQ(set_powered(true).error, "org.bluez.Error.Blocked");
    EXPECT_EQ(client.call(hci0, adapter_iface, "StartDiscovery").error, "org.bluez.Error.NotReady");
    bus.set_adapter(hci0, {{"PowerState", "off"}});
    client.settle();
    client.signals.clear();
    EXPECT_EQ(set_powered(true).error, "");
    client.settle();
    EXPECT_THAT(client.texts("PropertiesChanged", hci0), ElementsAre("\"org.bluez.Adapter1\" {\"Powered\": <true>} []"));

    bus.remove_adapter(hci0);
    client.settle();
    EXPECT_THAT(client.texts("InterfacesRemoved").back(), HasSubstr(hci0 + " ["));
    EXPECT_EQ(client.call(hci0, adapter_iface, "StartDiscovery").error, "org.freedesktop.DBus.Error.UnknownObject");
}

}  // namespace
}  // namespace vora::bluez_mock::testing
