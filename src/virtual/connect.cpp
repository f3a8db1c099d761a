// Connections and discovery on the virtual radio. Each answer that comes
// back from the world carries the record's id and generation, so a late
// answer for an attempt that has since been dropped changes nothing.
#include "core/texts.h"
#include "virtual/core.h"

namespace vora::virtual_radio::detail {

void Core::cmd_connect(const std::string& id) {
    connect_request(
        registry(), id, [this] { ensure_adapter(); }, [this](const std::string& cid) { open_device(cid); });
}

// A device is reachable once heard, or at once when it is known from
// before; else the record waits, unseen, until it advertises.
void Core::open_device(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record) return;
    const auto peripheral = world->peripheral(record->address);
    const bool heard = seen_devices.find(record->address) != seen_devices.end();
    if (!peripheral || (!heard && !peripheral->known)) {
        record->stage = unseen;
        return;
    }
    record->stage = linking;
    std::string error;
    const LinkAnswer answer = world->connect(record->address, error);
    if (answer == LinkAnswer::waiting) return;  // link_up brings it
    const std::uint64_t generation = record->generation;
    const std::uint64_t address = record->address;
    answer_later("connect", [this, id, generation, address, answer, error] {
        if (!current_record(devices, id, generation)) {
            // Dropped meanwhile: the link the world made is not this backend's any more.
            if (answer == LinkAnswer::up) world->hang_up(address, {});
            return;
        }
        if (answer == LinkAnswer::failed) {
            drop_device(id, connection_failed(error));
        } else {
            mark_connected(id, generation);
        }
    });
}

void Core::mark_connected(const std::string& id, std::uint64_t generation) {
    Device* record = current_record(devices, id, generation);
    if (!record || record->stage != linking) return;
    record->stage = connected;
    events->connection_changed(id, true, "");
}

void Core::link_changed(std::uint64_t address, bool up) {
    post([this, address, up] { on_link_changed(address, up); });
}

void Core::on_link_changed(std::uint64_t address, bool up) {
    const std::string id = format_device_id(address);
    Device* record = find_record(devices, id);
    if (!record) return;
    if (!up) {
        if (record->stage >= linking) drop_device(id, record->stage == connected ? "remote" : connection_failed("remote"));
        return;
    }
    if (record->stage == linking && world->accept_link(address)) mark_connected(id, record->generation);
}

void Core::cmd_disconnect(const std::string& id) {
    disconnect_request(registry(), id, [this](const std::string& cid) { drop_device(cid, "local", true); });
}

void Core::drop_device(const std::string& id, const std::string& reason, bool hang_up) {
    Device* record = find_record(devices, id);
    if (!record) return;
    if (hang_up && record->stage == connected) {
        std::vector<std::string> subscribed;
        for (const auto& entry : record->subscriptions) subscribed.push_back(entry.first);
        world->hang_up(record->address, subscribed);
    }
    end_record(registry(), id, reason);
}

void Core::cmd_discover(const std::string& id) {
    discover_request(registry(), id, [this](const std::string& cid, Device&) { fetch_services(cid); });
}

// The device's database as it is now, answered through the world.
void Core::fetch_services(const std::string& id) {
    Device* record = find_record(devices, id);
    const auto peripheral = world->peripheral(record->address);
    std::vector<ServiceInfo> list;
    std::vector<CharacteristicRef> refs;
    if (peripheral)
        for (const auto& service : peripheral->services) {
            ServiceInfo info{service.uuid, {}};
            for (const auto& characteristic : service.characteristics) {
                info.characteristics.push_back({characteristic.uuid, property_names(characteristic.bits)});
                refs.push_back({characteristic.uuid, characteristic.bits});
            }
            list.push_back(std::move(info));
        }
    const std::uint64_t generation = record->generation;
    answer_later("discover", [this, id, generation, list = std::move(list), refs = std::move(refs)]() mutable {
        Device* current = current_record(devices, id, generation);
        if (!current || !current->report_pending) return;
        current->report_pending = false;
        current->discovered = true;
        current->service_list = std::move(list);
        current->characteristics = std::move(refs);
        events->services_discovered(id, current->service_list);
    });
}

} // namespace vora::virtual_radio::detail
