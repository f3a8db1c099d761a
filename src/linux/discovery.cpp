// Service discovery: once bluetoothd has resolved a connected device's
// services, the GattService1 and GattCharacteristic1 objects under it are
// its services, kept on its record for the characteristic operations and
// described to scripts. Resolved again, or objects added or removed while
// resolved, is a change of the device's services.
#include "core/texts.h"
#include "linux/core.h"

namespace vora::detail {

void Core::cmd_discover(const std::string& id) {
    discover_request(
        registry(), id,
        [this](const std::string& cid, Device& record) {
            record.invalidated = false;
            const auto device = bus_devices.find(record.path);
            if (device != bus_devices.end() && device->second.services_resolved) resolve_services(cid);
            // Otherwise ServicesResolved answers.
        },
        [this](const std::string& cid, const Device& record) { report_withheld_services(cid, record); });
}

void Core::services_changed(const std::string& device_path) {
    std::string id;
    Device* record = device_at(device_path, id);
    if (!record || !record->discovered) return;
    const auto device = bus_devices.find(device_path);
    // While bluetoothd resolves, objects come and go as part of it.
    if (device == bus_devices.end() || !device->second.services_resolved) return;
    record->discovered = false;
    record->invalidated = true;
    events->diagnostic(services_invalidated_text(id));
}

// bluetoothd says ServicesResolved from one idle callback and announces the
// objects of the services it has just resolved from others, which may run
// later: the lists are made once the device's subtree has been read with
// GetManagedObjects, which holds every object registered. A change meanwhile
// (the device dropped, or its services resolved again) is the newer word.
void Core::resolve_services(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record || !bus) return;
    const std::uint64_t generation = record->generation;
    const std::uint64_t round = ++record->resolve_round;
    Message m;
    int r = sd_bus_message_new_method_call(bus, m.out(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects");
    if (r >= 0) {
        r = call_async(bus, m.get(), [this, id, generation, round](sd_bus_message* reply) {
            Device* current = current_record(devices, id, generation);
            if (!current || current->resolve_round != round || current->stage != connected) return;
            // Unreadable or refused, the objects announced so far are all there is.
            if (!error_of(reply)) read_object_tree(reply, current->path);
            current = current_record(devices, id, generation);
            if (current && (!current->invalidated || current->report_pending)) refresh_services(id);
        });
    }
    if (r < 0) refresh_services(id);
}

// The lists from the objects under the device, in handle order (the
// object paths carry the handles as fixed-width hexadecimal).
void Core::refresh_services(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record) return;
    std::vector<ServiceInfo> service_list;
    std::vector<CharacteristicRef> refs;
    for (const auto& service : services) {
        if (service.second.device != record->path) continue;
        ServiceInfo info{service.second.uuid, {}};
        for (const auto& characteristic : characteristics) {
            if (characteristic.second.service != service.first) continue;
            info.characteristics.push_back({characteristic.second.uuid, property_names(characteristic.second.bits)});
            refs.push_back({characteristic.first, characteristic.second.uuid, characteristic.second.bits});
        }
        service_list.push_back(std::move(info));
    }
    record->service_list = std::move(service_list);
    record->characteristics = std::move(refs);
    carry_subscriptions(id, *record);
    record->discovered = true;
    if (record->report_pending && record->stage == connected) {
        record->report_pending = false;
        report_withheld_services(id, *record);
        events->services_discovered(id, record->service_list);
    }
}

namespace {

// The services bluetoothd's own profiles claim (gap, input-hog and
// scanparam, battery up to 5.54 and again from 5.80): it does not export
// them to programs before 5.80, and from 5.80 exports them read-only.
constexpr const char* claimed_services[] = {
    "00001800-0000-1000-8000-00805f9b34fb",  // Generic Access
    "00001812-0000-1000-8000-00805f9b34fb",  // HID over GATT
    "00001813-0000-1000-8000-00805f9b34fb",  // Scan Parameters
    "0000180f-0000-1000-8000-00805f9b34fb",  // Battery
};

} // namespace

bool claimed_by_bluetoothd(const std::string& service_uuid) {
    for (const char* claimed : claimed_services)
        if (service_uuid == claimed) return true;
    return false;
}

// A service the device has (bluetoothd lists every one it resolved in
// Device1.UUIDs) that its profiles keep for themselves is missing from the
// lists; the script hears why rather than finding it "not found".
void Core::report_withheld_services(const std::string& id, const Device& record) {
    const auto device = bus_devices.find(record.path);
    if (device == bus_devices.end()) return;
    for (const char* claimed : claimed_services) {
        bool listed = false;
        for (const auto& service : record.service_list) listed = listed || service.uuid == claimed;
        bool resolved = false;
        for (const auto& uuid : device->second.uuids) resolved = resolved || normalize_uuid(uuid) == claimed;
        if (resolved && !listed)
            events->diagnostic(discover_text(id, std::string("service ") + claimed +
                                                     " is kept by bluetoothd for its own profile, not offered to programs"));
    }
}

// A subscription follows its characteristic (the first of its UUID, as the
// operations choose) to its object in the new lists, and is enabled there:
// bluetoothd's session on the old object went with it. Until the new one is
// confirmed nothing is delivered; failing, it ends and the script hears of
// it. One whose characteristic the device no longer offers ends too.
void Core::carry_subscriptions(const std::string& id, Device& record) {
    std::vector<CharacteristicRef> moved;
    for (auto it = record.subscriptions.begin(); it != record.subscriptions.end();) {
        const auto at = std::find_if(record.characteristics.begin(), record.characteristics.end(),
                                     [&it](const CharacteristicRef& ref) { return ref.uuid == it->first; });
        if (at == record.characteristics.end()) {
            events->diagnostic(subscription_ended_text(id, it->first));
            it = record.subscriptions.erase(it);
            continue;
        }
        if (it->second.path != at->path) {
            it->second.path = at->path;
            it->second.confirmed = false;
            moved.push_back(*at);
        }
        ++it;
    }
    for (const auto& ref : moved) enable_carried(AcceptedOp{id, record.generation, ref});
}

} // namespace vora::detail
