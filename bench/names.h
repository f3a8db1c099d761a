// Benchmark and counter names, shared by the benchmarks that report them and
// the summary table that reads them back.
#pragma once

namespace vora_bench::names {

// ---- benchmarks ----
inline constexpr const char* floor_notify_rate = "floor/notification/throughput";
// The summary table looks a run up by this exact text. A name no run was registered under still
// compiles, and its row shows "-" and "not run".
inline constexpr const char* floor_notify_queued = "floor/notification/queued";
inline constexpr const char* floor_notify_latency = "floor/notification/latency";
inline constexpr const char* floor_advert_rate = "floor/advertisement/throughput";
inline constexpr const char* floor_advert_queued = "floor/advertisement/queued";

// The device count is part of the name, not a benchmark argument: the reporter keys runs on the
// function name without argument suffixes, so counts passed as arguments would overwrite one
// another.
inline constexpr const char* ingest_1 = "ingestion/unfiltered/devices:1";
inline constexpr const char* ingest_100 = "ingestion/unfiltered/devices:100";
inline constexpr const char* ingest_10000 = "ingestion/unfiltered/devices:10000";
inline constexpr const char* ingest_queued_10000 = "ingestion/queued/devices:10000";
// Keep names free of spaces and within 255 characters, because the instruction counts file is read
// back with "%255s".
inline constexpr const char* ingest_filtered_10000 = "ingestion/filtered/devices:10000";
inline constexpr const char* world_advert_rate = "stand-in/advertisement/bare-handler";

inline constexpr const char* notify_sink_rate = "notification/sink/throughput";
// The worker is held while a batch of 10000 is posted and the platform threads drain, and timing
// resumes just before its release, so sending is left out of the figure.
inline constexpr const char* notify_sink_queued = "notification/sink/queued";
inline constexpr const char* notify_sink_latency = "notification/sink/latency";
// The engine's queue runs after each batch with timing paused, so the rate includes queuing the
// signals but not delivering them to the script.
inline constexpr const char* notify_engine_rate = "notification/engine-queue/throughput";
inline constexpr const char* notify_engine_queued = "notification/engine-queue/queued";
inline constexpr const char* notify_engine_latency = "notification/engine-queue/latency";
inline constexpr const char* notify_flush_queued = "notification/engine-flush/queued";
inline constexpr const char* emit_bare = "stand-in/emission/bare";
inline constexpr const char* world_notify_rate = "stand-in/notification/bare-handler/throughput";
inline constexpr const char* world_notify_latency = "stand-in/notification/bare-handler/latency";

// The BlueZ backend (bench/bluez).
inline constexpr const char* bluez_advert_queued = "bluez/advertisement/queued";
inline constexpr const char* bluez_notify_queued = "bluez/notification/queued";
inline constexpr const char* bluez_decode_value = "bluez/notification/decode-value";
inline constexpr const char* bluez_decode_advert_1 = "bluez/advertisement/decode-and-merge/devices:1";
inline constexpr const char* bluez_decode_advert_100 = "bluez/advertisement/decode-and-merge/devices:100";
// What Linux costs before the backend: the same signals through sd-bus and
// its leanest read (the floor), and through libdbus-1 (a peer).
inline constexpr const char* linux_floor_advert_queued = "linux-floor/advertisement/queued";
inline constexpr const char* linux_floor_notify_queued = "linux-floor/notification/queued";
inline constexpr const char* libdbus_advert_queued = "libdbus/advertisement/queued";
inline constexpr const char* libdbus_notify_queued = "libdbus/notification/queued";

inline constexpr const char* idle_connected = "idle/scanned-and-connected";
inline constexpr const char* idle_unused = "idle/no-request";

inline constexpr const char* memory_seen = "memory/seen-devices";
inline constexpr const char* memory_connected = "memory/connected-devices";
inline constexpr const char* memory_pending = "memory/pending-values";

// ---- counters ----
inline constexpr const char* rate = "items_per_second";
// In a nanoseconds row the ratio is path over floor, so 3000 ns against 1500 ns shows 2.0; a rate
// row divides the other way round.
inline constexpr const char* p50 = "p50_ns";
inline constexpr const char* p99 = "p99_ns";
// CPU per item of the thread driving the world, of the backend's worker (or
// the floor's consumer), and of the stand-in's platform threads.
inline constexpr const char* driver_ns = "driver_ns";
// The queued runs sum the worker's clock over the iterations and divide by the items: 60000000 ns
// over 3 batches of 10000 gives 2000 ns.
inline constexpr const char* worker_cpu = "worker_ns";
inline constexpr const char* platform_ns = "platform_ns";
inline constexpr const char* worker_wakeups = "worker_wakeups";
inline constexpr const char* process_cpu = "process_cpu";
inline constexpr const char* threads_started = "threads_started";
// A finished run that did not set the counter a row asks for shows "-" and "no figure".
inline constexpr const char* bytes_each = "bytes_each";
inline constexpr const char* stand_in_bytes_each = "stand_in_bytes_each";

} // namespace vora_bench::names
