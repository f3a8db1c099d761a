// Discovery and the characteristic operations over GattService1 and
// GattCharacteristic1: the lists in handle order with the script's property
// names, read, write, subscribe, what bluetoothd refuses, and a device that
// changes its services.
#include "fixture.h"

namespace vora_test {
namespace {

using GattTest = BluezTest;

std::string value_line(const std::string& uuid, std::size_t size) {
    return "value_received(" + kId + ", " + uuid + ", " + std::to_string(size) + " bytes)";
}

TEST_F(GattTest, DiscoveryListsServicesInHandleOrderWithTheScriptsPropertyNames) {
    ready();
    const std::string device = add_peripheral();
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover("a1:b2:c3:d4:e5:f6");
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    const Event e = sink->of_kind("services_discovered")[0];
    EXPECT_EQ(e.id, kId);
    ASSERT_EQ(e.services.size(), 2u);
    EXPECT_EQ(e.services[0].uuid, kHeartRate);
    ASSERT_EQ(e.services[0].characteristics.size(), 2u);
    EXPECT_EQ(e.services[0].characteristics[0].uuid, kMeasurement);
    EXPECT_EQ(e.services[0].characteristics[0].props, (std::vector<std::string>{"notify"}));
    EXPECT_EQ(e.services[0].characteristics[1].props, (std::vector<std::string>{"write", "write_no_response"}));
    EXPECT_EQ(e.services[1].uuid, kBattery);
    EXPECT_EQ(e.services[1].characteristics[0].props, (std::vector<std::string>{"read", "notify"}));
    // Answered from the record from then on.
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 2));
    EXPECT_EQ(sink->of_kind("services_discovered")[1].services.size(), 2u);
}

TEST_F(GattTest, DiscoverWhileBluetoothdStillResolvesIsAnsweredOnceItHas) {
    ready();
    const std::string device = add_peripheral();
    bus->set_behaviour(device, {{"ResolveDelayMs", 300}});
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover(kId);
    backend->discover(kId);  // joins the one waiting
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    sync();
    EXPECT_EQ(sink->count("services_discovered"), 1u);
    EXPECT_EQ(sink->of_kind("services_discovered")[0].services.size(), 2u);
}

TEST_F(GattTest, NotConnectedIsAnsweredWithTheIdAsGiven) {
    ready();
    backend->discover("a1:b2:c3:d4:e5:f6");
    backend->read("nonsense", kLevel, 1);
    backend->write(kId, kControl, {0x01}, true, 2);
    backend->subscribe(kId, kMeasurement, true, 3);
    sync();
    EXPECT_EQ(lines(), (Lines{"services_discovered(a1:b2:c3:d4:e5:f6, 0 services)", op("nonsense", 1, "not connected"),
                              op(kId, 2, "not connected"), op(kId, 3, "not connected")}));
    EXPECT_TRUE(has_diagnostic("discover a1:b2:c3:d4:e5:f6: not connected"));
}

TEST_F(GattTest, RefusalsAreAnsweredAtOnceWithoutABluezCall) {
    connected_peripheral();
    sink->clear();
    bus->clear_call_log();
    backend->read(kId, "2a38", 1);                       // not offered
    backend->read(kId, "not a uuid", 2);                 // malformed
    backend->read(kId, kMeasurement, 3);                 // no read
    backend->write(kId, kLevel, {0x01}, true, 4);        // no write
    backend->write(kId, kMeasurement, {0x01}, false, 5);  // no write without response
    backend->subscribe(kId, kControl, true, 6);          // neither notify nor indicate
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 1, "not found"), op(kId, 2, "not found"), op(kId, 3, "not supported"),
                              op(kId, 4, "not supported"), op(kId, 5, "not supported"), op(kId, 6, "not supported")}));
    EXPECT_TRUE(bus->call_log().empty());
}

TEST_F(GattTest, ReadReportsTheValueOnceUnderTheFullUuidEvenWhileSubscribed) {
    connected_peripheral();
    backend->subscribe(kId, "2A19", true, 1);
    ASSERT_TRUE(wait_line(op(kId, 1)));
    sink->clear();
    bus->set_remote_value(level, {0x42});
    backend->read(kId, "2a19", 2);
    ASSERT_TRUE(wait_line(op(kId, 2)));
    ASSERT_TRUE(bus->notify(level, {0x43}));
    ASSERT_TRUE(sink->wait_count("value_received", 2));
    sync();
    EXPECT_EQ(lines(), (Lines{value_line(kLevel, 1), op(kId, 2), value_line(kLevel, 1)}));
    const auto values = sink->of_kind("value_received");
    EXPECT_EQ(values[0].bytes, (Bytes{0x42}));
    EXPECT_EQ(values[1].bytes, (Bytes{0x43}));
    EXPECT_EQ(bus->calls("ReadValue", level)[0].args, "{}");
}

// bluetoothd announces what it read with the signal a notification comes
// by, just before it answers the read: a characteristic whose value stays
// the same gives one value per read and loses no notification, whichever
// the script did first.
TEST_F(GattTest, AReadIsOneValueAndNoEqualNotificationIsLost) {
    for (const bool subscribe_first : {true, false}) {
        SCOPED_TRACE(subscribe_first ? "subscribe, then read" : "read, then subscribe");
        start();
        connected_peripheral();
        sink->clear();
        if (subscribe_first) {
            backend->subscribe(kId, kLevel, true, 1);
            ASSERT_TRUE(wait_line(op(kId, 1)));
            backend->read(kId, kLevel, 2);
            ASSERT_TRUE(wait_line(op(kId, 2)));
        } else {
            backend->read(kId, kLevel, 2);
            ASSERT_TRUE(wait_line(op(kId, 2)));
            backend->subscribe(kId, kLevel, true, 1);
            ASSERT_TRUE(wait_line(op(kId, 1)));
        }
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(bus->notify(level, {0x64}));
        ASSERT_TRUE(sink->wait_count("value_received", 5));
        sync();
        EXPECT_EQ(sink->count("value_received"), 5u);
        for (const auto& e : sink->of_kind("value_received")) EXPECT_EQ(e.bytes, (Bytes{0x64}));
    }
}

TEST_F(GattTest, ANotificationThatArrivesWhileAReadIsOutIsDeliveredBeforeTheRead) {
    connected_peripheral();
    backend->subscribe(kId, kLevel, true, 1);
    ASSERT_TRUE(wait_line(op(kId, 1)));
    sink->clear();
    bus->hold_next("ReadValue", level);
    backend->read(kId, kLevel, 2);
    ASSERT_TRUE(bus->wait_for_calls("ReadValue", 1, level));
    ASSERT_TRUE(bus->notify(level, {0x10}));  // the peer's value changes meanwhile
    ASSERT_TRUE(bus->release("ReadValue", level));
    ASSERT_TRUE(wait_line(op(kId, 2)));
    sync();
    EXPECT_EQ(lines(), (Lines{value_line(kLevel, 1), value_line(kLevel, 1), op(kId, 2)}));
    const auto values = sink->of_kind("value_received");
    EXPECT_EQ(values[0].bytes, (Bytes{0x10}));
    EXPECT_EQ(values[1].bytes, (Bytes{0x10}));  // the read answers what the peer holds now
}

// bluetoothd refuses every write while a write request of the same
// characteristic is with the peer; the backend asks one at a time.
TEST_F(GattTest, BackToBackOperationsOnOneCharacteristicRunInTurnAndAnswerInOrder) {
    struct Row {
        const char* name;
        bool second_with_response;
    };
    for (const Row row : {Row{"two write requests", true}, Row{"a request, then a command", false}}) {
        SCOPED_TRACE(row.name);
        start();
        connected_peripheral();
        sink->clear();
        bus->hold_next("WriteValue", control);
        backend->write(kId, kControl, {0x01}, true, 1);
        backend->write(kId, kControl, {0x02}, row.second_with_response, 2);
        ASSERT_TRUE(bus->wait_for_calls("WriteValue", 1, control));
        sync();
        EXPECT_EQ(bus->calls("WriteValue", control).size(), 1u) << "the second waits for the first";
        ASSERT_TRUE(bus->release("WriteValue", control));
        ASSERT_TRUE(wait_line(op(kId, 2)));
        sync();
        EXPECT_EQ(lines(), (Lines{op(kId, 1), op(kId, 2)}));
        const auto calls = bus->calls("WriteValue", control);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].args.substr(0, 6), "[0x02]");
        EXPECT_EQ(calls[1].outcome, "ok");
    }
}

TEST_F(GattTest, ReadsWritesAndSubscriptionsOfOneCharacteristicKeepTheScriptsOrder) {
    connected_peripheral();
    sink->clear();
    bus->hold_next("ReadValue", level);
    backend->read(kId, kLevel, 1);
    backend->subscribe(kId, kLevel, true, 2);
    backend->read(kId, kLevel, 3);
    backend->write(kId, kControl, {0x01}, false, 4);  // another characteristic: not held up
    ASSERT_TRUE(wait_line(op(kId, 4)));
    ASSERT_TRUE(bus->release("ReadValue", level));
    ASSERT_TRUE(wait_line(op(kId, 3)));
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 4), value_line(kLevel, 1), op(kId, 1), op(kId, 2), value_line(kLevel, 1),
                              op(kId, 3)}));
    Lines order;
    for (const auto& c : bus->call_log())
        if (c.path == level) order.push_back(c.member);
    EXPECT_EQ(order, (Lines{"ReadValue", "StartNotify", "ReadValue"}));
}

TEST_F(GattTest, WritesCarryTheirBytesAndTheAskedKind) {
    connected_peripheral();
    backend->write(kId, kControl, {0x01, 0x02}, true, 1);
    backend->write(kId, kControl, {}, false, 2);
    ASSERT_TRUE(wait_line(op(kId, 2)));
    ASSERT_TRUE(wait_line(op(kId, 1)));
    const auto calls = bus->calls("WriteValue", control);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].signature, "aya{sv}");
    EXPECT_EQ(calls[0].args, R"([0x01, 0x02], {"type": <"request">})");
    EXPECT_EQ(calls[1].args, R"([], {"type": <"command">})");
}

TEST_F(GattTest, SubscriptionDeliversUntilDisabledAndAStopWithoutSessionIsFine) {
    connected_peripheral();
    sink->clear();
    backend->subscribe(kId, kMeasurement, true, 1);
    backend->subscribe(kId, kMeasurement, true, 2);  // again: still one stream
    ASSERT_TRUE(wait_line(op(kId, 2)));
    ASSERT_TRUE(bus->notify(measurement, {0x06, 0x48}));
    ASSERT_TRUE(bus->notify(measurement, {0x06, 0x48}));  // the same bytes are a value too
    ASSERT_TRUE(sink->wait_count("value_received", 2));
    backend->subscribe(kId, kMeasurement, false, 3);
    ASSERT_TRUE(wait_line(op(kId, 3)));
    EXPECT_FALSE(bus->notify(measurement, {0x07}));
    backend->subscribe(kId, kMeasurement, false, 4);  // bluetoothd: no session; the script: off as asked
    ASSERT_TRUE(wait_line(op(kId, 4)));
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 1), op(kId, 2), value_line(kMeasurement, 2), value_line(kMeasurement, 2),
                              op(kId, 3), op(kId, 4)}));
    EXPECT_EQ(bus->calls("StopNotify", measurement)[1].outcome, "org.bluez.Error.Failed");
}

// bluetoothd keeps a client's notify sessions across a disconnect and
// enables them again at the next connection. The script's subscriptions end
// with the link, as on Windows: nothing arrives for a characteristic it has
// not subscribed to again, nor before the new subscription is answered.
TEST_F(GattTest, SubscriptionsEndWithTheLinkAndBluetoothdsSessionsAreReleased) {
    const std::string device = connected_peripheral();
    backend->subscribe(kId, kLevel, true, 1);
    backend->subscribe(kId, kMeasurement, true, 2);
    ASSERT_TRUE(wait_line(op(kId, 2)));
    bus->disconnect(device);
    ASSERT_TRUE(wait_line(down(kId, "remote")));
    ASSERT_TRUE(bus->wait_for_calls("StopNotify", 1, level));
    ASSERT_TRUE(bus->wait_for_calls("StopNotify", 1, measurement));
    sink->clear();
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    sink->clear();
    bus->hold_next("StartNotify", measurement);
    backend->subscribe(kId, kMeasurement, true, 3);
    ASSERT_TRUE(bus->wait_for_calls("StartNotify", 2, measurement));
    EXPECT_FALSE(bus->notify(level, {0x01})) << "no session of ours is left on bluetoothd's side";
    EXPECT_FALSE(bus->notify(measurement, {0x02}));
    ASSERT_TRUE(bus->release("StartNotify", measurement));
    ASSERT_TRUE(wait_line(op(kId, 3)));
    ASSERT_TRUE(bus->notify(measurement, {0x03}));
    ASSERT_TRUE(sink->wait_count("value_received", 1));
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 3), value_line(kMeasurement, 1)}));
}

// What another client's session brings is no value of a subscription that
// was not confirmed, and one that failed keeps no claim.
TEST_F(GattTest, ASubscriptionNotAnsweredOrFailedDeliversNothing) {
    connected_peripheral();
    sink->clear();
    bus->hold_next("StartNotify", level);
    backend->subscribe(kId, kLevel, true, 1);
    ASSERT_TRUE(bus->wait_for_calls("StartNotify", 1, level));
    bus->set_properties(level, "org.bluez.GattCharacteristic1", {{"Value", Bytes{0x01}}});
    ASSERT_TRUE(bus->release("StartNotify", level, "org.bluez.Error.Failed", "Operation failed"));
    ASSERT_TRUE(wait_line(op(kId, 1, "failed")));
    bus->set_properties(level, "org.bluez.GattCharacteristic1", {{"Value", Bytes{0x02}}});
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 1, "failed")}));
}

struct OpFailureRow {
    const char* member;
    const char* error;
    const char* message;
    const char* text;
};

TEST_F(GattTest, WhatBluetoothdRefusesCompletesOnceWithTheSharedText) {
    const OpFailureRow rows[] = {
        {"ReadValue", "org.bluez.Error.NotPermitted", "Read not permitted", "att 0x02 read not permitted"},
        {"ReadValue", "org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", "att 0x0e unlikely error"},
        {"ReadValue", "org.bluez.Error.NotAuthorized", "Operation Not Authorized", "att 0x08 insufficient authorization"},
        {"ReadValue", "org.bluez.Error.InProgress", "In Progress", "att 0xfe procedure already in progress"},
        {"WriteValue", "org.bluez.Error.InvalidArguments", "Invalid Length", "att 0x0d invalid attribute value length"},
        {"WriteValue", "org.bluez.Error.NotPermitted", "Write not permitted", "att 0x03 write not permitted"},
        {"StartNotify", "org.bluez.Error.NotPermitted", "Notify not permitted", "access denied"},
        {"StartNotify", "org.bluez.Error.Failed", "Operation failed with ATT error: 0xfd",
         "att 0xfd cccd improperly configured"},
    };
    connected_peripheral();
    int op_id = 0;
    for (const OpFailureRow& row : rows) {
        SCOPED_TRACE(row.text);
        sink->clear();
        ++op_id;
        const std::string member = row.member;
        const std::string path = member == "WriteValue" ? control : level;
        bus->fail_next(row.member, path, row.error, row.message);
        if (member == "ReadValue") backend->read(kId, kLevel, op_id);
        if (member == "WriteValue") backend->write(kId, kControl, {0x01}, true, op_id);
        if (member == "StartNotify") backend->subscribe(kId, kLevel, true, op_id);
        ASSERT_TRUE(wait_line(op(kId, op_id, row.text)));
        sync();
        EXPECT_EQ(lines(), (Lines{op(kId, op_id, row.text)}));
    }
    // The failed enables left bluetoothd without a session.
    EXPECT_FALSE(bus->notify(level, {0x01}));
}

// The peer's ATT errors as bluetoothd passes them on: where its answer
// stands for several codes the text names them all, never one of them.
TEST_F(GattTest, ThePeersAttErrorsReachTheScriptAsFarAsBluetoothdTellsThem) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0x05, "att 0x05/0x0c/0x0f insufficient authentication or encryption (not paired)"},
        {0x0c, "att 0x05/0x0c/0x0f insufficient authentication or encryption (not paired)"},
        {0x07, "att 0x07 invalid offset"},
        {0x08, "att 0x08 insufficient authorization"},
        {0x0d, "att 0x0d invalid attribute value length"},
        {0x06, "not supported"},
        {0x11, "att 0x11 insufficient resources"},
    };
    connected_peripheral();
    int op_id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        bus->set_behaviour(level, {{"ReadError", row.code}});
        bus->set_behaviour(control, {{"WriteError", row.code}});
        backend->read(kId, kLevel, ++op_id);
        ASSERT_TRUE(wait_line(op(kId, op_id, row.text)));
        backend->write(kId, kControl, {0x01}, true, ++op_id);
        ASSERT_TRUE(wait_line(op(kId, op_id, row.text)));
    }
}

// Services bluetoothd's own profiles claim are not exported to programs:
// HID over GATT always (before 5.80), Battery up to 5.54. The script hears
// why it is missing.
TEST_F(GattTest, ServicesBluetoothdKeepsForItselfAreMissingAndTheScriptHearsWhy) {
    const std::string hid = "00001812-0000-1000-8000-00805f9b34fb";
    struct Row {
        const char* version;
        bool battery_listed;
    };
    for (const Row row : {Row{"5.50", false}, Row{"5.55", true}, Row{"5.66", true}}) {
        SCOPED_TRACE(row.version);
        vora::bluez_mock::Options options;
        options.bluez_version = row.version;
        start(options);
        ready();
        const std::string device = add_peripheral();
        bus->add_characteristic(bus->add_service(device, hid), "2a4d", {"read", "notify"});
        backend->connect(kId);
        ASSERT_TRUE(wait_line(up(kId)));
        backend->discover(kId);
        ASSERT_TRUE(sink->wait_count("services_discovered", 1));
        const Event discovered = sink->of_kind("services_discovered")[0];
        Lines listed;
        for (const auto& service : discovered.services) listed.push_back(service.uuid);
        EXPECT_EQ(listed, (row.battery_listed ? Lines{kHeartRate, kBattery} : Lines{kHeartRate}));
        EXPECT_TRUE(has_diagnostic("discover " + kId + ": service " + hid +
                                   " is kept by bluetoothd for its own profile, not offered to programs"));
        EXPECT_EQ(has_diagnostic("discover " + kId + ": service " + kBattery +
                                 " is kept by bluetoothd for its own profile, not offered to programs"),
                  !row.battery_listed);
    }
}

// From 5.80 they are exported, read-only: a write is refused with the name
// the peer's 0x08 comes as, and the script is told which it is.
TEST_F(GattTest, AWriteToAServiceBluetoothdKeepsReadOnlyIsNoAttError) {
    vora::bluez_mock::Options options;
    options.bluez_version = "5.83";
    start(options);
    ready();
    const std::string device = add_peripheral();
    bus->add_characteristic(bus->add_service(device, "1812"), "2a4c", {"write-without-response", "write"});
    backend->connect(kId);
    ASSERT_TRUE(wait_line(up(kId)));
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 1));
    EXPECT_EQ(sink->of_kind("services_discovered")[0].services.size(), 3u);
    backend->write(kId, "2a4c", {0x00}, true, 1);
    ASSERT_TRUE(wait_line(op(kId, 1, "access denied (bluetoothd keeps this service read-only)")));
    bus->set_behaviour(control, {{"WriteError", 0x08}});
    backend->write(kId, kControl, {0x00}, true, 2);
    ASSERT_TRUE(wait_line(op(kId, 2, "att 0x08 insufficient authorization")));
}

TEST_F(GattTest, ResolvedAgainOrObjectsChangedInvalidateTheDiscovery) {
    const std::string device = connected_peripheral();
    backend->subscribe(kId, kLevel, true, 1);
    ASSERT_TRUE(wait_line(op(kId, 1)));
    // The battery service goes: the script hears of it once, and its
    // characteristic is not found until it discovers again.
    bus->remove_object(level.substr(0, level.rfind('/')));
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.kind == "diagnostic" && e.text == kId + " invalidated services (discover again)") return true;
        return false;
    }));
    backend->read(kId, kLevel, 2);
    ASSERT_TRUE(wait_line(op(kId, 2, "not found")));
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 2));
    EXPECT_EQ(sink->of_kind("services_discovered")[1].services.size(), 1u);
    EXPECT_TRUE(has_diagnostic("discover " + kId + ": subscription to " + kLevel +
                               " ended (the device no longer offers it)"));
}

// The device replaces its service (new objects, the same UUIDs): the
// subscription carried to the new discovery is enabled on the new object.
TEST_F(GattTest, ASubscriptionCarriedToANewDiscoveryIsEnabledOnTheNewObject) {
    const std::string device = connected_peripheral();
    backend->subscribe(kId, kLevel, true, 1);
    ASSERT_TRUE(wait_line(op(kId, 1)));
    bus->remove_object(level.substr(0, level.rfind('/')));
    const std::string battery = bus->add_service(device, kBattery);
    const std::string new_level = bus->add_characteristic(battery, kLevel, {"read", "notify"}, {0x50});
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.kind == "diagnostic" && e.text == kId + " invalidated services (discover again)") return true;
        return false;
    }));
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 2));
    ASSERT_TRUE(bus->wait_for_calls("StartNotify", 1, new_level));
    EXPECT_EQ(bus->calls("StartNotify", new_level)[0].outcome, "ok");
    sink->clear();
    ASSERT_TRUE(bus->notify(new_level, {0x51}));
    ASSERT_TRUE(sink->wait_count("value_received", 1));
    EXPECT_EQ(sink->of_kind("value_received")[0].bytes, (Bytes{0x51}));
    for (const auto& d : diagnostics()) EXPECT_EQ(d.find("subscription to"), std::string::npos) << d;
}

TEST_F(GattTest, ServicesResolvedAgainIsAChangeButResolvingAtConnectIsNot) {
    const std::string device = connected_peripheral();
    EXPECT_FALSE(has_diagnostic(kId + " invalidated services (discover again)"));
    // bluetoothd resolves again after the device said its services changed.
    bus->set_properties(device, "org.bluez.Device1", {{"ServicesResolved", false}});
    bus->set_properties(device, "org.bluez.Device1", {{"ServicesResolved", true}});
    ASSERT_TRUE(sink->wait_for([](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.kind == "diagnostic" && e.text == kId + " invalidated services (discover again)") return true;
        return false;
    }));
    backend->read(kId, kLevel, 1);
    ASSERT_TRUE(wait_line(op(kId, 1, "not found")));
    backend->discover(kId);
    ASSERT_TRUE(sink->wait_count("services_discovered", 2));
    EXPECT_EQ(sink->of_kind("services_discovered")[1].services.size(), 2u);
    backend->read(kId, kLevel, 2);
    ASSERT_TRUE(wait_line(op(kId, 2)));
}

TEST_F(GattTest, DisconnectWithOperationsWaitingFailsThemFirstInIdOrder) {
    const std::string device = connected_peripheral();
    sink->clear();
    bus->hold_next("WriteValue", control);
    bus->hold_next("ReadValue", level);
    backend->write(kId, kControl, {0x01}, true, 5);
    backend->read(kId, kLevel, 3);
    ASSERT_TRUE(bus->wait_for_calls("ReadValue", 1, level));
    ASSERT_TRUE(bus->wait_for_calls("WriteValue", 1, control));
    backend->disconnect(kId);
    ASSERT_TRUE(wait_line(down(kId, "local")));
    bus->release("WriteValue", control);
    bus->release("ReadValue", level);
    sync();
    EXPECT_EQ(lines(), (Lines{op(kId, 3, "disconnected"), op(kId, 5, "disconnected"), down(kId, "local")}));
}

TEST_F(GattTest, OperationOnADeviceThatVanishedMidwayCompletesOnce) {
    const std::string device = connected_peripheral();
    sink->clear();
    bus->hold_next("ReadValue", level);
    backend->read(kId, kLevel, 1);
    ASSERT_TRUE(bus->wait_for_calls("ReadValue", 1, level));
    bus->vanish(device);
    ASSERT_TRUE(wait_line(op(kId, 1, "disconnected")));
    bus->release("ReadValue", level, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    sync();
    EXPECT_EQ(sink->count("op_completed"), 1u);
}

} // namespace
} // namespace vora_test
