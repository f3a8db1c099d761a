// Runs every benchmark of the Windows backend's event paths, then prints one
// table of the figures that matter, each beside its floor with the ratio and
// the target it is held to.
#include <utility>
#include <vector>

#include "names.h"
#include "table.h"

namespace vora_bench {
namespace {

// Describes the table without holding any figure: a Cell names a benchmark and one of its
// counters, to be looked up after the run. The order of the rows matters, because a row with an
// empty first string belongs to the path named above it.
std::vector<Row> rows() {
    using namespace names;
    // Exact comparison with zero is sound here because the counters judged by it are integer
    // differences turned into doubles: no wake-up gives exactly 0, a single one gives 1 and misses
    // the target.
    const auto zero = [](double value, double) { return value == 0; };
    // The rate is the items_per_second counter that the library derives from SetItemsProcessed, so
    // a benchmark that does not call it has nothing for this cell to read.
    const auto rate_of = [](const char* bench) { return Cell{bench, rate}; };
    const auto worker_of = [](const char* bench) { return Cell{bench, worker_cpu}; };
    const auto platform_of = [](const char* bench) { return Cell{bench, platform_ns}; };
    const auto ns = Unit::nanoseconds;
    const auto per_second = Unit::rate;
    // Floors come in two modes, and a row must use the one that matches its benchmark: streaming
    // runs against the throughput floor, runs with a held worker against the queued floor. Mixing
    // them would compare a worker that may wait for input with one that has its whole batch ready.
    const Cell adverts_floor = rate_of(floor_advert_rate);
    const Cell adverts_floor_queued = rate_of(floor_advert_queued);
    const Cell consumer_floor = worker_of(floor_advert_rate);
    const Cell consumer_floor_queued = worker_of(floor_advert_queued);
    const Cell notes_floor = rate_of(floor_notify_rate);
    const Cell notes_floor_queued = rate_of(floor_notify_queued);
    const Cell notes_consumer_floor = worker_of(floor_notify_rate);
    const Cell notes_consumer_floor_queued = worker_of(floor_notify_queued);
    const Cell p50_floor{floor_notify_latency, p50};
    const Cell p99_floor{floor_notify_latency, p99};

    // Instructions per item, counted under callgrind: the figures the targets
    // are judged by. Times below are context.
    const auto instr = Unit::instructions;
    // The role is the counter that says whose instructions are meant, so one run can fill several
    // rows: ingest_queued_10000 gives parsing on the platform threads and merging on the worker.
    const auto instructions = [](const char* bench, const char* role) {
        return Cell{bench, role};
    };
    // Both instruction floors come from the queued runs, as do the figures set against them below.
    const Cell floor_notes_instr = instructions(floor_notify_queued, worker_instructions);
    const Cell floor_adverts_instr = instructions(floor_advert_queued, worker_instructions);
    std::vector<Row> table = {
        {"floor: bare queue, 1 consumer", "consumer instr./notification", floor_notes_instr, instr},
        {"", "consumer instr./advertisement", floor_adverts_instr, instr},
        {"advertisement, platform thread", "library instr./adv. (parsing)",
         instructions(ingest_queued_10000, platform_instructions), instr, std::nullopt, "<= 1,600", at_most(1600),
         instructions(world_advert_rate, platform_instructions)},
        {"advertisement, worker", "worker instr./adv., 10,000 dev.", instructions(ingest_queued_10000, worker_instructions),
         instr, floor_adverts_instr, "<= 2x", at_most_x(2)},
        {"notification -> engine queue", "worker instr./notification", instructions(notify_engine_queued, worker_instructions),
         instr, floor_notes_instr, "<= 3x", at_most_x(3)},
        {"", "library instr./notif. (no engine)", instructions(notify_engine_queued, worker_instructions), instr,
         floor_notes_instr, "", nullptr, instructions(notify_engine_queued, worker_engine_instructions)},
        {"", "engine stand-in instr./notif.", instructions(notify_engine_queued, worker_engine_instructions), instr},
        {"flush on the main thread", "main thread instr./value emitted", instructions(notify_flush_queued, driver_instructions),
         instr, floor_notes_instr},
        {"", "library instr./value (no engine)", instructions(notify_flush_queued, driver_instructions), instr, floor_notes_instr,
         "", nullptr, instructions(emit_bare, driver_instructions)},
        {"stand-in alone: emit_signal", "main thread instr./value", instructions(emit_bare, driver_instructions), instr},
        {"notification -> sink", "worker instr./notification", instructions(notify_sink_queued, worker_instructions), instr,
         floor_notes_instr, "<= 3x", at_most_x(3)},
        {"notification, platform thread", "library instr./notification",
         instructions(notify_sink_queued, platform_instructions), instr, std::nullopt, "", nullptr,
         instructions(world_notify_rate, platform_instructions)},
        {"stand-in alone: bare handler", "platform instr./advertisement", instructions(world_advert_rate, platform_instructions),
         instr},
        {"", "platform instr./notification", instructions(world_notify_rate, platform_instructions), instr},

        {"floor: bare queue, 1 consumer", "notifications/s, streaming", notes_floor, per_second},
        {"", "notifications/s, back to back", notes_floor_queued, per_second},
        {"", "notification latency p50", p50_floor, ns},
        {"", "notification latency p99", p99_floor, ns},
        {"", "advertisements/s, streaming", adverts_floor, per_second},
        {"", "advertisements/s, back to back", adverts_floor_queued, per_second},
    };
    // Each pair holds a row heading and a benchmark name, and both decay to const char*, which
    // gives the braced list the single element type it needs. The four benchmarks yield three rows
    // each, twelve in all, and the filtered run is held against the same floor as the unfiltered
    // ones.
    for (const auto& [path, bench] : {std::pair{"ingestion, 1 device", ingest_1},
                                      std::pair{"ingestion, 100 devices", ingest_100},
                                      std::pair{"ingestion, 10,000 devices", ingest_10000},
                                      std::pair{"ingestion, 10,000, filtered", ingest_filtered_10000}}) {
        // Only the first of the three rows carries the heading, so these calls have to stay
        // together and in this order.
        table.push_back({path, "advertisements/s, end to end", rate_of(bench), per_second, adverts_floor});
        table.push_back({"", "worker ns/advertisement", worker_of(bench), ns, consumer_floor});
        table.push_back({"", "library ns/adv. on platform thread", platform_of(bench), ns, std::nullopt, "", nullptr,
                         platform_of(world_advert_rate)});
    }
    // Kept apart from the first list because the ingestion rows built in the loop go between the
    // two. Rates and worker times here follow the same pairing of streaming and queued floors. In
    // the idle group the worker's CPU and wake-ups must be exactly zero, while the process figure
    // has no target: it also includes the benchmark's own thread going to sleep and waking. The
    // memory rows have neither floor nor target and are plain figures.
    const std::vector<Row> rest = {
        {"ingestion, worker back to back", "advertisements/s, 10,000 devices", rate_of(ingest_queued_10000), per_second,
         adverts_floor_queued},
        {"", "worker ns/advertisement", worker_of(ingest_queued_10000), ns, consumer_floor_queued},
        {"stand-in alone: bare handler", "advertisements/s", rate_of(world_advert_rate), per_second, adverts_floor},
        {"", "platform ns/advertisement", platform_of(world_advert_rate), ns},
        {"", "raising ns/advertisement", {world_advert_rate, driver_ns}, ns},

        {"notification -> sink", "notifications/s, end to end", rate_of(notify_sink_rate), per_second, notes_floor},
        {"", "worker ns/notification", worker_of(notify_sink_rate), ns, notes_consumer_floor},
        {"", "library ns/notif. on platform thread", platform_of(notify_sink_rate), ns, std::nullopt, "", nullptr,
         platform_of(world_notify_rate)},
        {"", "latency p50", {notify_sink_latency, p50}, ns, p50_floor},
        {"", "latency p99", {notify_sink_latency, p99}, ns, p99_floor},
        {"notification -> sink, back to back", "notifications/s, worker", rate_of(notify_sink_queued), per_second,
         notes_floor_queued},
        {"", "worker ns/notification", worker_of(notify_sink_queued), ns, notes_consumer_floor_queued},
        {"notification -> engine queue", "notifications/s, end to end", rate_of(notify_engine_rate), per_second,
         notes_floor},
        {"", "worker ns/notification", worker_of(notify_engine_rate), ns, notes_consumer_floor},
        {"", "latency p50", {notify_engine_latency, p50}, ns, p50_floor},
        {"", "latency p99", {notify_engine_latency, p99}, ns, p99_floor},
        {"notification -> engine, back to back", "notifications/s, worker", rate_of(notify_engine_queued), per_second,
         notes_floor_queued},
        {"", "worker ns/notification", worker_of(notify_engine_queued), ns, notes_consumer_floor_queued},
        {"flush on the main thread", "values/s emitted", rate_of(notify_flush_queued), per_second, notes_floor_queued},
        {"stand-in alone: bare handler", "notifications/s", rate_of(world_notify_rate), per_second, notes_floor},
        {"", "platform ns/notification", platform_of(world_notify_rate), ns},
        {"", "raising ns/notification", {world_notify_rate, driver_ns}, ns},
        {"", "latency p50", {world_notify_latency, p50}, ns, p50_floor},
        {"", "latency p99", {world_notify_latency, p99}, ns, p99_floor},

        {"idle 1 s, scanned + connected", "worker CPU", {idle_connected, worker_cpu}, ns, std::nullopt, "0", zero},
        {"", "worker wake-ups", {idle_connected, worker_wakeups}, Unit::count, std::nullopt, "0", zero},
        {"", "process CPU, all threads", {idle_connected, process_cpu}, ns},
        {"backend without a request", "threads started", {idle_unused, threads_started}, Unit::count, std::nullopt,
         "0", zero},

        {"memory", "per seen device", {memory_seen, bytes_each}, Unit::bytes},
        {"", "stand-in call log, per advert", {memory_seen, stand_in_bytes_each}, Unit::bytes},
        {"", "per connected device record", {memory_connected, bytes_each}, Unit::bytes},
        {"", "per value waiting for the main thread", {memory_pending, bytes_each}, Unit::bytes},
    };
    // Appending last gives the final order: instructions and floors, then ingestion by device
    // count, then everything else.
    table.insert(table.end(), rest.begin(), rest.end());
    return table;
}

} // namespace
} // namespace vora_bench

// The rows are built before run_and_print is entered, which works because they hold only names and
// checks. The benchmarks themselves were registered earlier, during static initialisation, and the
// result of the run becomes the exit status.
int main(int argc, char** argv) {
    return vora_bench::run_and_print(argc, argv, "Vora BLE event paths against their floor", vora_bench::rows());
}
