// The summary table of bench/table.h: a reporter that keeps every run, the
// instruction counts of bench/profile.sh, and the printing.
#include "table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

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

void print_table(const char* title, const std::vector<Row>& table, const CollectingReporter& results,
                 const InstructionCounts& counts) {
    const auto figure = [&](const Cell& cell) {
        const std::string counter = cell.counter;
        if (counter.rfind(instructions_of, 0) == 0)
            return counts.figure(cell.bench, counter.substr(std::strlen(instructions_of)));
        return results.figure(cell.bench, counter);
    };
    const auto missing = [&](const Cell& cell) -> std::string {
        if (std::string(cell.counter).rfind(instructions_of, 0) != 0) return results.error_of(cell.bench);
        return counts.asked() ? "not counted" : "not counted (make bench or bench-bluez counts)";
    };
    std::printf("\n%s (%u hardware threads)\n\n", title, std::thread::hardware_concurrency());
    const char* format = "%-31s %-31s %11s %11s %8s  %-18s %s\n";
    std::printf(format, "path", "figure", "value", "floor", "x floor", "target", "");
    std::printf(format, "-------------------------------", "-------------------------------", "-----------",
                "-----------", "--------", "------------------", "");
    int missed = 0;
    for (const auto& row : table) {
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

std::function<bool(double, double)> at_most_x(double max_ratio) {
    return [=](double, double ratio) { return ratio <= max_ratio; };
}

std::function<bool(double, double)> at_most(double maximum) {
    return [=](double value, double) { return value <= maximum; };
}

int run_and_print(int argc, char** argv, const char* title, const std::vector<Row>& rows) {
    auto args = with_defaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(title, rows, reporter, InstructionCounts::load(std::getenv("VORA_INSTRUCTIONS")));
    benchmark::Shutdown();
    return 0;
}

} // namespace vora_bench
