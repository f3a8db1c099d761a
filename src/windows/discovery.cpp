// Service discovery: the services and characteristics of a connected device,
// kept on its record for the characteristic operations and described to
// scripts. Both queries bypass the system's GATT cache, so a device that
// changed its database is never answered from a stale copy.
#include "core/texts.h"
#include "windows/core.h"

namespace vora::detail {

std::string uuid_text(const winrt::guid& value) {
    return guid_text(guid_of(value));
}

void Core::cmd_discover(const std::string& id) {
    // Joins the fetch under way, if there is one.
    discover_request(registry(), id, [this](const std::string& cid, Device&) { fetch_services(cid); });
}

void Core::fetch_services(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record || record->fetching || !record->device) return;
    record->fetching = true;
    const std::uint64_t generation = record->generation;
    try {
        then(record->device.as<bt::IBluetoothLEDevice3>().GetGattServicesAsync(bt::BluetoothCacheMode::Uncached),
             [this, id, generation](std::optional<gatt::GattDeviceServicesResult> result, const std::string& failure) {
                 on_services_result(id, generation, std::move(result), failure);
             });
    } catch (const winrt::hresult_error& error) {
        fail_discovery(id, platform_error_text(error));
    }
}

void Core::on_services_result(const std::string& id, std::uint64_t generation,
                              std::optional<gatt::GattDeviceServicesResult> result, const std::string& failure) {
    if (!current_record(devices, id, generation)) return;
    std::string text;
    std::vector<gatt::GattDeviceService> services;
    try {
        text = outcome_text(result, failure);
        if (text.empty())
            for (const auto& service : result->Services()) services.push_back(service);
    } catch (const winrt::hresult_error& error) {
        text = platform_error_text(error);
    }
    if (!text.empty()) {
        close_services_later(services);
        fail_discovery(id, text);
        return;
    }
    if (restart_if_changed(id, services)) return;
    fetch_characteristics(id, generation, services);
}

void Core::fail_discovery(const std::string& id, const std::string& failure) {
    Device* record = find_record(devices, id);
    if (!record) return;
    record->fetching = false;
    record->changed_while_fetching = false;  // nothing is kept that the change could make stale
    if (!record->report_pending) return;  // an automatic fetch fails silently
    record->report_pending = false;
    events->diagnostic(discover_text(id, failure));
    events->services_discovered(id, {});
}

void Core::fetch_characteristics(const std::string& id, std::uint64_t generation,
                                 const std::vector<gatt::GattDeviceService>& services) {
    auto walk = std::make_shared<Walk>();
    walk->remaining = services.size();
    walk->services = services;
    walk->characteristics.resize(services.size());
    if (services.empty()) {
        finish_discovery(id, walk);
        return;
    }
    // All services are asked at once; each answer fills only its own slot,
    // so the result keeps the platform's order whatever order they end in.
    for (std::size_t index = 0; index < services.size(); ++index) {
        try {
            then(services[index].as<gatt::IGattDeviceService3>().GetCharacteristicsAsync(
                     bt::BluetoothCacheMode::Uncached),
                 [this, id, generation, walk, index](std::optional<gatt::GattCharacteristicsResult> result,
                                                     const std::string& failure) {
                     on_characteristics_result(id, generation, walk, index, std::move(result), failure);
                 });
        } catch (const winrt::hresult_error& error) {
            service_failed(id, *walk, index, platform_error_text(error));
            if (--walk->remaining == 0) finish_discovery(id, walk);
        }
    }
}

void Core::on_characteristics_result(const std::string& id, std::uint64_t generation,
                                     const std::shared_ptr<Walk>& walk, std::size_t index,
                                     std::optional<gatt::GattCharacteristicsResult> result,
                                     const std::string& failure) {
    // A stale walk never finishes; its record is gone and nobody waits.
    if (!current_record(devices, id, generation)) return;
    std::string text;
    try {
        text = outcome_text(result, failure);
        if (text.empty())
            for (const auto& characteristic : result->Characteristics())
                walk->characteristics[index].push_back(characteristic);
    } catch (const winrt::hresult_error& error) {
        text = platform_error_text(error);
    }
    if (!text.empty()) service_failed(id, *walk, index, text);
    if (--walk->remaining == 0) finish_discovery(id, walk);
}

void Core::service_failed(const std::string& id, Walk& walk, std::size_t index, const std::string& failure) {
    try {
        events->diagnostic("discover " + id + " service " + uuid_text(walk.services[index].Uuid()) + ": " + failure);
    } catch (const winrt::hresult_error& error) {
        // A service that cannot even name itself cannot be listed either:
        // the walk goes on so that every query ends, then the whole
        // discovery fails and the next discover asks again.
        if (walk.failure.empty()) walk.failure = platform_error_text(error);
    }
}

void Core::finish_discovery(const std::string& id, const std::shared_ptr<Walk>& walk) {
    Device* record = find_record(devices, id);
    if (!record || restart_if_changed(id, walk->services)) return;
    // Everything is read before the record changes, so a platform failure
    // leaves the record as it was and ends this discovery as a failed one.
    std::string failure = walk->failure;
    std::vector<ServiceInfo> service_list;
    std::vector<std::pair<gatt::GattCharacteristic, std::size_t>> characteristics;
    std::vector<std::string> uuids;  // of `characteristics`, in the same order
    if (failure.empty()) {
        try {
            for (std::size_t index = 0; index < walk->services.size(); ++index) {
                ServiceInfo service{uuid_text(walk->services[index].Uuid()), {}};
                for (const auto& characteristic : walk->characteristics[index]) {
                    const auto bits = static_cast<std::uint32_t>(characteristic.CharacteristicProperties());
                    uuids.push_back(uuid_text(characteristic.Uuid()));
                    service.characteristics.push_back({uuids.back(), property_names(bits)});
                    characteristics.emplace_back(characteristic, index);
                }
                service_list.push_back(std::move(service));
            }
        } catch (const winrt::hresult_error& error) {
            failure = platform_error_text(error);
        }
    }
    if (!failure.empty()) {
        close_services_later(walk->services);
        fail_discovery(id, failure);
        return;
    }
    carry_subscriptions(id, *record, characteristics, uuids);
    close_services_later(record->services);
    record->services = walk->services;
    record->characteristics = std::move(characteristics);
    record->service_list = std::move(service_list);
    record->discovered = true;
    record->fetching = false;
    if (record->report_pending && record->stage == connected) {
        record->report_pending = false;
        events->services_discovered(id, record->service_list);
    }
}

// A change during a fetch is not announced: nothing current is lost, and the
// fetch asks again before it answers anyone.
bool Core::restart_if_changed(const std::string& id, std::vector<gatt::GattDeviceService>& services) {
    Device* record = find_record(devices, id);
    if (!record || !record->changed_while_fetching) return false;
    record->changed_while_fetching = false;
    record->fetching = false;
    close_services_later(services);
    fetch_services(id);
    return true;
}

void Core::on_services_changed(const std::string& id, std::uint64_t generation) {
    Device* record = current_record(devices, id, generation);
    if (!record) return;
    if (record->fetching) {
        // What the running fetch brings may predate the change, on Windows
        // often the case around connection time.
        record->changed_while_fetching = true;
        return;
    }
    if (!record->discovered) return;
    // The stale lists stay until the next discovery replaces them; with
    // `discovered` clear nothing looks characteristics up in them.
    record->discovered = false;
    events->diagnostic(services_invalidated_text(id));
}

} // namespace vora::detail
