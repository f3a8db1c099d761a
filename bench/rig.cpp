#include "rig.h"

namespace vora_bench {

namespace {

using winrt_sim::Props;
using winrt_sim::uuid16;

std::string failed(const std::string& what, const BenchSink& sink) {
    const auto diagnostic = sink.last_diagnostic();
    return diagnostic.empty() ? what : what + " (" + diagnostic + ")";
}

} // namespace

std::string id_of(std::uint64_t address) { return winrt_sim::address_text(address); }

winrt_sim::Peripheral add_sensor(std::uint64_t address) {
    auto sensor = winrt_sim::world().add_peripheral(address);
    sensor.known(true);
    auto gap = sensor.add_service(uuid16(0x1800));
    gap.add_characteristic(uuid16(0x2A00), Props::Read, {'V', 'o', 'r', 'a'});
    gap.add_characteristic(uuid16(0x2A01), Props::Read, {0x40, 0x03});
    sensor.add_service(uuid16(0x180F)).add_characteristic(uuid16(0x2A19), Props::Read | Props::Notify, {0x64});
    auto heart = sensor.add_service(uuid16(0x180D));
    heart.add_characteristic(uuid16(0x2A37), Props::Read | Props::Notify, {0x00, 0x48});
    heart.add_characteristic(uuid16(0x2A38), Props::Read, {0x01});
    return sensor;
}

winrt_sim::Characteristic measurement_of(const winrt_sim::Peripheral& sensor) {
    return sensor.service(uuid16(0x180D)).characteristic(uuid16(0x2A37));
}

Rig::Rig(std::shared_ptr<vora::Events> next) : sink_(std::make_shared<BenchSink>(std::move(next))) {
    winrt_sim::world().reset();
    backend_ = vora::make_backend(sink_);
}

Rig::~Rig() { backend_.reset(); }

std::string Rig::scan(const std::vector<std::string>& filter) {
    const auto announced = sink_->states.count() + 1;
    backend_->start_scan(filter);
    if (!sink_->states.wait_for(announced)) return failed("no adapter state after start_scan", *sink_);
    if (!winrt_sim::world().wait_until([] { return winrt_sim::world().started_watchers() == 1; }))
        return failed("the watcher did not start", *sink_);
    return {};
}

std::string Rig::settle() {
    if (!winrt_sim::world().drain()) return "the platform threads did not go idle";
    // Tasks run in the order they were posted, so the announcement that
    // request_permission makes comes after everything posted before it.
    const auto announced = sink_->states.count() + 1;
    backend_->request_permission();
    if (!sink_->states.wait_for(announced)) return failed("the worker did not answer", *sink_);
    return {};
}

std::string Rig::hold_worker() {
    sink_->hold_worker();
    backend_->request_permission();
    if (!sink_->wait_worker_held()) return failed("the worker did not come to the sink", *sink_);
    return {};
}

std::string Rig::connect_and_subscribe(std::uint64_t address) {
    const std::string id = id_of(address);
    const auto changed = sink_->links.count() + 1;
    const auto not_up = sink_->links_not_up.load();
    backend_->connect(id);
    if (!sink_->links.wait_for(changed) || sink_->links_not_up.load() != not_up)
        return failed("no connection to " + id, *sink_);
    const auto discovered = sink_->discovered.count() + 1;
    backend_->discover(id);
    if (!sink_->discovered.wait_for(discovered)) return failed("no discovery of " + id, *sink_);
    const auto answered = sink_->ops.count() + 1;
    const auto refused = sink_->ops_failed.load();
    backend_->subscribe(id, "2A37", true, next_op_++);
    if (!sink_->ops.wait_for(answered) || sink_->ops_failed.load() != refused)
        return failed("the subscription to " + id + " failed", *sink_);
    return {};
}

} // namespace vora_bench
