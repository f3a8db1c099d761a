// The table of what every backend answers alike (../behaviour_table.cpp),
// run in the BlueZ build: against the BlueZ backend over the scripted
// bluetoothd on a private bus, and against the virtual radio's.
#include <bluez_mock/mock_bus.h>

#include "behaviour_table.h"
#include "core/ids.h"

namespace vora_shared {
namespace {

namespace mock = vora::bluez_mock;

class BluezWorld final : public World {
public:
    BluezWorld() : hci0(bus.add_adapter("hci0", {{"Powered", true}})) {}

    std::unique_ptr<vora::Backend> make_backend(std::shared_ptr<vora::Events> events) override {
        return vora::make_backend(std::move(events));
    }

    void wait_scanning() override {
        ASSERT_TRUE(bus.wait_for_calls("StartDiscovery")) << "discovery never started";
    }

    // What bluetoothd makes of an advertisement: the Device1 properties it
    // changes. It signals only what changed, so a repeat that changes
    // nothing is never heard: the table's repeats change their RSSI.
    void advertise(const Advert& advert) override {
        mock::Props props;
        if (!advert.name.empty()) props.emplace("Name", advert.name);
        if (!advert.service_uuids.empty()) props.emplace("UUIDs", advert.service_uuids);
        if (advert.company) props.emplace("ManufacturerData", mock::ManufacturerData{{*advert.company, advert.manufacturer}});
        if (!advert.service_data.empty())
            props.emplace("ServiceData", mock::ServiceData(advert.service_data.begin(), advert.service_data.end()));
        ASSERT_NE(bus.advertise(hci0, vora::format_device_id(advert.address), advert.rssi, props), "/")
            << "bluetoothd did not report it";
    }

    void add_sensor(std::uint64_t address) override {
        const std::string device = bus.add_device(hci0, vora::format_device_id(address), {{"Name", "Sensor"}});
        const std::string heart = bus.add_service(device, kHeartRate);
        measurement = bus.add_characteristic(heart, kMeasurement, {"notify"});
        bus.add_characteristic(heart, kLocation, {"read"}, {0x01});
    }

    void notify(const Bytes& value) override { ASSERT_TRUE(bus.notify(measurement, value)) << "no session to notify"; }

private:
    mock::MockBus bus;
    std::string hci0;
    std::string measurement;
};

Flavour bluez_flavour() {
    return {"bluez", [] { return std::make_unique<BluezWorld>(); }};
}

INSTANTIATE_TEST_SUITE_P(BluezBuild, SharedBehaviour, ::testing::Values(bluez_flavour(), virtual_flavour()),
                         flavour_name);

} // namespace
} // namespace vora_shared
