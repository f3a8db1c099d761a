// Heap bytes per device: per device seen by a scan, and per connected device
// record with its discovered services and a subscription; and per value
// waiting for a busy main thread.
#include <benchmark/benchmark.h>

#include "adverts.h"
#include "engine_target.h"
#include "heap.h"
#include "names.h"
#include "rig.h"

namespace vora_bench {
namespace {

using winrt_sim::world;

constexpr std::size_t seen_devices = 4000;
constexpr std::size_t connected_devices = 20;

// The heap grows by what the backend keeps and by the stand-in's call log.
// A second round of the same advertisements adds nothing to the backend (the
// devices are known), so its growth is the stand-in's alone and is taken off.
void seen(benchmark::State& state) {
    const HeapCounting counting;
    Rig rig;
    std::string error = rig.scan({});
    const auto adverts = advertisement_batch(seen_devices, seen_devices);
    std::int64_t rounds[3] = {};
    for (auto _ : state) {
        if (!error.empty()) break;
        error = rig.settle();
        rounds[0] = live_heap_bytes();
        for (int round = 1; round < 3 && error.empty(); ++round) {
            for (const auto& advert : adverts) world().advertise(advert);
            error = rig.settle();
            rounds[round] = live_heap_bytes();
        }
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto stand_in = rounds[2] - rounds[1];
    state.counters[names::bytes_each] =
        static_cast<double>(rounds[1] - rounds[0] - stand_in) / static_cast<double>(seen_devices);
    state.counters[names::stand_in_bytes_each] = static_cast<double>(stand_in) / static_cast<double>(seen_devices);
}

// What dropping the records gives back: each record with the platform
// objects it holds (device, session, services, characteristics, handlers).
void connected(benchmark::State& state) {
    const HeapCounting counting;
    Rig rig;
    std::vector<winrt_sim::Peripheral> sensors;
    for (std::size_t i = 0; i < connected_devices; ++i) sensors.push_back(add_sensor(address_of(i)));
    std::string error;
    std::int64_t up = 0;
    std::int64_t down = 0;
    for (auto _ : state) {
        for (const auto& sensor : sensors) {
            if (error.empty()) error = rig.connect_and_subscribe(sensor.address());
        }
        if (error.empty()) error = rig.settle();
        up = live_heap_bytes();
        const auto dropped = rig.sink().links.count() + sensors.size();
        for (const auto& sensor : sensors) rig.backend().disconnect(id_of(sensor.address()));
        if (error.empty() && !rig.sink().links.wait_for(dropped)) error = "the devices did not disconnect";
        if (error.empty()) error = rig.settle();
        down = live_heap_bytes();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters[names::bytes_each] = static_cast<double>(up - down) / static_cast<double>(connected_devices);
}

// What a value costs while it waits for the main thread: values of the
// default MTU's 20 bytes queued for an object, no frame run, the heap read
// before and after; the flush then gives it back.
void pending(benchmark::State& state) {
    constexpr std::size_t values = 10000;
    const HeapCounting counting;
    EngineTarget target;
    std::uint64_t delivered = 0;
    std::int64_t grown = 0;
    std::string error = target.ready() ? "" : "the engine did not load the library";
    for (auto _ : state) {
        if (!error.empty()) break;
        const auto before = live_heap_bytes();
        target.queue_values(values);
        grown = live_heap_bytes() - before;
        delivered += values;
        if (!target.deliver(delivered)) error = "signals lost";
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters[names::bytes_each] = static_cast<double>(grown) / static_cast<double>(values);
}

[[maybe_unused]] const bool registered = [] {
    configure_once(benchmark::RegisterBenchmark(names::memory_pending, pending));
    configure_once(benchmark::RegisterBenchmark(names::memory_seen, seen));
    configure_once(benchmark::RegisterBenchmark(names::memory_connected, connected));
    return true;
}();

} // namespace
} // namespace vora_bench
