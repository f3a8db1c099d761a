// What the notification benchmarks share: how notifications are sent and
// counted, how latency is reported, and a bare subscriber that stands where
// the library would, to show the stand-in's own share of the path.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <winrt_sim/world.h>

#include "support.h"

namespace vora_bench {

constexpr std::size_t notification_batch = 10000;

// Sends a batch of stamped notifications as fast as the radio takes them and
// waits until all of them arrived.
bool send_batch(const winrt_sim::Characteristic& characteristic, Arrivals& arrivals);
// Sends latency_samples notifications, each once the one before arrived, so
// each finds the path idle as a real device's notifications do.
bool send_one_by_one(const winrt_sim::Characteristic& characteristic, Arrivals& arrivals);

// Subscribes to a sensor's measurement through the platform API directly,
// without the library, with a handler that copies the value out as the
// library's handler does, then counts it (and logs its latency when given a
// log).
class BareSubscriber {
public:
    BareSubscriber(const winrt_sim::Peripheral& sensor, LatencyLog* log);
    ~BareSubscriber();
    BareSubscriber(const BareSubscriber&) = delete;
    BareSubscriber& operator=(const BareSubscriber&) = delete;

    const std::string& error() const { return error_; }
    Arrivals& arrivals() { return arrivals_; }

private:
    Arrivals arrivals_;
    std::string error_;
    winrt::Windows::Devices::Bluetooth::BluetoothLEDevice device_{nullptr};
    winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristic characteristic_{nullptr};
    winrt::event_token token_{};
};

} // namespace vora_bench
