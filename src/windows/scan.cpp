// Scanning: the advertisement watcher, the parsing of what peripherals
// broadcast, the per-address record of everything learned, and the reports
// with their service filter and repeat limiter.
//
// Advertisements come from anyone in radio range, so parsing treats every
// field as hostile: lengths are checked before use and nothing read from the
// air decides how much is allocated beyond the bytes actually received.
#include "windows/core.h"

namespace vora::detail {

namespace {

using Watcher = btadv::BluetoothLEAdvertisementWatcher;
using ReceivedArgs = btadv::BluetoothLEAdvertisementReceivedEventArgs;
using StoppedArgs = btadv::BluetoothLEAdvertisementWatcherStoppedEventArgs;

constexpr std::uint64_t address_mask = 0xFFFFFFFFFFFFull;  // 48-bit addresses
constexpr double report_interval = 0.25;                   // seconds, unfiltered scans

double monotonic_seconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

template <class List, class Value>
bool contains(const List& list, const Value& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- parsing (platform thread) ---------------------------------------------

// The UUID that opens a service data section of `length` 2, 4 or 16 bytes.
// The bytes travel least significant first; a short UUID is a value within
// the Bluetooth base UUID. Going through a Guid keeps one formatter for every
// UUID a script sees, and this runs for every advertisement received.
std::string service_data_uuid(const std::uint8_t* bytes, std::size_t length) {
    if (length != 16) {
        std::uint32_t value = 0;
        for (std::size_t i = length; i-- > 0;) value = value << 8 | bytes[i];
        return guid_text(Guid{value, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}});
    }
    Guid guid{};
    guid.Data1 = static_cast<std::uint32_t>(bytes[15]) << 24 | static_cast<std::uint32_t>(bytes[14]) << 16 |
                 static_cast<std::uint32_t>(bytes[13]) << 8 | bytes[12];
    guid.Data2 = static_cast<std::uint16_t>(bytes[11] << 8 | bytes[10]);
    guid.Data3 = static_cast<std::uint16_t>(bytes[9] << 8 | bytes[8]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[7 - i];
    return guid_text(guid);
}

// Bytes of the UUID that leads a service data section of this AD type, or 0
// when the section is not service data.
std::size_t service_data_uuid_length(std::uint8_t type) {
    switch (type) {
    case 0x16: return 2;
    case 0x20: return 4;
    case 0x21: return 16;
    default: return 0;
    }
}

std::int32_t connectable_of(btadv::BluetoothLEAdvertisementType type) {
    switch (type) {
    case btadv::BluetoothLEAdvertisementType::ConnectableUndirected:
    case btadv::BluetoothLEAdvertisementType::ConnectableDirected: return 1;
    case btadv::BluetoothLEAdvertisementType::ScannableUndirected:
    case btadv::BluetoothLEAdvertisementType::NonConnectableUndirected: return 0;
    default: return -1;
    }
}

// From the second event-args interface when the system has it; a scan
// response says nothing about connectability.
std::optional<std::int32_t> connectable_from_flags(const ReceivedArgs& args) {
    try {
        if (args.IsScanResponse()) return -1;
        return args.IsConnectable() ? 1 : 0;
    } catch (const winrt::hresult_error&) {
        return std::nullopt;
    }
}

std::int32_t address_type_of(const ReceivedArgs& args) {
    try {
        return static_cast<std::int32_t>(args.BluetoothAddressType());
    } catch (const winrt::hresult_error&) {
        return -1;
    }
}

std::vector<std::uint8_t> manufacturer_bytes(const btadv::BluetoothLEAdvertisement& advertisement) {
    const auto entries = advertisement.ManufacturerData();
    if (entries.Size() == 0) return {};
    // Only the first entry is reported; more are rare and would need a shape
    // the report does not have.
    const auto first = entries.GetAt(0);
    const std::uint16_t company = first.CompanyId();
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
    const auto data = bytes_from_buffer(first.Data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<ServiceData> service_data_of(const btadv::BluetoothLEAdvertisement& advertisement) {
    std::vector<ServiceData> found;
    for (const auto& section : advertisement.DataSections()) {
        const std::size_t length = service_data_uuid_length(section.DataType());
        if (length == 0) continue;
        const auto bytes = bytes_from_buffer(section.Data());
        if (bytes.size() < length) continue;  // truncated: no whole UUID to file it under
        found.push_back(ServiceData{service_data_uuid(bytes.data(), length),
                                    std::vector<std::uint8_t>(bytes.begin() + length, bytes.end())});
    }
    return found;
}

} // namespace

AdvertisementRecord Core::parse_advertisement(const ReceivedArgs& args) {
    AdvertisementRecord record;
    record.address = args.BluetoothAddress() & address_mask;
    record.rssi = args.RawSignalStrengthInDBm();
    record.address_type = address_type_of(args);
    const auto flags = connectable_from_flags(args);
    record.connectable = flags ? *flags : connectable_of(args.AdvertisementType());

    const auto advertisement = args.Advertisement();
    record.name = winrt::to_string(advertisement.LocalName());
    for (const auto& uuid : advertisement.ServiceUuids()) {
        std::string text = guid_text(guid_of(uuid));
        if (!contains(record.service_uuids, text)) record.service_uuids.push_back(std::move(text));
    }
    record.manufacturer_data = manufacturer_bytes(advertisement);
    record.service_data = service_data_of(advertisement);
    return record;
}

namespace {

bt::BluetoothError stop_error_of(const StoppedArgs& args) {
    try {
        return args.Error();
    } catch (...) {
        return bt::BluetoothError::OtherError;
    }
}

} // namespace

// ---- the watcher (worker) --------------------------------------------------

void Core::start_scan(const std::vector<std::string>& uuids) {
    ensure_adapter();
    std::vector<std::string> filter;
    for (const auto& entry : uuids) {
        std::string uuid = normalize_uuid(entry);
        if (uuid.empty()) {
            events->diagnostic("scan: ignoring malformed uuid '" + entry + "'");
            continue;
        }
        if (!contains(filter, uuid)) filter.push_back(std::move(uuid));
    }
    scan_requested = true;
    scan_filter = std::move(filter);
    last_reports.clear();  // every matching device is reported afresh
    announce_state();
    reconcile_watcher();
}

void Core::stop_scan() {
    scan_requested = false;
    reconcile_watcher();
}

// The watcher runs exactly while the adapter is ready and someone needs
// advertisements: the script's scan, or a connect waiting to see its device.
void Core::reconcile_watcher() {
    const bool wanted = load_state(adapter_state) == AdapterState::powered_on && (scan_requested || any_unseen());
    if (wanted && !watcher) {
        start_watcher();
    } else if (!wanted && watcher) {
        stop_watcher();
    }
}

void Core::start_watcher() {
    // Outside the try block: the registrations can only be revoked while the
    // watcher they are attached to is still alive.
    Watcher started{nullptr};
    try {
        started = Watcher();
        started.ScanningMode(btadv::BluetoothLEScanningMode::Active);  // ask for scan responses
        try {
            started.AllowExtendedAdvertisements(true);
        } catch (...) {
            // Systems without the second watcher interface scan legacy only.
        }
        const std::uint64_t g = ++scan_generation;
        received_reg = Registration(
            started,
            started.Received(event_handler<Watcher, ReceivedArgs>(
                [](const Watcher&, const ReceivedArgs& args) { return parse_advertisement(args); },
                [this, g](const AdvertisementRecord& record) { on_advertisement(g, record); })),
            [](const Watcher& source, winrt::event_token token) { source.Received(token); });
        stopped_reg = Registration(
            started,
            started.Stopped(event_handler<Watcher, StoppedArgs>(
                [](const Watcher&, const StoppedArgs& args) { return stop_error_of(args); },
                [this, g](bt::BluetoothError error) { on_watcher_stopped(g, error); })),
            [](const Watcher& source, winrt::event_token token) { source.Stopped(token); });
        started.Start();
        watcher = started;
    } catch (const winrt::hresult_error& error) {
        // scan_requested stays set: the next reconcile tries again.
        received_reg.revoke();
        stopped_reg.revoke();
        events->diagnostic("scan: can't start the advertisement watcher: " + platform_error_text(error));
    }
}

void Core::stop_watcher() {
    if (!watcher) return;
    ++scan_generation;  // what the old watcher still has in flight is dropped
    received_reg.revoke();
    stopped_reg.revoke();
    // Stop() may block; the closer makes the call and then lets it go.
    hand_over([old = std::move(watcher)]() {
        try {
            old.Stop();
        } catch (...) {
            // It is let go either way.
        }
    });
    watcher = nullptr;
}

namespace {

// ---- advertisements (worker) -------------------------------------------------

void merge_advertisement(SeenDevice& seen, const AdvertisementRecord& record) {
    if (record.address_type >= 0) seen.address_type = record.address_type;
    seen.rssi = record.rssi;
    if (record.connectable >= 0) seen.connectable = record.connectable == 1;
    if (!record.name.empty()) seen.name = record.name;
    for (const auto& uuid : record.service_uuids)
        if (!contains(seen.service_uuids, uuid)) seen.service_uuids.push_back(uuid);
    for (const auto& section : record.service_data) {
        const auto same = std::find_if(seen.service_data.begin(), seen.service_data.end(),
                                       [&](const ServiceData& known) { return known.uuid == section.uuid; });
        if (same != seen.service_data.end()) {
            same->data = section.data;
        } else {
            seen.service_data.push_back(section);
        }
    }
    if (!record.manufacturer_data.empty()) seen.manufacturer_data = record.manufacturer_data;
}

} // namespace

void Core::on_advertisement(std::uint64_t g, const AdvertisementRecord& record) {
    if (g != scan_generation) return;
    SeenDevice& seen = seen_devices[record.address];
    merge_advertisement(seen, record);
    const std::string id = format_device_id(record.address);
    if (is_unseen(id)) open_device(id);
    if (scan_requested) report_device(id, seen);
}

namespace {

bool matches_filter(const SeenDevice& device, const std::vector<std::string>& filter) {
    for (const auto& uuid : device.service_uuids)
        if (contains(filter, uuid)) return true;
    for (const auto& section : device.service_data)
        if (contains(filter, section.uuid)) return true;
    return false;
}

} // namespace

void Core::report_device(const std::string& id, const SeenDevice& device) {
    // The record accumulates, so a match seen in an earlier advertisement or
    // scan response keeps counting.
    if (!scan_filter.empty() && !matches_filter(device, scan_filter)) return;
    const double now = monotonic_seconds();
    const auto mark = last_reports.find(id);
    if (mark != last_reports.end() && mark->second.name == device.name) {
        if (!scan_filter.empty()) return;  // a filtered scan reports once per name
        if (now - mark->second.time < report_interval) return;
    }
    last_reports[id] = ReportMark{now, device.name};
    events->device_found(id, device.name, device.rssi,
                         AdvertData{device.service_uuids, device.service_data, device.manufacturer_data,
                                    device.connectable});
}

void Core::on_watcher_stopped(std::uint64_t g, bt::BluetoothError error) {
    if (g != scan_generation) return;  // a watcher already stopped or replaced
    received_reg.revoke();
    stopped_reg.revoke();
    watcher = nullptr;
    // Not restarted here: the next reconcile starts one when it is wanted.
    switch (error) {
    case bt::BluetoothError::Success:
        break;
    case bt::BluetoothError::RadioNotAvailable:
        events->diagnostic("scan stopped: the radio isn't available");
        break;
    case bt::BluetoothError::DisabledByPolicy:
    case bt::BluetoothError::DisabledByUser:
    case bt::BluetoothError::ConsentRequired:
        events->diagnostic("scan stopped: Bluetooth access is turned off for apps (Settings > Privacy)");
        set_state(AdapterState::unauthorized);
        break;
    default:
        events->diagnostic("scan stopped: Bluetooth error " + std::to_string(static_cast<std::int32_t>(error)));
        break;
    }
}

} // namespace vora::detail
