// What the BlueZ backend's worker does with one signal from bluetoothd,
// without the bus around it: the decode of a PropertiesChanged into the
// backend's Properties, and for an advertisement the record, the merge into
// the cache of addresses heard and the report decision. The messages are
// made once on a private bus (no bluetoothd) and read again each
// iteration, as the worker reads a message it received. The path from the
// socket to these calls is sd-bus's; bench/bluez/worker.cpp measures the
// worker's whole loop.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <bluez_mock/mock_bus.h>
#include <systemd/sd-bus.h>

#include "linux/bus.h"
#include "names.h"
#include "support.h"
#include "linux/core.h"

namespace {

using vora::detail::Message;
using vora::detail::Properties;

// One sealed signal, readable again after each rewind.
class Signal {
public:
    Signal(sd_bus* bus, const std::string& path, const char* interface) {
        sd_bus_message_new_signal(bus, message_.out(), path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged");
        sd_bus_message_append(message_.get(), "s", interface);
    }
    sd_bus_message* get() { return message_.get(); }
    void seal() { sd_bus_message_seal(message_.get(), ++cookie, 0); }
    // The worker's read of it: the interface, the changed and the invalidated properties.
    bool read(Properties& props) {
        sd_bus_message_rewind(message_.get(), 1);
        const char* interface = nullptr;
        return sd_bus_message_read_basic(message_.get(), SD_BUS_TYPE_STRING, &interface) > 0 &&
               vora::detail::read_properties(message_.get(), props) >= 0 &&
               vora::detail::read_interface_names(message_.get(), props.invalidated) >= 0;
    }

private:
    Message message_;
    static inline std::uint64_t cookie = 0;
};

struct Bus {
    vora::bluez_mock::MockBus daemon{vora::bluez_mock::Options{false, false}};
    sd_bus* bus = nullptr;
    Bus() { sd_bus_open_system(&bus); }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

Bus& shared_bus() {
    static Bus bus;
    return bus;
}

// Signals decoded per iteration: a batch, so that bench/profile.sh counts
// whole batches well above the program's own start.
constexpr std::size_t decode_batch = 1000;

// A notification: four bytes of a heart-rate measurement.
void notification_decode(benchmark::State& state) {
    Signal signal(shared_bus().bus, "/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6/service000a/char000b",
                  "org.bluez.GattCharacteristic1");
    const std::uint8_t value[] = {0x16, 0x48, 0x01, 0x02};
    sd_bus_message_open_container(signal.get(), 'a', "{sv}");
    sd_bus_message_append(signal.get(), "{sv}", "Value", "ay", 4, value[0], value[1], value[2], value[3]);
    sd_bus_message_close_container(signal.get());
    sd_bus_message_append(signal.get(), "as", 0);
    signal.seal();
    for (auto _ : state) {
        for (std::size_t i = 0; i < decode_batch; ++i) {
            Properties props;
            if (!signal.read(props) || !props.value) {
                state.SkipWithError("unreadable");
                return;
            }
            benchmark::DoNotOptimize(props.value->data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decode_batch));
}

// An advertisement as bluetoothd hands it over while discovering with
// DuplicateData: the RSSI, the manufacturer data and the service data of a
// device, merged and (unfiltered, repeats limited) reported now and then.
void advertisement_decode_and_merge(benchmark::State& state, std::size_t devices) {
    std::vector<Signal> signals;
    signals.reserve(devices);
    for (std::size_t i = 0; i < devices; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/org/bluez/hci0/dev_A1_B2_C3_D4_%02zX_%02zX", (i >> 8) & 0xFF, i & 0xFF);
        signals.emplace_back(shared_bus().bus, path, "org.bluez.Device1");
        sd_bus_message* m = signals.back().get();
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "RSSI", "n", static_cast<std::int16_t>(-40 - static_cast<int>(i % 50)));
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "ManufacturerData");
        sd_bus_message_open_container(m, 'v', "a{qv}");
        sd_bus_message_open_container(m, 'a', "{qv}");
        sd_bus_message_append(m, "{qv}", static_cast<std::uint16_t>(0x0059), "ay", 4, 1, 2, 3, 4);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "ServiceData");
        sd_bus_message_open_container(m, 'v', "a{sv}");
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "0000180d-0000-1000-8000-00805f9b34fb", "ay", 1, 0x64);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_append(m, "as", 0);
        signals.back().seal();
    }
    vora::detail::SeenDevices seen_devices;
    const std::vector<vora::Guid> filter;
    vora::detail::BusDevice device;
    device.has_address = true;
    device.rssi_current = true;
    device.name = "Vora Sensor";
    std::size_t next = 0;
    double now = 0;
    std::int64_t reports = 0;
    for (auto _ : state) {
        Signal& signal = signals[next];
        Properties props;
        if (!signal.read(props)) state.SkipWithError("unreadable");
        device.address = 0xA1B2C3D40000ull + next;
        device.rssi = *props.rssi;
        if (props.uuids) device.uuids = *props.uuids;
        if (props.service_data) vora::detail::keep_entries(device.service_data, *props.service_data);
        if (props.manufacturer_data) vora::detail::keep_entries(device.manufacturer_data, *props.manufacturer_data);
        vora::detail::SeenDevice& seen = seen_devices.hear(device.address, [](std::uint64_t) { return false; });
        const vora::detail::ReportRule rule{true, 1, &filter, now};
        if (vora::detail::merge_advertisement(seen, vora::detail::advertisement_of(device), rule)) {
            benchmark::DoNotOptimize(vora::detail::advert_data(seen));
            ++reports;
        }
        now += 0.001;
        next = next + 1 == devices ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["reports"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
}

[[maybe_unused]] const bool registered = [] {
    using namespace vora_bench;
    // Fixed iterations under bench/profile.sh, which counts three against one.
    configure_throughput(benchmark::RegisterBenchmark(names::bluez_decode_value, notification_decode));
    benchmark::RegisterBenchmark(names::bluez_decode_advert_1, advertisement_decode_and_merge, 1);
    benchmark::RegisterBenchmark(names::bluez_decode_advert_100, advertisement_decode_and_merge, 100);
    return true;
}();

} // namespace
