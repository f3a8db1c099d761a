// A whole session through the script API, in a simulated world with a heart
// rate sensor and a bystander: permission, a scan filtered on 180D, connect,
// discovery, a read, notifications, and the disconnect.
#include <string>
#include <vector>

#include "core/backend.h"
#include "script_fixture.h"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::PackedByteArray;
using godot::PackedStringArray;
using godot::String;
using godot::Variant;
using script_test::Emission;
using script_test::ScriptTest;
using script_test::text;
using ::testing::ElementsAre;

const char *const heart_rate_service = "0000180d-0000-1000-8000-00805f9b34fb";
const char *const measurement = "00002a37-0000-1000-8000-00805f9b34fb";
const char *const body_location = "00002a38-0000-1000-8000-00805f9b34fb";
const char *const sensor_id = "A1:B2:C3:D4:E5:F6";

PackedByteArray bytes(std::initializer_list<uint8_t> values) {
    PackedByteArray out;
    for (uint8_t v : values) out.push_back(v);
    return out;
}

std::vector<std::string> signal_names(const std::vector<Emission> &log) {
    std::vector<std::string> out;
    for (const auto &e : log) out.push_back(e.signal);
    return out;
}

TEST_F(ScriptTest, AHeartRateSessionFromPermissionToDisconnect) {
    auto &world = winrt_sim::world();
    auto sensor = world.add_peripheral(0xA1B2C3D4E5F6);
    auto heart = sensor.add_service(winrt_sim::uuid16(0x180D));
    auto rate = heart.add_characteristic(winrt_sim::uuid16(0x2A37), winrt_sim::Props::Notify, {0x00, 0x48});
    heart.add_characteristic(winrt_sim::uuid16(0x2A38), winrt_sim::Props::Read, {0x01});

    Variant ble = make_ble();

    call(ble, "request_permission");
    ASSERT_TRUE(flush_until_count("adapter_state_changed", 1));
    EXPECT_THAT(of("adapter_state_changed")[0].args, ElementsAre(Variant(2)));
    EXPECT_EQ(call(ble, "get_state"), Variant(2));
    EXPECT_EQ(call(ble, "get_state_name"), Variant("powered_on"));

    PackedStringArray filter;
    filter.push_back("180D");
    call(ble, "start_scan", {filter});
    ASSERT_TRUE(world.wait_until([&] { return world.started_watchers() == 1; }));
    world.advertise(winrt_sim::Advertisement{0x0102030405AA}.with_name(u"bystander"));
    world.advertise(winrt_sim::Advertisement{0xA1B2C3D4E5F6}
                        .with_name(u"Pulse \u2665")
                        .with_services({winrt_sim::uuid16(0x180D)}));
    ASSERT_TRUE(flush_until_count("device_found", 1));
    const Emission found = of("device_found")[0];
    EXPECT_EQ(found.args.at(0), Variant(sensor_id)) << "only the device advertising 180D is reported";
    EXPECT_EQ(text(found.args.at(1)), "Pulse \xE2\x99\xA5");
    const Array advertised = Dictionary(found.args.at(3))[String("service_uuids")];
    ASSERT_EQ(advertised.size(), 1);
    EXPECT_EQ(text(advertised[0]), heart_rate_service);
    call(ble, "stop_scan");

    call(ble, "connect_device", {text(found.args.at(0)).c_str()});
    ASSERT_TRUE(flush_until_count("connection_changed", 1));
    EXPECT_THAT(of("connection_changed")[0].args, ElementsAre(Variant(sensor_id), Variant(true), Variant("")));

    call(ble, "discover", {sensor_id});
    ASSERT_TRUE(flush_until_count("services_discovered", 1));
    const Array services = of("services_discovered")[0].args.at(1);
    ASSERT_EQ(services.size(), 1);
    EXPECT_EQ(text(Dictionary(services[0])[String("uuid")]), heart_rate_service);
    const Array characteristics = Dictionary(services[0])[String("characteristics")];
    ASSERT_EQ(characteristics.size(), 2);
    EXPECT_EQ(text(Dictionary(characteristics[0])[String("uuid")]), measurement);
    EXPECT_EQ(Array(Dictionary(characteristics[0])[String("props")]).size(), 1);
    EXPECT_EQ(text(Array(Dictionary(characteristics[0])[String("props")])[0]), "notify");
    EXPECT_EQ(text(Dictionary(characteristics[1])[String("uuid")]), body_location);

    log.clear();
    const Variant read_op = call(ble, "read", {sensor_id, "2A38"});
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_THAT(signal_names(log), ElementsAre("value_received", "op_completed"));
    EXPECT_THAT(log[0].args, ElementsAre(Variant(sensor_id), Variant(body_location), Variant(bytes({0x01}))));
    EXPECT_THAT(log[1].args, ElementsAre(Variant(sensor_id), read_op, Variant(true), Variant("")));

    log.clear();
    const Variant subscribe_op = call(ble, "subscribe", {sensor_id, measurement, true});
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    EXPECT_THAT(of("op_completed")[0].args, ElementsAre(Variant(sensor_id), subscribe_op, Variant(true), Variant("")));
    rate.notify({0x00, 0x50});
    rate.notify({0x00, 0x52});
    ASSERT_TRUE(flush_until_count("value_received", 2));
    EXPECT_EQ(of("value_received")[0].args.at(2), Variant(bytes({0x00, 0x50})));
    EXPECT_EQ(of("value_received")[1].args.at(2), Variant(bytes({0x00, 0x52})));
    EXPECT_EQ(of("value_received")[1].args.at(1), Variant(measurement));

    log.clear();
    call(ble, "disconnect_device", {sensor_id});
    ASSERT_TRUE(flush_until_count("connection_changed", 1));
    EXPECT_THAT(of("connection_changed")[0].args, ElementsAre(Variant(sensor_id), Variant(false), Variant("local")));

    for (const Emission &e : log) EXPECT_EQ(e.thread, host.main_thread());
    ble = Variant();
    ASSERT_TRUE(vora::wait_for_closing(std::chrono::seconds(10))) << "the teardown never ended";
    EXPECT_EQ(world.attached_handlers(), 0) << "nothing of the session is left attached";
}

} // namespace
