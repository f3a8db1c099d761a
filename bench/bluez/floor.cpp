// What Linux costs before the backend does anything: the same signals the
// worker rows read (advertisements of known devices with DuplicateData, and
// notifications of one subscribed characteristic), sent by the scripted
// bluetoothd to a consumer of our own that only reads them.
//
// - The floor: one sd-bus connection with one match, sd_bus_process, and
//   the leanest read of what the backend uses (the RSSI, the manufacturer
//   and service data as pointers into the message, a value as a pointer):
//   no copies, no records. The BlueZ worker is held to a ratio of this.
// - The peer: libdbus-1 doing the same with its own transport and
//   iterators, as the other common D-Bus library of a Linux desktop would.
//
// Both consumers run on a thread of their own, started in
// BusConsumer::start, which bench/profile.sh counts as the worker. Batches
// queue up while the consumer is held and then run back to back, as in the
// worker rows.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <bluez_mock/mock_bus.h>
#include <dbus/dbus.h>
#include <systemd/sd-bus.h>

#include "names.h"
#include "signals.h"
#include "support.h"

namespace vora_bench {
namespace {

using vora::bluez_mock::MockBus;
using vora::bluez_mock::Props;

constexpr const char* signal_rule =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";

// What a consumer found in the signals: enough that the compiler keeps
// every read, and the advertisements whose RSSI, manufacturer or service
// data it did not get to though the signal carried it (a floor that reads
// less than the worker is no floor; its rows are refused then).
struct Reading {
    std::int32_t sum = 0;
    std::atomic<std::int64_t> incomplete{0};
    enum Field : unsigned { rssi = 1, manufacturer = 2, service_data = 4 };
    void add(const void* data, std::size_t size) {
        sum += static_cast<std::int32_t>(size);
        if (size) sum += *static_cast<const std::uint8_t*>(data);
    }
};

// The thread that reads the bus, held between batches.
class BusConsumer {
public:
    virtual ~BusConsumer() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    parked_ = held_;
                    cv_.notify_all();
                    cv_.wait(lock, [this] { return !held_ || stopping_; });
                    parked_ = false;
                    if (stopping_) return;
                }
                if (!turn()) return;
            }
        });
    }
    // Returns once the consumer is parked: what is sent from then on waits
    // in its socket until release. False when it did not park within the
    // bound (only a hang gets there).
    bool hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return parked_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The path whose signal closes a batch, and the signals read so far.
    void expect(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        marker_ = path;
    }
    Arrivals markers;
    Arrivals signals;
    Reading reading;

protected:
    // Reads what has arrived, then waits a little for more (the hold is
    // looked at between turns); false once the bus is gone.
    virtual bool turn() = 0;
    // The consumer's own read found a signal of `path`.
    void seen(const char* path) {
        signals.bump();
        std::lock_guard<std::mutex> lock(mutex_);
        if (path && marker_ == path) markers.bump();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool parked_ = false;
    bool stopping_ = false;
    std::string marker_;
};

// ---- the floor: sd-bus --------------------------------------------------------

class SdBusConsumer final : public BusConsumer {
public:
    SdBusConsumer() {
        sd_bus_open_system(&bus_);
        sd_bus_add_match(bus_, nullptr, signal_rule, &SdBusConsumer::on_signal, this);
    }
    ~SdBusConsumer() override {
        stop();
        sd_bus_flush_close_unref(bus_);
    }
    sd_bus* bus() const { return bus_; }

private:
    bool turn() override {
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {}
        if (r < 0) return false;
        return sd_bus_wait(bus_, 100000) >= 0;
    }
    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<SdBusConsumer*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read_basic(m, 's', &interface) < 0) return 0;
        if (std::strcmp(interface, "org.bluez.Device1") == 0)
            read_device(m, self->reading);
        else if (std::strcmp(interface, "org.bluez.GattCharacteristic1") == 0)
            read_characteristic(m, self->reading);
        self->seen(sd_bus_message_get_path(m));
        return 0;
    }

    static bool read_bytes(sd_bus_message* m, Reading& reading) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
        reading.add(data, size);
        return true;
    }

    // a{qv} or a{sv} of byte arrays, inside the property's variant.
    // `entry` is the dictionary entry's signature, "qv" or "sv"; false when
    // none was read.
    static bool read_data_entries(sd_bus_message* m, const char* array, const char* entry, const char* key_type,
                                  Reading& reading) {
        if (sd_bus_message_enter_container(m, 'a', array) <= 0) return false;
        bool read = false;
        while (sd_bus_message_enter_container(m, 'e', entry) > 0) {
            if (*key_type == 'q') {
                std::uint16_t company = 0;
                sd_bus_message_read_basic(m, 'q', &company);
                reading.sum += company;
            } else {
                const char* uuid = nullptr;
                sd_bus_message_read_basic(m, 's', &uuid);
            }
            if (sd_bus_message_enter_container(m, 'v', "ay") > 0) {
                read = read_bytes(m, reading) || read;
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return read;
    }

    static void read_device(sd_bus_message* m, Reading& reading) {
        unsigned present = 0;  // the fields the signal carries
        unsigned got = 0;      // and those read
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read_basic(m, 's', &key);
            const unsigned field = std::strcmp(key, "RSSI") == 0               ? Reading::rssi
                                   : std::strcmp(key, "ManufacturerData") == 0 ? Reading::manufacturer
                                   : std::strcmp(key, "ServiceData") == 0      ? Reading::service_data
                                                                               : 0u;
            present |= field;
            if (field == Reading::rssi && sd_bus_message_enter_container(m, 'v', "n") > 0) {
                std::int16_t rssi = 0;
                if (sd_bus_message_read_basic(m, 'n', &rssi) > 0) got |= Reading::rssi;
                reading.sum += rssi;
                sd_bus_message_exit_container(m);
            } else if (field == Reading::manufacturer && sd_bus_message_enter_container(m, 'v', "a{qv}") > 0) {
                if (read_data_entries(m, "{qv}", "qv", "q", reading)) got |= Reading::manufacturer;
                sd_bus_message_exit_container(m);
            } else if (field == Reading::service_data && sd_bus_message_enter_container(m, 'v', "a{sv}") > 0) {
                if (read_data_entries(m, "{sv}", "sv", "s", reading)) got |= Reading::service_data;
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        if (got != present) reading.incomplete.fetch_add(1, std::memory_order_relaxed);
    }

    static void read_characteristic(sd_bus_message* m, Reading& reading) {
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read_basic(m, 's', &key);
            if (std::strcmp(key, "Value") == 0 && sd_bus_message_enter_container(m, 'v', "ay") > 0) {
                read_bytes(m, reading);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
    }

    sd_bus* bus_ = nullptr;
};

// ---- the peer: libdbus-1 --------------------------------------------------------

class LibdbusConsumer final : public BusConsumer {
public:
    explicit LibdbusConsumer(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ && dbus_bus_register(connection_, &error)) dbus_bus_add_match(connection_, signal_rule, &error);
        dbus_error_free(&error);
    }
    ~LibdbusConsumer() override {
        stop();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    bool connected() const { return connection_ != nullptr; }

private:
    bool turn() override {
        while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
            if (dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) read_signal(m);
            dbus_message_unref(m);
        }
        return dbus_connection_read_write(connection_, 100);
    }
    static bool read_bytes(DBusMessageIter* variant, Reading& reading) {
        if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_ARRAY) return false;
        DBusMessageIter bytes;
        dbus_message_iter_recurse(variant, &bytes);
        const std::uint8_t* data = nullptr;
        int size = 0;
        dbus_message_iter_get_fixed_array(&bytes, &data, &size);
        reading.add(data, static_cast<std::size_t>(size));
        return true;
    }

    // a{qv} or a{sv} of byte arrays, inside the property's variant.
    // False when no entry was read.
    static bool read_data_entries(DBusMessageIter* variant, Reading& reading) {
        DBusMessageIter entries;
        dbus_message_iter_recurse(variant, &entries);
        if (dbus_message_iter_get_arg_type(&entries) != DBUS_TYPE_ARRAY) return false;
        bool read = false;
        DBusMessageIter entry_list;
        dbus_message_iter_recurse(&entries, &entry_list);
        while (dbus_message_iter_get_arg_type(&entry_list) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&entry_list, &entry);
            if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_UINT16) {
                dbus_uint16_t company = 0;
                dbus_message_iter_get_basic(&entry, &company);
                reading.sum += company;
            }
            dbus_message_iter_next(&entry);
            DBusMessageIter inner;
            dbus_message_iter_recurse(&entry, &inner);
            read = read_bytes(&inner, reading) || read;
            dbus_message_iter_next(&entry_list);
        }
        return read;
    }

    void read_signal(DBusMessage* m) {
        DBusMessageIter args;
        if (!dbus_message_iter_init(m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) return;
        const char* interface = nullptr;
        dbus_message_iter_get_basic(&args, &interface);
        const bool device = std::strcmp(interface, "org.bluez.Device1") == 0;
        dbus_message_iter_next(&args);
        DBusMessageIter props;
        dbus_message_iter_recurse(&args, &props);
        unsigned present = 0;
        unsigned got = 0;
        while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&props, &entry);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            DBusMessageIter variant;
            dbus_message_iter_recurse(&entry, &variant);
            if (device && std::strcmp(key, "RSSI") == 0) {
                dbus_int16_t rssi = 0;
                present |= Reading::rssi;
                if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT16) got |= Reading::rssi;
                dbus_message_iter_get_basic(&variant, &rssi);
                reading.sum += rssi;
            } else if (device && std::strcmp(key, "ManufacturerData") == 0) {
                present |= Reading::manufacturer;
                if (read_data_entries(&entry, reading)) got |= Reading::manufacturer;
            } else if (device && std::strcmp(key, "ServiceData") == 0) {
                present |= Reading::service_data;
                if (read_data_entries(&entry, reading)) got |= Reading::service_data;
            } else if (!device && std::strcmp(key, "Value") == 0) {
                read_bytes(&variant, reading);
            }
            dbus_message_iter_next(&props);
        }
        if (got != present) reading.incomplete.fetch_add(1, std::memory_order_relaxed);
        seen(dbus_message_get_path(m));
    }

    DBusConnection* connection_ = nullptr;
};

// ---- the world they read ---------------------------------------------------------

// A private bus with bluetoothd's hci0 on and discovery running with
// DuplicateData (started by a client of its own, so both consumers only
// listen), or a connected device whose characteristic notifies.
struct FloorRig {
    std::unique_ptr<MockBus> bus = std::make_unique<MockBus>();
    std::string hci0 = bus->add_adapter("hci0", {{"Powered", true}});
    sd_bus* control = nullptr;
    std::string error;

    FloorRig() { sd_bus_open_system(&control); }
    ~FloorRig() {
        sd_bus_flush_close_unref(control);
        bus.reset();
    }

    void call(const std::string& path, const char* interface, const char* member,
              const std::function<void(sd_bus_message*)>& append = {}) {
        if (!error.empty()) return;
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message_new_method_call(control, &m, "org.bluez", path.c_str(), interface, member);
        if (append) append(m);
        if (sd_bus_call(control, m, 0, &e, &reply) < 0) error = std::string(member) + ": " + (e.message ? e.message : "failed");
        sd_bus_error_free(&e);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
    }

    void discover() {
        call(hci0, "org.bluez.Adapter1", "SetDiscoveryFilter",
             [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 1, "DuplicateData", "b", 1); });
        call(hci0, "org.bluez.Adapter1", "StartDiscovery");
    }
};

// Holds the consumer before a batch is sent.
bool park(BusConsumer& consumer, benchmark::State& state, FloorRig& rig) {
    state.PauseTiming();
    if (!consumer.hold()) rig.error = "the consumer did not park";
    return rig.error.empty();
}

void advertisements(benchmark::State& state, FloorRig& rig, BusConsumer& consumer) {
    const Props props = advert_props();
    rig.discover();
    for (std::size_t d = 0; d < bluez_devices && rig.error.empty(); ++d)
        rig.bus->advertise(rig.hci0, address_text(d), -50, props);
    // The batch's last signal comes from a device heard before too: a new
    // one would be announced by InterfacesAdded, which the match leaves out.
    // It is heard until the consumer has read one of its signals.
    const std::string marker = address_text(0x100000);
    rig.bus->advertise(rig.hci0, marker, -60, props);
    consumer.expect(vora::bluez_mock::device_path(rig.hci0, marker));
    consumer.start();
    bool synced = false;
    for (int attempt = 0; attempt < 50 && !synced && rig.error.empty(); ++attempt) {
        rig.bus->advertise(rig.hci0, marker, -60 - attempt % 2, props);
        synced = consumer.markers.wait_for(1, std::chrono::milliseconds(200));
    }
    if (!synced) rig.error = "the consumer never read the marker device";
    for (auto _ : state) {
        if (!rig.error.empty()) break;
        if (!park(consumer, state, rig)) break;
        const auto target = consumer.markers.count() + 1;
        for (std::size_t i = 0; i < bluez_advert_batch; ++i)
            rig.bus->advertise(rig.hci0, address_text(i % bluez_devices), -40 - static_cast<int>(i % 50), props);
        rig.bus->advertise(rig.hci0, marker, -60, props);
        state.ResumeTiming();
        consumer.release();
        if (!consumer.markers.wait_for(target)) rig.error = "advertisements lost";
    }
    if (rig.error.empty() && consumer.reading.incomplete.load() > 0)
        rig.error = std::to_string(consumer.reading.incomplete.load()) +
                    " advertisements not read whole: an RSSI, manufacturer or service data they carried was missed";
    if (!rig.error.empty()) state.SkipWithError(rig.error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bluez_advert_batch));
    benchmark::DoNotOptimize(consumer.reading.sum);
}

void notifications(benchmark::State& state, FloorRig& rig, BusConsumer& consumer) {
    const std::string device = rig.bus->add_device(rig.hci0, "C0:FF:EE:00:00:01", {{"Name", "HRM"}});
    const std::string service = rig.bus->add_service(device, service_uuid);
    const std::string measurement = rig.bus->add_characteristic(service, char_uuid, {"notify"});
    rig.call(device, "org.bluez.Device1", "Connect");
    rig.call(measurement, "org.bluez.GattCharacteristic1", "StartNotify");
    consumer.start();
    const Bytes value = stamped_value(0);
    for (auto _ : state) {
        if (!rig.error.empty()) break;
        if (!park(consumer, state, rig)) break;
        const auto target = consumer.signals.count() + bluez_notification_batch;
        for (std::size_t i = 0; i < bluez_notification_batch && rig.error.empty(); ++i)
            if (!rig.bus->notify(measurement, value)) rig.error = "bluetoothd did not deliver";
        state.ResumeTiming();
        consumer.release();
        if (rig.error.empty() && !consumer.signals.wait_for(target)) rig.error = "notifications lost";
    }
    if (!rig.error.empty()) state.SkipWithError(rig.error.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bluez_notification_batch));
    benchmark::DoNotOptimize(consumer.reading.sum);
}

template <void (*Run)(benchmark::State&, FloorRig&, BusConsumer&)>
void through_sd_bus(benchmark::State& state) {
    FloorRig rig;
    SdBusConsumer consumer;
    Run(state, rig, consumer);
}

template <void (*Run)(benchmark::State&, FloorRig&, BusConsumer&)>
void through_libdbus(benchmark::State& state) {
    FloorRig rig;
    LibdbusConsumer consumer(rig.bus->address());
    if (!consumer.connected()) {
        state.SkipWithError("libdbus could not connect");
        return;
    }
    Run(state, rig, consumer);
}

[[maybe_unused]] const bool registered = [] {
    using namespace names;
    configure_throughput(benchmark::RegisterBenchmark(linux_floor_advert_queued, through_sd_bus<advertisements>));
    configure_throughput(benchmark::RegisterBenchmark(linux_floor_notify_queued, through_sd_bus<notifications>));
    configure_throughput(benchmark::RegisterBenchmark(libdbus_advert_queued, through_libdbus<advertisements>));
    configure_throughput(benchmark::RegisterBenchmark(libdbus_notify_queued, through_libdbus<notifications>));
    return true;
}();

} // namespace
} // namespace vora_bench
