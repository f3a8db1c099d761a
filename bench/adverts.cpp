#include "adverts.h"

#include <cstdio>

namespace vora_bench {

namespace {

constexpr std::uint16_t company = 0x0059;
const Bytes manufacturer_payload{0x01, 0x02, 0x03, 0x04};
// Service data for 180D, least significant byte of the UUID first, then one
// byte of value.
const Bytes service_section{0x0D, 0x18, 0x64};

std::string name_of(std::size_t device) {
    char text[32];
    std::snprintf(text, sizeof text, "Vora Sensor %05zu", device % 100000);
    return text;
}

std::int16_t rssi_of(std::size_t device) { return static_cast<std::int16_t>(-40 - static_cast<int>(device % 50)); }

} // namespace

std::uint64_t address_of(std::size_t device) { return address_base + 0x100 + device; }

winrt_sim::Advertisement advertisement_of(std::size_t device) {
    const std::string name = name_of(device);
    return winrt_sim::Advertisement{address_of(device)}
        .with_rssi(rssi_of(device))
        .with_name(std::u16string(name.begin(), name.end()))
        .with_services({winrt_sim::uuid16(0x180D)})
        .with_manufacturer(company, manufacturer_payload)
        .with_section(0x16, service_section);
}

AdvertRecord record_of(std::size_t device) {
    AdvertRecord record;
    record.address = address_of(device);
    record.address_type = 0;
    record.rssi = rssi_of(device);
    record.connectable = 1;
    record.name = name_of(device);
    record.service_uuids = {service_uuid};
    record.service_data = {vora::ServiceData{service_uuid, Bytes(service_section.begin() + 2, service_section.end())}};
    record.manufacturer_data = {static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
    record.manufacturer_data.insert(record.manufacturer_data.end(), manufacturer_payload.begin(),
                                    manufacturer_payload.end());
    return record;
}

std::vector<winrt_sim::Advertisement> advertisement_batch(std::size_t devices, std::size_t count) {
    std::vector<winrt_sim::Advertisement> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) batch.push_back(advertisement_of(i % devices));
    return batch;
}

std::vector<AdvertRecord> record_batch(std::size_t devices, std::size_t count) {
    std::vector<AdvertRecord> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) batch.push_back(record_of(i % devices));
    return batch;
}

} // namespace vora_bench
