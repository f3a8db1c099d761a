// Service discovery: once bluetoothd has resolved a connected device's
// services, the GattService1 and GattCharacteristic1 objects under it are
// its services, kept on its record for the characteristic operations and
// described to scripts. Resolved again, or objects added or removed while
// resolved, is a change of the device's services.
#include "core/texts.h"
#include "linux/core.h"

namespace vora::detail {

void Core::cmd_discover(const std::string& id) {
    discover_request(registry(), id, [this](const std::string& cid, Device& record) {
        record.invalidated = false;
        const auto device = bus_devices.find(record.path);
        if (device != bus_devices.end() && device->second.services_resolved) refresh_services(cid);
        // Otherwise ServicesResolved answers.
    });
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
        events->services_discovered(id, record->service_list);
    }
}

// A subscription follows its characteristic (the first of its UUID, as the
// operations choose) to its object in the new lists; one whose
// characteristic the device no longer offers ends, and the script hears of it.
void Core::carry_subscriptions(const std::string& id, Device& record) {
    for (auto it = record.subscriptions.begin(); it != record.subscriptions.end();) {
        const auto at = std::find_if(record.characteristics.begin(), record.characteristics.end(),
                                     [&it](const CharacteristicRef& ref) { return ref.uuid == it->first; });
        if (at == record.characteristics.end()) {
            events->diagnostic(subscription_ended_text(id, it->first));
            it = record.subscriptions.erase(it);
            continue;
        }
        it->second.path = at->path;
        ++it;
    }
}

} // namespace vora::detail
