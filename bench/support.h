// What every benchmark of this program shares: clocks, per-thread CPU and
// wake-up readings, an arrival counter the measured path bumps cheaply, a
// latency log, and the payloads that both the library and its floor carry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace vora_bench {

using Bytes = std::vector<std::uint8_t>;

// ---- clocks and thread readings -------------------------------------------------

std::int64_t now_ns();  // steady clock
std::int64_t cpu_ns(clockid_t clock);
std::int64_t process_cpu_ns();  // user + system time of every thread, getrusage
pid_t this_thread_tid();
// The CPU clock of any thread of this process.
clockid_t thread_clock(pid_t tid);
// Voluntary plus involuntary context switches of one thread of this process:
// a thread that never wakes up never adds one.
std::int64_t context_switches(pid_t tid);
// Context switches summed over every thread of this process.
std::int64_t process_context_switches();
std::size_t live_threads();

// CPU time of every thread of this process, by thread id.
using ThreadTimes = std::map<pid_t, std::int64_t>;
ThreadTimes thread_times();

// Where the CPU time between two readings went: the thread driving the
// world (the benchmark's own), the backend's worker, and everything else,
// which is the stand-in's platform threads.
struct CpuSplit {
    std::int64_t driver = 0;
    std::int64_t worker = 0;
    std::int64_t platform = 0;
};
CpuSplit cpu_between(const ThreadTimes& before, const ThreadTimes& after, pid_t driver, pid_t worker);
// Adds the split's time per item to the benchmark's counters.
void report_split(benchmark::State& state, const CpuSplit& split, double items);

// ---- arrivals ------------------------------------------------------------------

// Counts what reached the end of a path. Counting costs the path one atomic
// add; the waiter is only woken once its target has been reached, so a batch
// measures the path and not the signalling.
class Arrivals {
public:
    void bump();
    std::uint64_t count() const { return count_.load(); }
    // False when the count did not reach `target` within the bound (only a
    // hang gets there).
    bool wait_for(std::uint64_t target, std::chrono::milliseconds bound = std::chrono::seconds(30));

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// ---- latency -------------------------------------------------------------------

// Samples of one writer thread, read once the writer's arrivals show they are
// complete. Samples beyond the capacity are not kept.
class LatencyLog {
public:
    explicit LatencyLog(std::size_t capacity) : samples_(capacity) {}
    void record(std::int64_t ns) noexcept;
    std::size_t size() const { return size_.load(); }
    // The p-th fraction (0.5 median, 0.99) of the samples kept so far.
    double percentile(double p) const;

private:
    std::vector<std::int64_t> samples_;
    std::atomic<std::size_t> size_{0};
};

// Samples per latency figure.
constexpr std::size_t latency_samples = 10000;

void report_latency(benchmark::State& state, const LatencyLog& log);

// ---- benchmark settings ----------------------------------------------------------

// Throughput runs take as many batches as --benchmark_min_time asks for and
// are repeated as --benchmark_repetitions says (main sets both unless given).
void configure_throughput(benchmark::internal::Benchmark* benchmark);
// Latency runs take their samples in one iteration.
void configure_latency(benchmark::internal::Benchmark* benchmark);
// Idle and memory readings are single measurements.
void configure_once(benchmark::internal::Benchmark* benchmark);

// ---- payloads ------------------------------------------------------------------

// A heart rate sensor's notification filling the default ATT MTU: the send
// time travels in the first eight bytes so the receiving end can tell the
// latency without any shared state.
constexpr std::size_t value_size = 20;
Bytes stamped_value(std::int64_t sent_ns);
std::int64_t stamp_of(const Bytes& bytes);  // -1 when the bytes carry none

constexpr std::uint64_t address_base = 0xC0FFEE000000ull;
extern const std::string device_id;   // of address_base + 1, the connected peripheral
extern const std::string char_uuid;   // heart rate measurement
extern const std::string service_uuid;  // heart rate service

} // namespace vora_bench
