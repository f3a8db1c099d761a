// Runs every benchmark, then prints one table of the figures that matter,
// each beside its floor with the ratio and the target it is held to.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "names.h"

namespace vora_bench {
namespace {

// Keeps the run of every benchmark by its plain name (without the argument
// and option suffixes) while the console shows the usual output. Of repeated
// runs the median is kept: thread hand-offs on a shared machine swing
// between regimes, and one lucky or unlucky repetition should not decide.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                runs_[name] = run;
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                runs_[name] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> figure(const std::string& bench, const std::string& counter) const {
        const auto run = runs_.find(bench);
        if (run == runs_.end() || run->second.error_occurred) return std::nullopt;
        const auto value = run->second.counters.find(counter);
        if (value == run->second.counters.end()) return std::nullopt;
        return value->second.value;
    }

    std::string error_of(const std::string& bench) const {
        const auto run = runs_.find(bench);
        if (run == runs_.end()) return "not run";
        return run->second.error_occurred ? run->second.error_message : "";
    }

private:
    std::map<std::string, Run> runs_;
    std::set<std::string> medians_;
};

// Instruction counts per item from bench/profile.sh --figures, by benchmark
// and thread role; read from the file named by VORA_INSTRUCTIONS when set.
class InstructionCounts {
public:
    static InstructionCounts load(const char* path) {
        InstructionCounts counts;
        if (!path) return counts;
        counts.asked_ = true;
        if (FILE* file = std::fopen(path, "r")) {
            char bench[256];
            char role[32];
            double per_item = 0;
            while (std::fscanf(file, "%255s %31s %lf", bench, role, &per_item) == 3)
                counts.figures_[std::string(bench) + " " + role] = per_item;
            std::fclose(file);
        }
        return counts;
    }

    bool asked() const { return asked_; }
    std::optional<double> figure(const std::string& bench, const std::string& role) const {
        const auto found = figures_.find(bench + " " + role);
        if (found == figures_.end()) return std::nullopt;
        return found->second;
    }

private:
    bool asked_ = false;
    std::map<std::string, double> figures_;
};

// Counter names that stand for an instruction count of one thread role.
constexpr const char* instructions_of = "instructions:";
constexpr const char* worker_instructions = "instructions:worker";
constexpr const char* platform_instructions = "instructions:platform";
// The benchmark's own thread: the engine's main thread where one is loaded.
constexpr const char* driver_instructions = "instructions:driver";
// The part of the worker's spent inside the engine stand-in, which Godot
// itself replaces in a game.
constexpr const char* worker_engine_instructions = "instructions:worker-engine";

enum class Unit { rate, nanoseconds, count, bytes, instructions };

struct Cell {
    const char* bench;
    const char* counter;
};

struct Row {
    std::string path;
    std::string figure;
    Cell value;
    Unit unit;
    std::optional<Cell> floor = std::nullopt;
    std::string target = {};  // empty: shown for information
    std::function<bool(double value, double ratio)> meets = {};
    // When set, the figure is value minus this: a path's cost less the
    // stand-in's share of it.
    std::optional<Cell> less = std::nullopt;
};

std::string formatted(double value, Unit unit) {
    char text[64];
    switch (unit) {
    case Unit::rate:
        if (value >= 1e6) std::snprintf(text, sizeof text, "%.2f M/s", value / 1e6);
        else std::snprintf(text, sizeof text, "%.0f k/s", value / 1e3);
        break;
    case Unit::nanoseconds:
        if (value >= 1e6) std::snprintf(text, sizeof text, "%.2f ms", value / 1e6);
        else if (value >= 1e4) std::snprintf(text, sizeof text, "%.1f us", value / 1e3);
        else std::snprintf(text, sizeof text, "%.0f ns", value);
        break;
    case Unit::count: std::snprintf(text, sizeof text, "%.0f", value); break;
    case Unit::bytes: std::snprintf(text, sizeof text, "%.0f B", value); break;
    case Unit::instructions: std::snprintf(text, sizeof text, "%.0f", value); break;
    }
    return text;
}

// How many times the path costs what the floor costs: for a rate the floor's
// rate over the path's, for a time the path's over the floor's.
double ratio_to_floor(double value, double floor, Unit unit) {
    if (unit == Unit::rate) return value > 0 ? floor / value : INFINITY;
    return floor > 0 ? value / floor : INFINITY;
}

std::vector<Row> rows() {
    using namespace names;
    const auto zero = [](double value, double) { return value == 0; };
    const auto rate_of = [](const char* bench) { return Cell{bench, rate}; };
    const auto worker_of = [](const char* bench) { return Cell{bench, worker_cpu}; };
    const auto platform_of = [](const char* bench) { return Cell{bench, platform_ns}; };
    const auto ns = Unit::nanoseconds;
    const auto per_second = Unit::rate;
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
    const auto instructions = [](const char* bench, const char* role) {
        return Cell{bench, role};
    };
    const auto at_most_x = [](double max_ratio) { return [=](double, double ratio) { return ratio <= max_ratio; }; };
    const auto at_most = [](double maximum) { return [=](double value, double) { return value <= maximum; }; };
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
    for (const auto& [path, bench] : {std::pair{"ingestion, 1 device", ingest_1},
                                      std::pair{"ingestion, 100 devices", ingest_100},
                                      std::pair{"ingestion, 10,000 devices", ingest_10000},
                                      std::pair{"ingestion, 10,000, filtered", ingest_filtered_10000}}) {
        table.push_back({path, "advertisements/s, end to end", rate_of(bench), per_second, adverts_floor});
        table.push_back({"", "worker ns/advertisement", worker_of(bench), ns, consumer_floor});
        table.push_back({"", "library ns/adv. on platform thread", platform_of(bench), ns, std::nullopt, "", nullptr,
                         platform_of(world_advert_rate)});
    }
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
    table.insert(table.end(), rest.begin(), rest.end());
    return table;
}

void print_table(const CollectingReporter& results, const InstructionCounts& counts) {
    const auto figure = [&](const Cell& cell) {
        const std::string counter = cell.counter;
        if (counter.rfind(instructions_of, 0) == 0)
            return counts.figure(cell.bench, counter.substr(std::strlen(instructions_of)));
        return results.figure(cell.bench, counter);
    };
    const auto missing = [&](const Cell& cell) -> std::string {
        if (std::string(cell.counter).rfind(instructions_of, 0) != 0) return results.error_of(cell.bench);
        return counts.asked() ? "not counted" : "not counted (make bench counts)";
    };
    std::printf("\nVora BLE event paths against their floor (%u hardware threads)\n\n",
                std::thread::hardware_concurrency());
    const char* format = "%-31s %-31s %11s %11s %8s  %-18s %s\n";
    std::printf(format, "path", "figure", "value", "floor", "x floor", "target", "");
    std::printf(format, "-------------------------------", "-------------------------------", "-----------",
                "-----------", "--------", "------------------", "");
    int missed = 0;
    for (const auto& row : rows()) {
        auto value = figure(row.value);
        if (value && row.less) {
            const auto share = figure(*row.less);
            value = share ? std::optional<double>(*value - *share) : std::nullopt;
        }
        std::string shown = value ? formatted(*value, row.unit) : "-";
        std::string floor_text;
        std::string ratio_text;
        double ratio = 1;
        if (row.floor) {
            if (const auto floor = figure(*row.floor)) {
                floor_text = formatted(*floor, row.unit);
                if (value) {
                    ratio = ratio_to_floor(*value, *floor, row.unit);
                    char text[32];
                    std::snprintf(text, sizeof text, "%.1f", ratio);
                    ratio_text = text;
                }
            }
        }
        std::string verdict;
        if (!value) {
            verdict = missing(row.value);
            if (verdict.empty()) verdict = "no figure";
        } else if (row.meets) {
            const bool ok = row.meets(*value, ratio);
            missed += ok ? 0 : 1;
            verdict = ok ? "met" : "MISSED";
        }
        std::printf(format, row.path.c_str(), row.figure.c_str(), shown.c_str(), floor_text.c_str(), ratio_text.c_str(),
                    row.target.c_str(), verdict.c_str());
    }
    std::printf("\n%s\n", missed == 0 ? "Every target is met." : "Some targets are missed (see MISSED).");
}

// Defaults for a run that should finish in about a minute and hold up on a
// busy machine: every throughput run three times, the median reported. Flags
// on the command line win, so a profiling run can ask for one short pass.
std::vector<char*> with_defaults(int argc, char** argv) {
    static const char* defaults[] = {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                                     "--benchmark_min_time=0.5"};
    std::vector<char*> args(argv, argv + argc);
    for (const char* flag : defaults) {
        const std::string name(flag, std::strchr(flag, '=') - flag);
        bool given = false;
        for (int i = 1; i < argc; ++i) given = given || std::strncmp(argv[i], name.c_str(), name.size()) == 0;
        if (!given) args.push_back(const_cast<char*>(flag));
    }
    return args;
}

} // namespace
} // namespace vora_bench

int main(int argc, char** argv) {
    auto args = vora_bench::with_defaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    vora_bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    vora_bench::print_table(reporter, vora_bench::InstructionCounts::load(std::getenv("VORA_INSTRUCTIONS")));
    benchmark::Shutdown();
    return 0;
}
