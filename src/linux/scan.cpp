// Scanning: bluetoothd's discovery, run exactly while the adapter is on and
// someone needs advertisements, and the devices it turns up. bluetoothd
// hands over each advertisement as a change of its Device1 object; the
// change is read into an advertisement record and goes through the same
// merge, service filter and repeat limiter as on every platform.
#include <chrono>

#include "core/texts.h"
#include "linux/core.h"
#include "linux/errors.h"

namespace vora::detail {

namespace {

// The 16 bytes of a UUID as a service data section carries them, least
// significant first.
void put_uuid_le(const Guid& guid, std::uint8_t* out) {
    std::uint8_t big[16];
    for (int i = 0; i < 4; ++i) big[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
    big[4] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    big[5] = static_cast<std::uint8_t>(guid.Data2);
    big[6] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    big[7] = static_cast<std::uint8_t>(guid.Data3);
    for (int i = 0; i < 8; ++i) big[8 + i] = guid.Data4[i];
    for (int i = 0; i < 16; ++i) out[i] = big[15 - i];
}

bool has_advert_fields(const Properties& props) {
    return props.rssi || props.name || props.uuids || props.service_data || props.manufacturer_data;
}

} // namespace

AdvertisementRecord advertisement_of(const BusDevice& device) {
    AdvertisementRecord record;
    record.address = device.address;
    record.address_type = device.address_type;
    record.rssi = device.rssi;
    record.set_name(device.name);
    for (const auto& text : device.uuids) {
        const std::string uuid = normalize_uuid(text);
        if (!uuid.empty()) record.add_service_uuid(guid_of_text(uuid));
    }
    if (!device.manufacturer_data.empty()) {
        // Only the first entry is reported, as everywhere.
        const auto& first = device.manufacturer_data.front();
        record.set_manufacturer(first.key, ByteView{first.bytes.data(), first.bytes.size()});
    }
    for (const auto& entry : device.service_data) {
        const std::string uuid = normalize_uuid(entry.key);
        if (uuid.empty()) continue;
        std::vector<std::uint8_t> section(16 + entry.bytes.size());
        put_uuid_le(guid_of_text(uuid), section.data());
        std::copy(entry.bytes.begin(), entry.bytes.end(), section.begin() + 16);
        record.add_section(16, ByteView{section.data(), section.size()});
    }
    return record;
}

void Core::start_scan(const std::vector<std::string>& uuids) {
    ensure_adapter();
    scan.start(uuids, *events);
    adapter_state.announce(*events);
    reconcile_discovery();
}

void Core::stop_scan() {
    scan.stop();
    reconcile_discovery();
}

void Core::reconcile_discovery() {
    const bool wanted = adapter_state.load() == AdapterState::powered_on && (scan.on() || any_unseen(devices));
    if (wanted && discovery == Discovery::off) {
        start_discovery();
    } else if (!wanted && discovery == Discovery::on) {
        stop_discovery();
    }
}

// Every advertisement, repeats included (DuplicateData), of LE devices
// only; the service filter stays the library's own, so that a filtered
// scan sees a device whose UUID came in a scan response too.
void Core::start_discovery() {
    discovery = Discovery::starting;
    const std::string path = adapter_path;
    call(path, "org.bluez.Adapter1", "SetDiscoveryFilter",
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1);
         },
         [this](sd_bus_message*, const BusError& error) {
             if (error) events->diagnostic("scan: can't set the discovery filter: " + error_text(error));
         });
    call(path, "org.bluez.Adapter1", "StartDiscovery", nullptr, [this, path](sd_bus_message*, const BusError& error) {
        if (discovery != Discovery::starting || path != adapter_path) return;
        if (error && error.name != "org.bluez.Error.InProgress") {
            // Not retried here: the next reconcile starts one when it is wanted.
            discovery = Discovery::off;
            events->diagnostic("scan: can't start discovery: " + error_text(error));
            return;
        }
        discovery = Discovery::on;
        reconcile_discovery();  // the need may have gone while it started
    });
}

void Core::stop_discovery() {
    if (discovery == Discovery::off) return;
    discovery = Discovery::off;
    // What bluetoothd answers changes nothing: not discovering is the goal.
    if (!adapter_path.empty())
        call(adapter_path, "org.bluez.Adapter1", "StopDiscovery", nullptr, [](sd_bus_message*, const BusError&) {});
}

void Core::device_changed(const std::string& path, const Properties& props, bool added, bool sighting) {
    const auto found = bus_devices.find(path);
    if (found == bus_devices.end()) return;
    BusDevice& device = found->second;
    if (props.adapter) device.adapter = *props.adapter;
    if (props.address) device.has_address = address_of(*props.address, device.address);
    if (props.address_type) device.address_type = *props.address_type == "random" ? 1 : 0;
    if (props.name) device.name = *props.name;
    if (props.uuids) device.uuids = *props.uuids;
    if (props.service_data) keep_entries(device.service_data, *props.service_data);
    if (props.manufacturer_data) keep_entries(device.manufacturer_data, *props.manufacturer_data);
    if (props.connected) device.connected = *props.connected;
    if (props.services_resolved) device.services_resolved = *props.services_resolved;
    if (props.rssi) {
        device.rssi = *props.rssi;
        device.rssi_current = true;
    }
    if (props.was_invalidated("RSSI")) device.rssi_current = false;
    if (!device.has_address || device.adapter != adapter_path) return;

    // A change of what the device advertises, while it is in range, is a
    // sighting; a device bluetoothd remembers from before is not, nor what
    // the tree said when it was read. The report carries all bluetoothd
    // knows of the device, so the filter sees UUIDs heard or resolved
    // before as the merged record does on Windows.
    if (sighting && device.rssi_current && has_advert_fields(props)) {
        SeenDevice& seen = seen_devices.hear(device.address, [this](std::uint64_t address) { return in_use(address); });
        const ReportRule rule = scan.rule();
        if (merge_advertisement(seen, advertisement_of(device), rule)) {
            if (seen.id.empty()) seen.id = format_device_id(device.address);
            events->device_found(seen.id, seen.name, seen.rssi, advert_data(seen));
        }
    }

    const bool went_down = props.connected && !*props.connected;
    if (went_down) hang_up_done(path);
    std::string id;
    if (device_at(path, id)) {
        if (!added) link_changed(id, props);
    } else if (!devices.empty()) {
        // A connect waiting for this address: bluetoothd knows it now.
        id = format_device_id(device.address);
        const Device* waiting = find_record(devices, id);
        if (waiting && waiting->stage == unseen) open_device(id);
    }
    // A Disconnected signal tells of the drop that follows it, and of no later one.
    if (went_down) bus_devices[path].disconnect_reason.clear();
}

bool Core::in_use(std::uint64_t address) const {
    if (devices.empty() && pending_connects.empty()) return false;
    const std::string id = format_device_id(address);
    return devices.count(id) != 0 || pending_connects.count(id) != 0;
}

} // namespace vora::detail
