// An Events sink for the benchmarks: it counts what arrives, logs the latency
// carried by stamped values, and remembers which thread calls it, which is
// the backend's worker. Given another sink, it hands every event on first, so
// counts and latencies then include that sink's work.
#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/events.h"
#include "support.h"

namespace vora_bench {

class BenchSink : public vora::Events {
public:
    explicit BenchSink(std::shared_ptr<vora::Events> next = nullptr) : next_(std::move(next)) {}

    Arrivals states, devices, links, discovered, values, ops, diagnostics;
    // Of those: connection changes that were not a link coming up, and
    // operations that did not succeed.
    std::atomic<std::uint64_t> links_not_up{0}, ops_failed{0};

    // When set, every value's stamp is turned into a latency sample.
    void log_latency(LatencyLog* log) { latencies_.store(log); }

    // The calling thread's CPU clock and id, known once the first event came.
    bool worker_known() const { return worker_known_.load(); }
    clockid_t worker_clock() const { return thread_clock(worker_tid_); }
    pid_t worker_tid() const { return worker_tid_; }

    std::string last_diagnostic() const;

    // Makes the next adapter_state_changed keep the worker until
    // release_worker(), so that what is posted meanwhile queues up and then
    // runs back to back. The held event is counted before it blocks.
    void hold_worker();
    bool wait_worker_held(std::chrono::milliseconds bound = std::chrono::seconds(30));
    void release_worker();

    void adapter_state_changed(std::int32_t state) override;
    void device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                      const vora::AdvertData& adv) override;
    void connection_changed(const std::string& id, bool connected, const std::string& reason) override;
    void services_discovered(const std::string& id, const std::vector<vora::ServiceInfo>& services) override;
    void value_received(const std::string& id, const std::string& char_uuid, const Bytes& bytes) override;
    void op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) override;
    void diagnostic(const std::string& text) override;

private:
    void note_thread();

    const std::shared_ptr<vora::Events> next_;
    std::atomic<LatencyLog*> latencies_{nullptr};
    std::atomic<bool> worker_known_{false};
    pid_t worker_tid_ = 0;
    mutable std::mutex text_mutex_;
    std::string last_diagnostic_;
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool hold_armed_ = false;
    bool holding_ = false;
};

} // namespace vora_bench
