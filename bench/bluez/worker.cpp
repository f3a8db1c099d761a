// The BlueZ backend's worker through its whole loop: signals from the
// scripted bluetoothd read off the bus by sd-bus, decoded, merged or checked
// against the subscription, and handed to the sink. Each batch queues up
// while the worker is held and then runs back to back, as the Windows rows'
// batches do. The mock runs in its own process, so the instruction counts of
// bench/profile.sh see none of its work.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <bluez_mock/mock_bus.h>

#include "core/backend.h"
#include "names.h"
#include "signals.h"
#include "sink.h"
#include "support.h"

namespace vora_bench {
namespace {

using vora::bluez_mock::MockBus;
using vora::bluez_mock::Props;

// Tells when the device that closes a batch was reported: bluetoothd sends
// its signals in order, so every advertisement before it has been read.
class MarkerSink : public vora::Events {
public:
    void expect(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        marker_ = id;
    }
    Arrivals markers;
    void device_found(const std::string& id, const std::string&, std::int32_t, const vora::AdvertData&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == marker_) markers.bump();
    }
    void adapter_state_changed(std::int32_t) override {}
    void connection_changed(const std::string&, bool, const std::string&) override {}
    void services_discovered(const std::string&, const std::vector<vora::ServiceInfo>&) override {}
    void value_received(const std::string&, const std::string&, const Bytes&) override {}
    void op_completed(const std::string&, std::int32_t, bool, const std::string&) override {}
    void diagnostic(const std::string&) override {}

private:
    std::mutex mutex_;
    std::string marker_;
};

// A private bus with bluetoothd's hci0 on, and a backend reporting to a
// BenchSink (which hands every event to `next` first).
struct BluezRig {
    std::unique_ptr<MockBus> bus = std::make_unique<MockBus>();
    std::shared_ptr<MarkerSink> marker = std::make_shared<MarkerSink>();
    std::shared_ptr<BenchSink> sink = std::make_shared<BenchSink>(marker);
    std::unique_ptr<vora::Backend> backend = vora::make_backend(sink);
    std::string hci0 = bus->add_adapter("hci0", {{"Powered", true}});

    ~BluezRig() {
        backend.reset();
        vora::wait_for_closing(std::chrono::seconds(10));
        bus.reset();
    }

    // The worker held at the sink; what bluetoothd sends meanwhile queues up.
    std::string hold() {
        sink->hold_worker();
        backend->request_permission();
        return sink->wait_worker_held() ? "" : "the worker did not come to the sink";
    }
};

// Advertisements of devices already seen, unfiltered, with DuplicateData.
void advertisements(benchmark::State& state) {
    BluezRig rig;
    const Props props = advert_props();
    rig.backend->start_scan({});
    std::string error = rig.bus->wait_for_calls("StartDiscovery") ? "" : "discovery never started";
    for (std::size_t d = 0; d < bluez_devices && error.empty(); ++d) rig.bus->advertise(rig.hci0, address_text(d), -50, props);
    std::size_t batches = 0;
    for (auto _ : state) {
        if (!error.empty()) break;
        state.PauseTiming();
        error = rig.hold();
        const std::string marker = address_text(0x100000 + ++batches);
        rig.marker->expect(marker);
        const auto target = rig.marker->markers.count() + 1;
        for (std::size_t i = 0; i < bluez_advert_batch && error.empty(); ++i)
            rig.bus->advertise(rig.hci0, address_text(i % bluez_devices), -40 - static_cast<int>(i % 50), props);
        if (error.empty()) rig.bus->advertise(rig.hci0, marker, -60, props);
        state.ResumeTiming();
        rig.sink->release_worker();
        if (error.empty() && !rig.marker->markers.wait_for(target)) error = "advertisements lost";
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bluez_advert_batch));
    state.counters["reports"] = static_cast<double>(rig.sink->devices.count());
}

// Notifications of a connected sensor's measurement the backend subscribed to.
void notifications(benchmark::State& state) {
    BluezRig rig;
    const std::string id = "C0:FF:EE:00:00:01";
    const std::string device = rig.bus->add_device(rig.hci0, id, {{"Name", "HRM"}});
    const std::string service = rig.bus->add_service(device, service_uuid);
    const std::string measurement = rig.bus->add_characteristic(service, char_uuid, {"notify"});
    std::string error;
    rig.backend->connect(id);
    if (!rig.sink->links.wait_for(1) || rig.sink->links_not_up.load() != 0) error = "no connection";
    if (error.empty()) {
        rig.backend->discover(id);
        if (!rig.sink->discovered.wait_for(1)) error = "no services";
    }
    if (error.empty()) {
        rig.backend->subscribe(id, char_uuid, true, 1);
        if (!rig.sink->ops.wait_for(1) || rig.sink->ops_failed.load() != 0) error = "no subscription";
    }
    const Bytes value = stamped_value(0);
    for (auto _ : state) {
        if (!error.empty()) break;
        state.PauseTiming();
        error = rig.hold();
        const auto target = rig.sink->values.count() + bluez_notification_batch;
        for (std::size_t i = 0; i < bluez_notification_batch && error.empty(); ++i)
            if (!rig.bus->notify(measurement, value)) error = "bluetoothd did not deliver";
        state.ResumeTiming();
        rig.sink->release_worker();
        if (error.empty() && !rig.sink->values.wait_for(target)) error = "notifications lost";
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bluez_notification_batch));
}

[[maybe_unused]] const bool registered = [] {
    configure_throughput(benchmark::RegisterBenchmark(names::bluez_advert_queued, advertisements));
    configure_throughput(benchmark::RegisterBenchmark(names::bluez_notify_queued, notifications));
    return true;
}();

} // namespace
} // namespace vora_bench
