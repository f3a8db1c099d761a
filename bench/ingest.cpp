// Advertisement ingestion: advertisements raised by the simulated radio on
// platform threads, parsed there, merged into the device records on the
// worker and passed through the filter and repeat limiter. The figure is for
// devices already seen, the steady state of a scan; the first sight of each
// is made before timing starts.
#include <benchmark/benchmark.h>

#include <winrt/Windows.Foundation.Collections.h>

#include "adverts.h"
#include "names.h"
#include "rig.h"

namespace vora_bench {
namespace {

using winrt_sim::world;
namespace adv = winrt::Windows::Devices::Bluetooth::Advertisement;
namespace streams = winrt::Windows::Storage::Streams;

void advertise_all(const std::vector<winrt_sim::Advertisement>& adverts) {
    for (const auto& advert : adverts) world().advertise(advert);
}

// A scanning backend that has seen every device of the batch once.
std::string prepare(Rig& rig, const std::vector<winrt_sim::Advertisement>& adverts, std::size_t devices,
                    const std::vector<std::string>& filter) {
    std::string error = rig.scan(filter);
    if (!error.empty()) return error;
    advertise_all(std::vector<winrt_sim::Advertisement>(adverts.begin(), adverts.begin() + devices));
    return rig.settle();
}

void streaming(benchmark::State& state, std::size_t devices, std::vector<std::string> filter) {
    Rig rig;
    const auto adverts = advertisement_batch(devices, std::max(devices, advertisement_batch_size));
    std::string error = prepare(rig, adverts, devices, filter);
    if (!error.empty()) state.SkipWithError(error.c_str());
    const auto before = thread_times();
    for (auto _ : state) {
        advertise_all(adverts);
        error = rig.settle();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations()) * static_cast<double>(adverts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    report_split(state, cpu_between(before, thread_times(), this_thread_tid(), rig.sink().worker_tid()), items);
    state.counters["reports"] = static_cast<double>(rig.sink().devices.count());
}

// The worker's own capacity: a batch parsed and posted while the worker is
// held, then merged and reported back to back.
void queued(benchmark::State& state, std::size_t devices) {
    Rig rig;
    const auto adverts = advertisement_batch(devices, std::max(devices, advertisement_batch_size));
    std::string error = prepare(rig, adverts, devices, {});
    if (!error.empty()) state.SkipWithError(error.c_str());
    const clockid_t worker = rig.sink().worker_clock();
    std::int64_t worker_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        error = rig.hold_worker();
        advertise_all(adverts);
        if (error.empty() && !world().drain()) error = "the platform threads did not go idle";
        const auto before = cpu_ns(worker);
        state.ResumeTiming();
        rig.release_worker();
        if (error.empty()) error = rig.settle();
        worker_cpu += cpu_ns(worker) - before;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations()) * static_cast<double>(adverts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    state.counters[names::worker_cpu] = static_cast<double>(worker_cpu) / items;
}

// Reads a buffer in place, as the library does.
std::size_t buffer_bytes(const streams::IBuffer& buffer) {
    if (!buffer) return 0;
    const std::uint32_t length = buffer.Length();
    if (length == 0) return 0;
    return length + *buffer.data();
}

// Every platform call the library's parsing makes, and nothing of its own.
std::size_t read_every_field(const adv::BluetoothLEAdvertisementReceivedEventArgs& args) {
    std::size_t read = args.BluetoothAddress() + static_cast<std::size_t>(args.RawSignalStrengthInDBm());
    if (const auto args2 = args.try_as<adv::IBluetoothLEAdvertisementReceivedEventArgs2>()) {
        read += static_cast<std::size_t>(args2.BluetoothAddressType());
        read += args2.IsScanResponse() ? 1 : static_cast<std::size_t>(args2.IsConnectable());
    } else {
        read += static_cast<std::size_t>(args.AdvertisementType());
    }
    const auto advertisement = args.Advertisement();
    read += advertisement.LocalName().size();
    for (const auto& uuid : advertisement.ServiceUuids()) read += uuid.Data1;
    const auto manufacturers = advertisement.ManufacturerData();
    if (manufacturers.Size() > 0) {
        const auto first = manufacturers.GetAt(0);
        read += first.CompanyId() + buffer_bytes(first.Data());
    }
    for (const auto& section : advertisement.DataSections()) {
        const std::uint8_t type = section.DataType();
        read += type;
        if (type == 0x16 || type == 0x20 || type == 0x21) read += buffer_bytes(section.Data());
    }
    return read;
}

// The stand-in's own share: the same advertisements delivered to a watcher
// whose handler reads what the library reads and keeps nothing.
void stand_in(benchmark::State& state) {
    world().reset();
    Arrivals received;
    adv::BluetoothLEAdvertisementWatcher watcher;
    const auto token = watcher.Received(
        [&received](const adv::BluetoothLEAdvertisementWatcher&, const adv::BluetoothLEAdvertisementReceivedEventArgs& args) {
            benchmark::DoNotOptimize(read_every_field(args));
            received.bump();
        });
    watcher.Start();
    const auto adverts = advertisement_batch(advertisement_batch_size, advertisement_batch_size);
    const auto before = thread_times();
    for (auto _ : state) {
        const auto target = received.count() + adverts.size();
        advertise_all(adverts);
        if (!received.wait_for(target)) {
            state.SkipWithError("advertisements lost");
            break;
        }
    }
    const auto split = cpu_between(before, thread_times(), this_thread_tid(), 0);
    watcher.Stop();
    watcher.Received(token);
    world().drain();
    const auto items = static_cast<double>(state.iterations()) * static_cast<double>(adverts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    report_split(state, split, items);
}

[[maybe_unused]] const bool registered = [] {
    const std::vector<std::string> none;
    configure_throughput(benchmark::RegisterBenchmark(names::ingest_1, streaming, 1, none));
    configure_throughput(benchmark::RegisterBenchmark(names::ingest_100, streaming, 100, none));
    configure_throughput(benchmark::RegisterBenchmark(names::ingest_10000, streaming, 10000, none));
    configure_throughput(benchmark::RegisterBenchmark(names::ingest_queued_10000, queued, 10000));
    configure_throughput(
        benchmark::RegisterBenchmark(names::ingest_filtered_10000, streaming, 10000, std::vector<std::string>{"180D"}));
    configure_throughput(benchmark::RegisterBenchmark(names::world_advert_rate, stand_in));
    return true;
}();

} // namespace
} // namespace vora_bench
