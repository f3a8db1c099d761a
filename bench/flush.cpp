// The main thread's side of the notification path: values waiting for an
// object, emitted by its one deferred flush to a script's handler. A thread
// of its own queues each batch as the backend's worker would, while no frame
// runs; then the flush runs on this thread, the engine's main thread.
// Beside it, the engine stand-in's own share: the same signals emitted
// straight from this thread, with the values made as the flush makes them.
#include <cstring>

#include <benchmark/benchmark.h>

#include "engine_target.h"
#include "names.h"
#include "notify_common.h"
#include "support.h"

namespace vora_bench {
namespace {

void flush_queued(benchmark::State& state) {
    EngineTarget target;
    if (!target.ready()) state.SkipWithError("the engine did not load the library");
    std::uint64_t expected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        target.queue_values(notification_batch);
        expected += notification_batch;
        state.ResumeTiming();
        if (!target.deliver(expected)) {
            state.SkipWithError("signals lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * notification_batch));
}

void bare_emission(benchmark::State& state) {
    EngineTarget target;
    if (!target.ready()) state.SkipWithError("the engine did not load the library");
    const godot::StringName signal("value_received");
    const godot::String id = vora::to_engine(device_id);
    const godot::String uuid = vora::to_engine(char_uuid);
    const Bytes value = stamped_value(0);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; target.ready() && i < notification_batch; ++i) {
            godot::PackedByteArray bytes;
            bytes.resize(static_cast<int64_t>(value.size()));
            std::memcpy(bytes.ptrw(), value.data(), value.size());
            target.object()->emit_signal(signal, id, uuid, bytes);
        }
        expected += notification_batch;
        if (!target.deliver(expected)) {
            state.SkipWithError("signals lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * notification_batch));
}

[[maybe_unused]] const bool registered = [] {
    configure_throughput(benchmark::RegisterBenchmark(names::notify_flush_queued, flush_queued));
    configure_throughput(benchmark::RegisterBenchmark(names::emit_bare, bare_emission));
    return true;
}();

} // namespace
} // namespace vora_bench
