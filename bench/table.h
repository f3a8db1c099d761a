// The summary table every benchmark program of bench/ prints after its runs:
// each figure beside its floor, with the ratio and the target it is held to.
// Figures come from the benchmarks' counters, or, for instruction counts,
// from the file bench/profile.sh --figures wrote (named by VORA_INSTRUCTIONS).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vora_bench {

// Counter names that stand for an instruction count of one thread role.
inline constexpr const char* instructions_of = "instructions:";
inline constexpr const char* worker_instructions = "instructions:worker";
inline constexpr const char* platform_instructions = "instructions:platform";
// The benchmark's own thread: the engine's main thread where one is loaded.
inline constexpr const char* driver_instructions = "instructions:driver";
// The part of the worker's spent inside the engine stand-in, which Godot
// itself replaces in a game.
inline constexpr const char* worker_engine_instructions = "instructions:worker-engine";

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

// Targets: at most `max_ratio` times the floor, or at most `maximum`.
std::function<bool(double, double)> at_most_x(double max_ratio);
std::function<bool(double, double)> at_most(double maximum);

// Runs the benchmarks the command line selects (with this program's
// defaults for repetitions and run time), then prints `rows` under `title`.
int run_and_print(int argc, char** argv, const char* title, const std::vector<Row>& rows);

} // namespace vora_bench
