// The notification path: a ValueChanged raised on a platform thread, read
// there, carried to the worker, checked against the subscription and handed
// to the sink as value_received — the benchmark's own sink, or GodotEvents
// queuing the signal for the engine's main thread. Beside it, the stand-in's
// own share: the same notifications delivered to a bare handler that reads
// the value the way the library does.
#include <benchmark/benchmark.h>

#include "engine_target.h"
#include "names.h"
#include "notify_common.h"
#include "rig.h"

namespace vora_bench {
namespace {

using winrt_sim::world;

// The path ends at the benchmark's sink.
struct AtSink {
    std::shared_ptr<vora::Events> events() const { return nullptr; }
    bool ready() const { return true; }
    bool deliver(std::uint64_t) { return true; }
};

// The path ends in the engine's deferred queue; the queue is run between
// batches, untimed, to check that every signal reaches the script.
struct AtEngine {
    EngineTarget target;
    std::shared_ptr<vora::Events> events() const { return target.events(); }
    bool ready() const { return target.ready(); }
    bool deliver(std::uint64_t expected) { return target.deliver(expected); }
};

// A backend connected to the sensor and subscribed to its measurement.
template <class End>
struct Subscribed {
    End end;
    Rig rig{end.events()};
    winrt_sim::Peripheral sensor = add_sensor(address_base + 1);
    std::string error = end.ready() ? rig.connect_and_subscribe(sensor.address()) : "the engine did not load the library";
    winrt_sim::Characteristic measurement = measurement_of(sensor);

    // Runs the engine's queue, untimed; false when a signal went missing.
    bool deliver(benchmark::State& state) {
        state.PauseTiming();
        const bool all = end.deliver(rig.sink().values.count());
        state.ResumeTiming();
        return all;
    }
};

template <class End>
void streaming(benchmark::State& state) {
    Subscribed<End> s;
    if (!s.error.empty()) state.SkipWithError(s.error.c_str());
    const auto before = thread_times();
    for (auto _ : state) {
        if (!send_batch(s.measurement, s.rig.sink().values) || !s.deliver(state)) {
            state.SkipWithError("notifications lost");
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations() * notification_batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    report_split(state, cpu_between(before, thread_times(), this_thread_tid(), s.rig.sink().worker_tid()), items);
}

// The worker's own capacity: notifications read and posted while the worker
// is held, then checked and delivered back to back.
template <class End>
void queued(benchmark::State& state) {
    Subscribed<End> s;
    if (!s.error.empty()) state.SkipWithError(s.error.c_str());
    const clockid_t worker = s.rig.sink().worker_clock();
    std::int64_t worker_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error = s.rig.hold_worker();
        const auto target = s.rig.sink().values.count() + notification_batch;
        for (std::size_t i = 0; i < notification_batch; ++i) s.measurement.notify(stamped_value(now_ns()));
        if (error.empty() && !world().drain()) error = "the platform threads did not go idle";
        const auto before = cpu_ns(worker);
        state.ResumeTiming();
        s.rig.release_worker();
        if (error.empty() && !s.rig.sink().values.wait_for(target)) error = "notifications lost";
        worker_cpu += cpu_ns(worker) - before;
        if (error.empty() && !s.deliver(state)) error = "signals lost";
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations() * notification_batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    state.counters[names::worker_cpu] = static_cast<double>(worker_cpu) / items;
}

template <class End>
void latency(benchmark::State& state) {
    Subscribed<End> s;
    if (!s.error.empty()) state.SkipWithError(s.error.c_str());
    LatencyLog log(latency_samples);
    s.rig.sink().log_latency(&log);
    for (auto _ : state) {
        if (!send_one_by_one(s.measurement, s.rig.sink().values) || !s.deliver(state)) {
            state.SkipWithError("notifications lost");
            break;
        }
    }
    s.rig.sink().log_latency(nullptr);
    report_latency(state, log);
}

void stand_in_streaming(benchmark::State& state) {
    world().reset();
    const auto sensor = add_sensor(address_base + 1);
    BareSubscriber bare(sensor, nullptr);
    if (!bare.error().empty()) state.SkipWithError(bare.error().c_str());
    const auto before = thread_times();
    for (auto _ : state) {
        if (!send_batch(measurement_of(sensor), bare.arrivals())) {
            state.SkipWithError("notifications lost");
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations() * notification_batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    report_split(state, cpu_between(before, thread_times(), this_thread_tid(), 0), items);
}

void stand_in_latency(benchmark::State& state) {
    world().reset();
    const auto sensor = add_sensor(address_base + 1);
    LatencyLog log(latency_samples);
    BareSubscriber bare(sensor, &log);
    if (!bare.error().empty()) state.SkipWithError(bare.error().c_str());
    for (auto _ : state) {
        if (!send_one_by_one(measurement_of(sensor), bare.arrivals())) {
            state.SkipWithError("notifications lost");
            break;
        }
    }
    report_latency(state, log);
}

[[maybe_unused]] const bool registered = [] {
    configure_throughput(benchmark::RegisterBenchmark(names::notify_sink_rate, streaming<AtSink>));
    configure_throughput(benchmark::RegisterBenchmark(names::notify_sink_queued, queued<AtSink>));
    configure_latency(benchmark::RegisterBenchmark(names::notify_sink_latency, latency<AtSink>));
    configure_throughput(benchmark::RegisterBenchmark(names::notify_engine_rate, streaming<AtEngine>));
    configure_throughput(benchmark::RegisterBenchmark(names::notify_engine_queued, queued<AtEngine>));
    configure_latency(benchmark::RegisterBenchmark(names::notify_engine_latency, latency<AtEngine>));
    configure_throughput(benchmark::RegisterBenchmark(names::world_notify_rate, stand_in_streaming));
    configure_latency(benchmark::RegisterBenchmark(names::world_notify_latency, stand_in_latency));
    return true;
}();

} // namespace
} // namespace vora_bench
