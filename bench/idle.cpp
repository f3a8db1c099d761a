// What a backend costs while nothing happens: a backend that scanned,
// connected and subscribed must not wake at all while the air is quiet, and
// one that never received a request must not even have a thread.
#include <thread>

#include <benchmark/benchmark.h>

#include "adverts.h"
#include "names.h"
#include "rig.h"

namespace vora_bench {
namespace {

using winrt_sim::world;

// Setup is chained through error, so the first step that fails keeps the later ones from running
// and SkipWithError then keeps the timed loop from being entered. The single notification proves
// the subscription works before silence is measured.
void idle_after_work(benchmark::State& state) {
    Rig rig;
    const auto sensor = add_sensor(address_base + 1);
    std::string error = rig.scan({});
    if (error.empty()) {
        world().advertise(winrt_sim::Advertisement{sensor.address()}.with_name(u"Vora HR"));
        if (!rig.sink().devices.wait_for(1)) error = "the sensor was not reported";
    }
    if (error.empty()) error = rig.connect_and_subscribe(sensor.address());
    if (error.empty()) {
        measurement_of(sensor).notify(stamped_value(now_ns()));
        if (!rig.sink().values.wait_for(1)) error = "no notification";
    }
    // Settling comes last so that work left over from the scan, the connection or the notification
    // is not charged to the idle second.
    if (error.empty()) error = rig.settle();
    if (!error.empty()) state.SkipWithError(error.c_str());
    const clockid_t worker = rig.sink().worker_clock();
    const pid_t worker_tid = rig.sink().worker_tid();
    for (auto _ : state) {
        // The process clock is read last before the sleep and first after it, so the cost of the
        // other readings stays out of the process figure.
        const auto worker_cpu = cpu_ns(worker);
        const auto worker_switches = context_switches(worker_tid);
        const auto process_cpu = process_cpu_ns();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters[names::process_cpu] = static_cast<double>(process_cpu_ns() - process_cpu);
        state.counters[names::worker_wakeups] = static_cast<double>(context_switches(worker_tid) - worker_switches);
        state.counters[names::worker_cpu] = static_cast<double>(cpu_ns(worker) - worker_cpu);
    }
}

void no_request(benchmark::State& state) {
    world().reset();
    std::int64_t started = 0;
    for (auto _ : state) {
        // The process already has threads of its own, so only the difference counts. The second
        // reading is taken while the backend still exists and after the three queries, so a thread
        // started by any of them would show.
        const auto before = static_cast<std::int64_t>(live_threads());
        auto backend = vora::make_backend(std::make_shared<BenchSink>());
        benchmark::DoNotOptimize(backend->state());
        benchmark::DoNotOptimize(backend->state_name());
        benchmark::DoNotOptimize(backend->authorization());
        started = static_cast<std::int64_t>(live_threads()) - before;
        backend.reset();
    }
    state.counters[names::threads_started] = static_cast<double>(started);
}

// Initialising this constant registers both benchmarks before main runs them; its value is not
// read.
[[maybe_unused]] const bool registered = [] {
    configure_once(benchmark::RegisterBenchmark(names::idle_connected, idle_after_work));
    configure_once(benchmark::RegisterBenchmark(names::idle_unused, no_request));
    return true;
}();

} // namespace
} // namespace vora_bench
