// What the BlueZ benchmarks have the scripted bluetoothd send: the devices
// heard and the advertisement each sends, so that the worker's rows and the
// floor's read the same signals.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <bluez_mock/mock_bus.h>

#include "support.h"

namespace vora_bench {

// Devices heard, advertisements and notifications per batch: enough that
// what a batch costs once (the hold, the closing marker) stays small per item,
// few enough that the mock's control calls take a few seconds.
constexpr std::size_t bluez_devices = 1000;
constexpr std::size_t bluez_advert_batch = 2000;
constexpr std::size_t bluez_notification_batch = 2000;

inline std::string address_text(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "C0:FF:EE:%02zX:%02zX:%02zX", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

// The advertisement of a device: the same manufacturer and service data
// each time, as a sensor sends them (the RSSI is the sender's to move).
inline vora::bluez_mock::Props advert_props() {
    return {{"ManufacturerData", vora::bluez_mock::ManufacturerData{{0x0059, {1, 2, 3, 4}}}},
            {"ServiceData", vora::bluez_mock::ServiceData{{service_uuid, {0x64}}}}};
}

} // namespace vora_bench
