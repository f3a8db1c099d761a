// Runs under run_with_mock.py --scenario heart-rate: the world a
// whole-program run sees, reached only through DBUS_SYSTEM_BUS_ADDRESS.
#include "../client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace vora::bluez_mock::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* hci0 = "/org/bluez/hci0";
const std::string strap = "/org/bluez/hci0/dev_C4_7F_51_2A_9E_01";

std::size_t count_of(const Client& client, const std::string& member, const std::string& path,
                     const std::string& part) {
    std::size_t n = 0;
    for (const auto& text : client.texts(member, path)) {
        n += text.find(part) != std::string::npos;
    }
    return n;
}

const char* bus_address() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr) {
        throw std::runtime_error("run me through run_with_mock.py");
    }
    return address;
}

void discover(Client& client) {
    ASSERT_EQ(client.call(hci0, "org.bluez.Adapter1", "SetDiscoveryFilter", discovery_filter(true)).error, "");
    ASSERT_EQ(client.call(hci0, "org.bluez.Adapter1", "StartDiscovery").error, "");
}

TEST(HeartRateScenario, TheStrapAdvertisesConnectsAndBeats) {
    Client client(bus_address());
    discover(client);

    // Three peripherals appear; the thermometer's name arrives with its scan
    // response.
    ASSERT_TRUE(client.pump_until([&] { return client.texts("InterfacesAdded").size() >= 3; }));
    std::string all;
    for (const auto& text : client.texts("InterfacesAdded")) all += text + "\n";
    EXPECT_THAT(all, HasSubstr(strap + " {"));
    EXPECT_THAT(all, HasSubstr("\"Name\": <\"HR Strap 7\">"));
    EXPECT_THAT(all, HasSubstr("\"AddressType\": <\"random\">"));
    EXPECT_THAT(all, HasSubstr("\"ServiceData\": <{\"0000181a-0000-1000-8000-00805f9b34fb\": <[0x64, 0x09]>}>"));
    EXPECT_EQ(client.get_string("/org/bluez/hci0/dev_D2_11_9C_40_7B_3E", "org.bluez.Device1", "Name"),
              "<\"Vora Thermo\">");
    // With DuplicateData the strap's RSSI keeps moving.
    ASSERT_TRUE(client.pump_until([&] { return count_of(client, "PropertiesChanged", strap, "RSSI") >= 2; }));

    ASSERT_EQ(client.call(strap, "org.bluez.Device1", "Connect").error, "");
    const std::string rate = strap + "/service000a/char000b";
    ASSERT_EQ(client.call(rate, "org.bluez.GattCharacteristic1", "StartNotify").error, "");
    ASSERT_TRUE(client.pump_until([&] { return count_of(client, "PropertiesChanged", rate, "Value") >= 2; }));
    const auto beats = client.texts("PropertiesChanged", rate);
    EXPECT_THAT(beats.back(), HasSubstr("\"Value\": <[0x0"));

    const auto beacon = client.call("/org/bluez/hci0/dev_E8_5B_00_C1_33_90", "org.bluez.Device1", "Connect");
    EXPECT_EQ(beacon.error, "org.bluez.Error.Failed") << "the beacon takes no connections";
}

TEST(HeartRateScenario, TheThermometersCalibrationWantsABondedLink) {
    Client client(bus_address());
    const std::string thermometer = "/org/bluez/hci0/dev_D2_11_9C_40_7B_3E";
    discover(client);
    ASSERT_TRUE(client.pump_until([&] {
        return client.call(thermometer, "org.freedesktop.DBus.Introspectable", "Introspect").error.empty();
    })) << "the thermometer never showed up";
    ASSERT_EQ(client.call(thermometer, "org.bluez.Device1", "Connect").error, "");
    Bytes temperature;
    ASSERT_EQ(client.call(thermometer + "/service000a/char000b", "org.bluez.GattCharacteristic1", "ReadValue",
                          options({}), read_bytes(temperature)).error, "");
    EXPECT_EQ(temperature, (Bytes{0x6C, 0x08}));
    const auto calibration = client.call(thermometer + "/service000a/char000e", "org.bluez.GattCharacteristic1",
                                         "ReadValue", options({}));
    EXPECT_EQ(calibration.error, "org.bluez.Error.NotPermitted");
    EXPECT_EQ(calibration.message, "Not paired");
}

}  // namespace
}  // namespace vora::bluez_mock::testing
