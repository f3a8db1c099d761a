#include "support.h"

#include "names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vora_bench {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t cpu_ns(clockid_t clock) {
    timespec at{};
    if (clock_gettime(clock, &at) != 0) return -1;
    return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

std::int64_t process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
    return (micros(usage.ru_utime) + micros(usage.ru_stime)) * 1000;
}

pid_t this_thread_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// As pthread_getcpuclockid makes it, for threads we hold no handle of.
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<std::uint32_t>(tid) << 3) | 6u); }

std::int64_t context_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::int64_t total = 0;
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) {
                total += std::stoll(line.substr(std::strlen(key)));
                found = true;
            }
        }
    }
    return found ? total : -1;
}

namespace {

template <class Each>
void for_each_thread(Each each) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        each(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    closedir(tasks);
}

} // namespace

std::int64_t process_context_switches() {
    std::int64_t total = 0;
    for_each_thread([&](pid_t tid) {
        const auto n = context_switches(tid);
        if (n > 0) total += n;
    });
    return total;
}

std::size_t live_threads() {
    std::size_t n = 0;
    for_each_thread([&](pid_t) { ++n; });
    return n;
}

ThreadTimes thread_times() {
    ThreadTimes times;
    for_each_thread([&](pid_t tid) {
        const auto used = cpu_ns(thread_clock(tid));
        if (used >= 0) times[tid] = used;
    });
    return times;
}

CpuSplit cpu_between(const ThreadTimes& before, const ThreadTimes& after, pid_t driver, pid_t worker) {
    CpuSplit split;
    for (const auto& [tid, used] : after) {
        const auto earlier = before.find(tid);
        const auto spent = used - (earlier == before.end() ? 0 : earlier->second);
        (tid == driver ? split.driver : tid == worker ? split.worker : split.platform) += spent;
    }
    return split;
}

void report_split(benchmark::State& state, const CpuSplit& split, double items) {
    state.counters[names::driver_ns] = static_cast<double>(split.driver) / items;
    state.counters[names::worker_cpu] = static_cast<double>(split.worker) / items;
    state.counters[names::platform_ns] = static_cast<double>(split.platform) / items;
}

void Arrivals::bump() {
    const auto reached = count_.fetch_add(1) + 1;
    if (reached >= target_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
}

bool Arrivals::wait_for(std::uint64_t target, std::chrono::milliseconds bound) {
    target_.store(target);
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return count_.load() >= target; });
}

void LatencyLog::record(std::int64_t ns) noexcept {
    const auto at = size_.load(std::memory_order_relaxed);
    if (at >= samples_.size()) return;
    samples_[at] = ns;
    size_.store(at + 1, std::memory_order_release);
}

double LatencyLog::percentile(double p) const {
    std::vector<std::int64_t> kept(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(size()));
    if (kept.empty()) return 0;
    const auto rank = std::min(kept.size() - 1, static_cast<std::size_t>(p * static_cast<double>(kept.size())));
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(rank), kept.end());
    return static_cast<double>(kept[rank]);
}

void report_latency(benchmark::State& state, const LatencyLog& log) {
    state.counters[names::p50] = log.percentile(0.50);
    state.counters[names::p99] = log.percentile(0.99);
}

namespace {

// Set by bench/profile.sh: every throughput and single run makes exactly
// this many iterations, once, so that two counted runs differ by whole
// batches. Zero when not set.
benchmark::IterationCount fixed_iterations() {
    const char* text = std::getenv("VORA_BENCH_ITERATIONS");
    const long long n = text ? std::atoll(text) : 0;
    return n > 0 ? static_cast<benchmark::IterationCount>(n) : 0;
}

} // namespace

void configure_throughput(benchmark::internal::Benchmark* benchmark) {
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
    if (const auto n = fixed_iterations()) benchmark->Iterations(n)->Repetitions(1);
}

void configure_latency(benchmark::internal::Benchmark* benchmark) {
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
}

void configure_once(benchmark::internal::Benchmark* benchmark) {
    const auto n = fixed_iterations();
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(n ? n : 1)->Repetitions(1);
}

Bytes stamped_value(std::int64_t sent_ns) {
    Bytes bytes(value_size, 0x5A);
    std::memcpy(bytes.data(), &sent_ns, sizeof sent_ns);
    return bytes;
}

std::int64_t stamp_of(const Bytes& bytes) {
    std::int64_t sent = -1;
    if (bytes.size() >= sizeof sent) std::memcpy(&sent, bytes.data(), sizeof sent);
    return sent;
}

const std::string device_id = "C0:FF:EE:00:00:01";
const std::string char_uuid = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string service_uuid = "0000180d-0000-1000-8000-00805f9b34fb";

} // namespace vora_bench
