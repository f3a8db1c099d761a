// The table of what every backend answers alike (behaviour_table.cpp), run
// in the Windows build: against the Windows backend over the WinRT
// stand-in, and against the virtual radio's.
#include <winrt_sim/world.h>

#include "behaviour_table.h"

namespace vora_shared {
namespace {

// A UUID as an advertisement's service data section opens with it, least
// significant byte first: 16 bits where it is one of the Bluetooth base,
// else all 128.
Bytes section_uuid(const winrt::guid& uuid, std::uint8_t& type) {
    // The cheap field tests come first, and the round trip through uuid16 then compares the whole
    // value, Data4 included. Data1 must fit 16 bits or the two-byte return would lose part of it.
    // For uuid16(0x180D) the type is 0x16 and the bytes are 0D 18.
    if (uuid.Data2 == 0 && uuid.Data3 == 0x1000 && uuid.Data1 <= 0xFFFF &&
        winrt_sim::uuid16(uuid.Data1) == uuid) {
        type = 0x16;
        return {static_cast<std::uint8_t>(uuid.Data1), static_cast<std::uint8_t>(uuid.Data1 >> 8)};
    }
    type = 0x21;
    Bytes out;
    // Data4 holds its bytes in written order, so it is walked from the end; the integer fields
    // after it are split low byte first, which makes the 16 bytes one reversed UUID.
    for (int i = 7; i >= 0; --i) out.push_back(uuid.Data4[i]);
    for (const std::uint16_t part : {uuid.Data3, uuid.Data2}) {
        out.push_back(static_cast<std::uint8_t>(part));
        out.push_back(static_cast<std::uint8_t>(part >> 8));
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(uuid.Data1 >> (8 * i)));
    return out;
}

class WindowsWorld final : public World {
public:
    // The simulated world is one object shared by the whole process, so it is cleared before a
    // backend is made on it.
    WindowsWorld() { winrt_sim::world().reset(); }

    std::unique_ptr<vora::Backend> make_backend(std::shared_ptr<vora::Events> events) override {
        return vora::make_backend(std::move(events));
    }

    void wait_scanning() override {
        ASSERT_TRUE(winrt_sim::world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }))
            << "the watcher never started";
    }

    void advertise(const Advert& advert) override {
        winrt_sim::Advertisement packet{advert.address};
        // The name is widened char by char, which is right for ASCII names only.
        packet.with_rssi(advert.rssi).with_name(std::u16string(advert.name.begin(), advert.name.end()));
        for (const auto& uuid : advert.service_uuids) packet.service_uuids.emplace_back(uuid);
        if (advert.company) packet.with_manufacturer(*advert.company, advert.manufacturer);
        for (const auto& [uuid, data] : advert.service_data) {
            // section_uuid sets the type along with the UUID bytes, and the payload follows them
            // in the same section.
            std::uint8_t type = 0;
            Bytes section = section_uuid(winrt::guid(uuid), type);
            section.insert(section.end(), data.begin(), data.end());
            packet.with_section(type, std::move(section));
        }
        // The count is of watchers reached, so wait_scanning has to come before this.
        ASSERT_EQ(winrt_sim::world().advertise(packet), 1u) << "no watcher was running";
    }

    void add_sensor(std::uint64_t address) override {
        using winrt_sim::Props;
        auto peripheral = winrt_sim::world().add_peripheral(address);
        // A known peripheral can be opened by address without having advertised first.
        peripheral.known(true);
        auto heart = peripheral.add_service(winrt::guid(kHeartRate));
        measurement = heart.add_characteristic(winrt::guid(kMeasurement), Props::Notify);
        heart.add_characteristic(winrt::guid(kLocation), Props::Read, {0x01});
    }

    void notify(const Bytes& value) override { measurement->notify(value); }

private:
    // Empty until add_sensor fills it; notify dereferences it unchecked, so add_sensor must have
    // run.
    std::optional<winrt_sim::Characteristic> measurement;
};

Flavour windows_flavour() {
    return {"windows", [] { return std::make_unique<WindowsWorld>(); }};
}

INSTANTIATE_TEST_SUITE_P(WindowsBuild, SharedBehaviour, ::testing::Values(windows_flavour(), virtual_flavour()),
                         flavour_name);

} // namespace
} // namespace vora_shared
