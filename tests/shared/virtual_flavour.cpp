// The virtual radio as a flavour of the table: the world a simulator
// builds, in every build.
#include "behaviour_table.h"
#include "virtual/world.h"

namespace vora_shared {
namespace {

namespace vr = vora::virtual_radio;

class VirtualWorld final : public World {
public:
    // Activation and the destructor's deactivation are a pair: the virtual radio is on for just as
    // long as this object lives.
    VirtualWorld() : world(vr::activate()) {}
    ~VirtualWorld() override { vr::deactivate(); }

    std::unique_ptr<vora::Backend> make_backend(std::shared_ptr<vora::Events> events) override {
        return vr::make_virtual_backend(world, std::move(events));
    }

    // There is nothing to wait for here; advertise still asserts that exactly one listener heard
    // the packet.
    void wait_scanning() override {}

    // The peripheral is made anew with what this advertisement carries:
    // the world advertises a peripheral as it is.
    void advertise(const Advert& advert) override {
        vr::Peripheral peripheral;
        peripheral.name = advert.name;
        peripheral.advertised = advert.service_uuids;
        peripheral.rssi = advert.rssi;
        // Without a company both fields keep the defaults of a fresh Peripheral.
        if (advert.company) {
            peripheral.company = *advert.company;
            peripheral.manufacturer = advert.manufacturer;
        }
        for (const auto& [uuid, data] : advert.service_data) peripheral.service_data[uuid] = data;
        // The world is told only the address when it advertises, so the peripheral has to be
        // stored first.
        world->add_peripheral(advert.address, std::move(peripheral));
        ASSERT_EQ(world->advertise(advert.address), 1) << "the backend did not hear it";
    }

    void add_sensor(std::uint64_t address) override {
        vr::Peripheral peripheral;
        peripheral.name = "Sensor";
        peripheral.known = true;
        world->add_peripheral(address, std::move(peripheral));
        // Characteristics name their service by address and UUID, so the service goes in before
        // them.
        world->add_service(address, kHeartRate);
        world->add_characteristic(address, kHeartRate, {kMeasurement, vr::notify_bit, {}, {}, false, 0});
        world->add_characteristic(address, kHeartRate, {kLocation, vr::read_bit, {0x01}, {}, false, 0});
        // Kept because notify is given a value but no address; it stays 0 until a sensor is added.
        sensor = address;
    }

    void notify(const Bytes& value) override { ASSERT_TRUE(world->notify(sensor, kMeasurement, value)); }

private:
    std::shared_ptr<vr::World> world;
    std::uint64_t sensor = 0;
};

} // namespace

Flavour virtual_flavour() {
    return {"virtual", [] { return std::make_unique<VirtualWorld>(); }};
}

} // namespace vora_shared
