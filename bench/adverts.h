// The advertisements of the ingestion benchmarks: device n of a crowd of
// heart rate sensors, as the simulated radio sends it and in the parsed form
// a platform thread hands to a consumer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <winrt_sim/world.h>

#include "core/events.h"
#include "support.h"

namespace vora_bench {

// One advertisement after parsing: what crosses from the delivering thread
// to the consumer.
struct AdvertRecord {
    std::uint64_t address = 0;
    std::int32_t address_type = -1;
    std::int32_t rssi = 0;
    std::int32_t connectable = -1;
    std::string name;
    std::vector<std::string> service_uuids;
    std::vector<vora::ServiceData> service_data;
    Bytes manufacturer_data;
};

std::uint64_t address_of(std::size_t device);
winrt_sim::Advertisement advertisement_of(std::size_t device);
AdvertRecord record_of(std::size_t device);

// Advertisements per timed batch.
constexpr std::size_t advertisement_batch_size = 10000;

// `count` advertisements cycling over `devices` distinct senders.
std::vector<winrt_sim::Advertisement> advertisement_batch(std::size_t devices, std::size_t count);
std::vector<AdvertRecord> record_batch(std::size_t devices, std::size_t count);

} // namespace vora_bench
