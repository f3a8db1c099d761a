// A backend in the simulated radio world, brought into the state a benchmark
// starts from: scanning, or connected to a heart rate sensor and subscribed
// to its measurement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <winrt_sim/world.h>

#include "core/backend.h"
#include "sink.h"

namespace vora_bench {

class Rig {
public:
    // Resets the world and makes a backend; no request yet, so no thread.
    // Events go to the benchmark's sink, which hands them on to `next`.
    explicit Rig(std::shared_ptr<vora::Events> next = nullptr);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    BenchSink& sink() { return *sink_; }
    vora::Backend& backend() { return *backend_; }

    // Each returns an empty text on success, else what went wrong.
    std::string scan(const std::vector<std::string>& filter);
    // Waits until the platform threads are idle and the worker has run every
    // task posted before this call.
    std::string settle();
    // Keeps the worker busy until release_worker(), so that what the platform
    // threads post meanwhile queues up.
    std::string hold_worker();
    void release_worker() { sink_->release_worker(); }
    // Connects the peripheral at `address` (a heart rate sensor, see
    // add_sensor), discovers it and subscribes to its measurement.
    std::string connect_and_subscribe(std::uint64_t address);

private:
    std::shared_ptr<BenchSink> sink_;
    std::unique_ptr<vora::Backend> backend_;
    std::int32_t next_op_ = 1;
};

// A known peripheral with a GAP, a battery and a heart rate service, the
// last with its notifying measurement characteristic.
winrt_sim::Peripheral add_sensor(std::uint64_t address);
winrt_sim::Characteristic measurement_of(const winrt_sim::Peripheral& sensor);

// The device id text of a 48-bit address.
std::string id_of(std::uint64_t address);

} // namespace vora_bench
