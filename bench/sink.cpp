#include "sink.h"

namespace vora_bench {

void BenchSink::note_thread() {
    if (worker_known_.load(std::memory_order_relaxed)) return;
    worker_tid_ = this_thread_tid();
    worker_known_.store(true);
}

std::string BenchSink::last_diagnostic() const {
    std::lock_guard<std::mutex> lock(text_mutex_);
    return last_diagnostic_;
}

void BenchSink::hold_worker() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_armed_ = true;
}

bool BenchSink::wait_worker_held(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    return hold_cv_.wait_for(lock, bound, [this] { return holding_; });
}

void BenchSink::release_worker() {
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_armed_ = false;
    }
    hold_cv_.notify_all();
}

void BenchSink::adapter_state_changed(std::int32_t state) {
    if (next_) next_->adapter_state_changed(state);
    note_thread();
    states.bump();
    std::unique_lock<std::mutex> lock(hold_mutex_);
    if (!hold_armed_) return;
    holding_ = true;
    hold_cv_.notify_all();
    hold_cv_.wait(lock, [this] { return !hold_armed_; });
    holding_ = false;
}

void BenchSink::device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                             const vora::AdvertData& adv) {
    if (next_) next_->device_found(id, name, rssi, adv);
    note_thread();
    devices.bump();
}

void BenchSink::connection_changed(const std::string& id, bool connected, const std::string& reason) {
    if (next_) next_->connection_changed(id, connected, reason);
    note_thread();
    if (!connected) ++links_not_up;
    links.bump();
}

void BenchSink::services_discovered(const std::string& id, const std::vector<vora::ServiceInfo>& services) {
    if (next_) next_->services_discovered(id, services);
    note_thread();
    discovered.bump();
}

void BenchSink::value_received(const std::string& id, const std::string& char_uuid, const Bytes& bytes) {
    if (next_) next_->value_received(id, char_uuid, bytes);
    if (LatencyLog* log = latencies_.load(std::memory_order_relaxed)) log->record(now_ns() - stamp_of(bytes));
    note_thread();
    values.bump();
}

void BenchSink::op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) {
    if (next_) next_->op_completed(id, op_id, ok, error);
    note_thread();
    if (!ok) ++ops_failed;
    ops.bump();
}

void BenchSink::diagnostic(const std::string& text) {
    if (next_) next_->diagnostic(text);
    note_thread();
    {
        std::lock_guard<std::mutex> lock(text_mutex_);
        last_diagnostic_ = text;
    }
    diagnostics.bump();
}

} // namespace vora_bench
