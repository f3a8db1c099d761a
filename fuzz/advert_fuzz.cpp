// Hostile advertisements through a running scan. Every input becomes one to
// three packets from one address (a packet and its scan responses, say), each with whatever the air can carry: any signal strength, any
// advertisement type, arguments with or without the second interface, names
// that are not valid UTF-16, repeated UUIDs, several manufacturer entries,
// data sections of any type and length. Optionally one read of the packet
// fails on the platform side.
//
// The packets go through the simulated radio into the real watcher handler,
// the parser and the per-device merge, and every device_found that comes out
// is compared with what an independent model of the same rules expects. The
// model is written in a different way on purpose (snprintf formatting, its
// own UTF-16 decoder) so that a shared mistake is unlikely.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <winrt_sim/world.h>

#include "core/backend.h"
#include "core/events.h"

namespace {

using winrt_sim::Bytes;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "advert_fuzz: %s\n", what);
    std::abort();
}

struct Report {
    std::string id;
    std::string name;
    std::int32_t rssi = 0;
    vora::AdvertData adv;
};

// Keeps the device_found reports and answers the barrier requests that tell
// when the worker has caught up.
class Sink final : public vora::Events {
public:
    void adapter_state_changed(std::int32_t state) override {
        std::lock_guard<std::mutex> lock(mutex_);
        last_state_ = state;
        cv_.notify_all();
    }
    void device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                      const vora::AdvertData& adv) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(Report{id, name, rssi, adv});
    }
    void connection_changed(const std::string&, bool, const std::string&) override {}
    void services_discovered(const std::string& id, const std::vector<vora::ServiceInfo>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        last_barrier_ = id;
        cv_.notify_all();
    }
    void value_received(const std::string&, const std::string&, const std::vector<std::uint8_t>&) override {}
    void op_completed(const std::string&, std::int32_t, bool, const std::string&) override {}
    void diagnostic(const std::string&) override {}

    bool wait_ready() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_state_ == 2; });
    }
    bool wait_barrier(const std::string& token) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_barrier_ == token; });
    }
    std::vector<Report> take_reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Report> out;
        out.swap(reports_);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::int32_t last_state_ = -1;
    std::string last_barrier_;
    std::vector<Report> reports_;
};

// ---- the model ---------------------------------------------------------------

std::string hex_id(std::uint64_t address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned((address >> 40) & 0xFF),
                  unsigned((address >> 32) & 0xFF), unsigned((address >> 24) & 0xFF), unsigned((address >> 16) & 0xFF),
                  unsigned((address >> 8) & 0xFF), unsigned(address & 0xFF));
    return text;
}

std::string uuid_of(const winrt::guid& g) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The UUID at the head of a service data section, least significant byte first.
std::string section_uuid(const Bytes& data, std::size_t length) {
    unsigned b[16] = {};
    for (std::size_t i = 0; i < length; ++i) b[i] = data[length - 1 - i];
    char text[37];
    if (length == 2) {
        std::snprintf(text, sizeof text, "0000%02x%02x-0000-1000-8000-00805f9b34fb", b[0], b[1]);
    } else if (length == 4) {
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-0000-1000-8000-00805f9b34fb", b[0], b[1], b[2], b[3]);
    } else {
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
    return text;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf8_of(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

// What the backend should have learned about the address so far.
struct Model {
    std::int32_t rssi = 0;
    bool connectable = true;
    std::string name;
    std::vector<std::string> uuids;
    std::vector<vora::ServiceData> service_data;
    Bytes manufacturer;
    bool reported = false;
    std::string reported_name;
};

// -1 when this packet says nothing about connectability.
int connectable_of(const winrt_sim::Advertisement& packet, bool flags_readable) {
    if (packet.second && flags_readable) return packet.second->scan_response ? -1 : (packet.second->connectable ? 1 : 0);
    switch (static_cast<int>(packet.type)) {
    case 0:
    case 1: return 1;
    case 2:
    case 3: return 0;
    default: return -1;
    }
}

void merge(Model& model, const winrt_sim::Advertisement& packet, bool flags_readable) {
    model.rssi = packet.rssi;
    const int connectable = connectable_of(packet, flags_readable);
    if (connectable >= 0) model.connectable = connectable == 1;
    const std::string name = utf8_of(packet.local_name);
    if (!name.empty()) model.name = name;
    for (const auto& g : packet.service_uuids) {
        const std::string text = uuid_of(g);
        if (std::find(model.uuids.begin(), model.uuids.end(), text) == model.uuids.end()) model.uuids.push_back(text);
    }
    for (const auto& section : packet.data_sections) {
        const std::size_t length = section.type == 0x16 ? 2 : section.type == 0x20 ? 4 : section.type == 0x21 ? 16 : 0;
        if (length == 0 || section.data.size() < length) continue;
        const std::string uuid = section_uuid(section.data, length);
        const Bytes value(section.data.begin() + static_cast<std::ptrdiff_t>(length), section.data.end());
        auto same = std::find_if(model.service_data.begin(), model.service_data.end(),
                                 [&](const vora::ServiceData& known) { return known.uuid == uuid; });
        if (same != model.service_data.end()) {
            same->data = value;
        } else {
            model.service_data.push_back({uuid, value});
        }
    }
    if (!packet.manufacturer_data.empty()) {
        const auto& first = packet.manufacturer_data.front();
        Bytes bytes{static_cast<std::uint8_t>(first.company_id & 0xFF), static_cast<std::uint8_t>(first.company_id >> 8)};
        bytes.insert(bytes.end(), first.data.begin(), first.data.end());
        model.manufacturer = bytes;
    }
}

void check_report(const Report& report, const Model& model, const std::string& id) {
    require(report.id == id, "report under another id");
    require(report.name == model.name, "reported name differs");
    require(report.rssi == model.rssi, "reported rssi differs");
    require(report.adv.connectable == model.connectable, "reported connectable differs");
    require(report.adv.service_uuids == model.uuids, "reported service uuids differ");
    require(report.adv.manufacturer_data == model.manufacturer, "reported manufacturer data differs");
    require(report.adv.service_data.size() == model.service_data.size(), "reported service data count differs");
    for (std::size_t i = 0; i < model.service_data.size(); ++i) {
        require(report.adv.service_data[i].uuid == model.service_data[i].uuid, "reported service data uuid differs");
        require(report.adv.service_data[i].data == model.service_data[i].data, "reported service data differs");
    }
}

// ---- faults ------------------------------------------------------------------

// Reads of a packet the parser needs: a failure drops the whole packet.
const char* const dropping_sites[] = {
    "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress",
    "BluetoothLEAdvertisementReceivedEventArgs.RawSignalStrengthInDBm",
    "BluetoothLEAdvertisementReceivedEventArgs.AdvertisementType",
    "BluetoothLEAdvertisementReceivedEventArgs.Advertisement",
    "BluetoothLEAdvertisement.LocalName",
    "BluetoothLEAdvertisement.ServiceUuids",
    "BluetoothLEAdvertisement.ManufacturerData",
    "BluetoothLEAdvertisement.DataSections",
    "BluetoothLEManufacturerData.CompanyId",
    "BluetoothLEManufacturerData.Data",
    "BluetoothLEAdvertisementDataSection.DataType",
    "BluetoothLEAdvertisementDataSection.Data",
    "IBuffer.Length",
    "DataReader.FromBuffer",
    "DataReader.UnconsumedBufferLength",
    "DataReader.ReadBytes",
};
// Optional reads: the parser falls back to what the packet type says.
const char* const flag_sites[] = {
    "BluetoothLEAdvertisementReceivedEventArgs.IsScanResponse",
    "BluetoothLEAdvertisementReceivedEventArgs.IsConnectable",
};
const char* const address_type_site = "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddressType";

// ---- the harness ---------------------------------------------------------------

// A fresh world and backend per input, scanning without a filter. Fresh
// state keeps inputs independent and the heap balanced from one input to
// the next, so the fuzzer's leak checks stay cheap and meaningful.
class Harness {
public:
    Harness() {
        winrt_sim::world().reset();
        backend_ = vora::make_backend(sink_);
        backend_->start_scan({});
        require(sink_->wait_ready(), "adapter never ready");
        sync();  // the scan's start has run to its end
        require(winrt_sim::world().started_watchers() == 1, "watcher never started");
    }
    ~Harness() {
        backend_.reset();
        require(vora::wait_for_closing(std::chrono::seconds(10)), "the teardown never ended");
        require(winrt_sim::world().attached_handlers() == 0, "handler left attached");
        require(winrt_sim::world().orphaned_handlers() == 0, "handler died attached");
        winrt_sim::world().reset();  // the logs go with the input that made them
    }

    void deliver(const winrt_sim::Advertisement& packet) {
        require(winrt_sim::world().advertise(packet) == 1, "no watcher running");
        require(winrt_sim::world().drain(), "platform pool stuck");
        sync();
    }

    std::vector<Report> take_reports() { return sink_->take_reports(); }

private:
    // Returns once the worker has run every task posted so far: a discover
    // for an id that cannot exist is answered in queue order without
    // touching the platform.
    void sync() {
        const std::string token = "#" + std::to_string(++barrier_);
        backend_->discover(token);
        require(sink_->wait_barrier(token), "worker stuck");
    }

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::unique_ptr<vora::Backend> backend_;
    std::uint64_t barrier_ = 0;
};

Bytes take_bytes(FuzzedDataProvider& in, std::size_t most) {
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, most));
}

winrt_sim::Advertisement make_packet(FuzzedDataProvider& in, std::uint64_t address) {
    winrt_sim::Advertisement packet{address};
    packet.rssi = in.ConsumeIntegral<std::int16_t>();
    packet.type = static_cast<winrt_sim::AdvertisementType>(in.ConsumeIntegralInRange<std::int32_t>(0, 7));
    if (in.ConsumeBool()) {
        packet.second = winrt_sim::SecondInterface{
            static_cast<winrt_sim::BluetoothAddressType>(in.ConsumeIntegralInRange<std::int32_t>(-1, 3)),
            in.ConsumeBool(), in.ConsumeBool()};
    } else {
        packet.second.reset();
    }
    const std::size_t name_units = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t i = 0; i < name_units; ++i) packet.local_name.push_back(in.ConsumeIntegral<char16_t>());
    const std::size_t uuid_count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < uuid_count; ++i) {
        // Small values repeat often, so duplicates get exercised.
        if (in.ConsumeBool()) {
            packet.service_uuids.push_back(winrt_sim::uuid16(in.ConsumeIntegralInRange<std::uint32_t>(0x1800, 0x1803)));
        } else {
            std::array<std::uint8_t, 8> tail{};
            for (auto& b : tail) b = in.ConsumeIntegral<std::uint8_t>();
            packet.service_uuids.push_back(winrt::guid(in.ConsumeIntegral<std::uint32_t>(),
                                                       in.ConsumeIntegral<std::uint16_t>(),
                                                       in.ConsumeIntegral<std::uint16_t>(), tail));
        }
    }
    const std::size_t makers = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < makers; ++i)
        packet.manufacturer_data.push_back({in.ConsumeIntegral<std::uint16_t>(), take_bytes(in, 32)});
    const std::size_t sections = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t i = 0; i < sections; ++i) {
        static const std::uint8_t types[] = {0x16, 0x20, 0x21, 0x09, 0xFF};
        const std::uint8_t type = in.ConsumeBool() ? types[in.ConsumeIntegralInRange<std::size_t>(0, 4)]
                                                   : in.ConsumeIntegral<std::uint8_t>();
        packet.data_sections.push_back({type, take_bytes(in, 40)});
    }
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto& world = winrt_sim::world();
    Harness h;
    const std::uint64_t address = in.ConsumeIntegral<std::uint64_t>();
    // The platform hands over 64 bits; only the low 48 name the device.
    const std::string id = hex_id(address & 0xFFFFFFFFFFFFull);
    Model model;
    const std::size_t packets = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    for (std::size_t p = 0; p < packets; ++p) {
        const winrt_sim::Advertisement packet = make_packet(in, address);
        const int fault = in.ConsumeIntegralInRange<int>(-1, 18);
        const char* site = nullptr;
        if (fault >= 0 && fault < 16) site = dropping_sites[fault];
        if (fault == 16 || fault == 17) site = flag_sites[fault - 16];
        if (fault == 18) site = address_type_site;
        const std::size_t calls_before = site ? world.calls_of(site) : 0;
        if (site) world.fail_call(site, winrt::hresult(static_cast<std::int32_t>(0x80004005)), L"fuzz");

        h.deliver(packet);

        const bool fired = site && world.calls_of(site) > calls_before;
        world.clear_faults();
        const bool dropped = fired && fault < 16;
        const bool flags_readable = !(fired && (fault == 16 || fault == 17));
        if (!dropped) merge(model, packet, flags_readable);

        const auto reports = h.take_reports();
        require(reports.size() <= 1, "more than one report for one packet");
        if (dropped) {
            require(reports.empty(), "a packet that could not be read was reported");
            continue;
        }
        // A first sighting and a changed name are reported at once; the
        // same name again only after the repeat interval, which a slow run
        // may reach.
        const bool due = !model.reported || model.name != model.reported_name;
        if (due) require(reports.size() == 1, "a due report is missing");
        if (!reports.empty()) {
            check_report(reports.front(), model, id);
            model.reported = true;
            model.reported_name = model.name;
        }
    }
    return 0;
}
