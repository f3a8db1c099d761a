// Connections: from a script's connect request to a link bluetoothd holds,
// and every way such a link ends. Each step that waits for bluetoothd
// carries the record's id and generation, so a late answer for an attempt
// that has since been dropped changes nothing.
#include "core/texts.h"
#include "linux/core.h"
#include "linux/errors.h"

namespace vora::detail {

void Core::cmd_connect(const std::string& id) {
    connect_request(
        registry(), id, [this] { ensure_adapter(); }, [this](const std::string& cid) { open_device(cid); });
}

// The Device1 object of an address under the adapter in use, or "".
std::string Core::known_path(std::uint64_t address) const {
    for (const auto& entry : bus_devices)
        if (entry.second.has_address && entry.second.address == address && entry.second.adapter == adapter_path)
            return entry.first;
    return {};
}

// Connect on the Device1 object of the address, where bluetoothd has one.
void Core::open_device(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record) return;
    const std::string path = known_path(record->address);
    if (path.empty()) {
        connect_unknown(id);
        return;
    }
    record->path = path;
    record->stage = linking;
    record->awaiting_hang_up = bus_devices[path].hanging_up;
    if (!record->awaiting_hang_up) connect_known(id);
    reconcile_discovery();  // the record may just have left `unseen`
}

void Core::connect_known(const std::string& id) {
    Device* record = find_record(devices, id);
    const std::uint64_t generation = record->generation;
    call(record->path, "org.bluez.Device1", "Connect", nullptr,
         [this, id, generation](sd_bus_message*, const BusError& error) { on_connect_reply(id, generation, error, ""); });
}

// The link our Disconnect ended is down (or the Disconnect answered): a
// connect asked meanwhile goes ahead now.
void Core::hang_up_done(const std::string& path) {
    const auto device = bus_devices.find(path);
    if (device == bus_devices.end() || !device->second.hanging_up) return;
    device->second.hanging_up = false;
    std::string id;
    Device* record = device_at(path, id);
    if (!record || !record->awaiting_hang_up) return;
    record->connect_at = std::chrono::steady_clock::now() + hang_up_settle;
    due_at(*record->connect_at);
}

// An address bluetoothd has no object for: ConnectDevice where the adapter
// offers it, else the discovery runs until the device shows up and reopens
// the record.
void Core::connect_unknown(const std::string& id) {
    Device* record = find_record(devices, id);
    if (connect_device_offered == false) {
        record->stage = unseen;
        reconcile_discovery();
        return;
    }
    record->stage = opening;
    const std::uint64_t generation = record->generation;
    const auto seen = seen_devices.find(record->address);
    const char* type = seen != seen_devices.end() && seen->second.address_type == 1 ? "random" : "public";
    call(adapter_path, "org.bluez.Adapter1", "ConnectDevice",
         [&id, type](sd_bus_message* m) {
             return sd_bus_message_append(m, "a{sv}", 2, "Address", "s", id.c_str(), "AddressType", "s", type);
         },
         [this, id, generation](sd_bus_message* reply, const BusError& error) {
             Device* current = current_record(devices, id, generation);
             if (!current || current->stage != opening) return;
             // The device may have appeared while the call was under way:
             // then its object is known by now, bluetoothd having sent it
             // before the answer.
             if (method_missing(error)) {
                 connect_device_offered = false;
                 open_device(id);
                 return;
             }
             if (error.name == "org.bluez.Error.AlreadyExists" && !known_path(current->address).empty()) {
                 open_device(id);
                 return;
             }
             const char* path = nullptr;
             if (!error) {
                 connect_device_offered = true;
                 if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &path) < 0 || !path) {
                     drop_device(id, connection_failed("no device object"));
                     return;
                 }
             }
             on_connect_reply(id, generation, error, path ? path : "");
         });
}

void Core::on_connect_reply(const std::string& id, std::uint64_t generation, const BusError& error,
                            const std::string& path) {
    Device* record = current_record(devices, id, generation);
    if (!record || record->stage == connected) return;
    if (error) {
        drop_device(id, connection_failed(error_text(error)));
        return;
    }
    if (!path.empty()) record->path = path;
    record->stage = linking;
    mark_connected(id);
}

// Up once, and the services at once if bluetoothd has resolved them, so
// that a script's first discover finds the answer ready.
void Core::mark_connected(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record || record->stage != linking) return;
    record->stage = connected;
    events->connection_changed(id, true, "");
    const auto device = bus_devices.find(record->path);
    if (device != bus_devices.end() && device->second.services_resolved) resolve_services(id);
}

void Core::link_changed(const std::string& id, const Properties& props) {
    Device* record = find_record(devices, id);
    BusDevice& device = bus_devices[record->path];
    const bool was_discovered = record->discovered;
    if (props.connected) {
        if (*props.connected) {
            record->lost_until.reset();  // back before its loss was told
            mark_connected(id);
        } else if (record->stage == connected) {
            // Our adapter powering off (a client's Powered, rfkill, bluetoothd
            // stopping) ends its links before it reports the power; where
            // bluetoothd says it is on its way ("on-disabling", PowerState
            // from 5.73, 5.66 with -E) that is known now. Otherwise the loss
            // waits a moment for the adapter's word (publish_state then ends
            // the record with the adapter's reason), and is the device's
            // after that, with bluetoothd's reason where it gives one
            // (Device1.Disconnected, from 5.83).
            const auto adapter = adapters.find(adapter_path);
            if (adapter != adapters.end() && adapter->second.power_state == "on-disabling") {
                drop_device(id, state_reason_text(AdapterState::powered_off));
                return;
            }
            if (!record->lost_until) {
                record->lost_until = std::chrono::steady_clock::now() + lost_link_grace;
                record->lost_reason = remote_reason(device.disconnect_reason);
                due_at(*record->lost_until);
            }
            return;
        }
        // Down while the link is being made: the Connect call's answer tells.
    }
    if (props.services_resolved && *props.services_resolved) {
        record = find_record(devices, id);
        if (!record || record->stage != connected) return;
        if (was_discovered && record->discovered) {
            // Resolved again: the device changed its services.
            record->discovered = false;
            record->invalidated = true;
            events->diagnostic(services_invalidated_text(id));
        }
        if (!record->invalidated || record->report_pending) resolve_services(id);
    }
}

void Core::due_at(std::chrono::steady_clock::time_point at) {
    if (!next_deadline || at < *next_deadline) next_deadline = at;
}

// The losses whose moment has passed, told as the device's, and the
// connects whose old link has settled, sent.
void Core::run_deadlines() {
    const auto now = std::chrono::steady_clock::now();
    if (!next_deadline || now < *next_deadline) return;
    next_deadline.reset();
    std::vector<std::pair<std::string, std::string>> lost;
    std::vector<std::string> connects;
    for (auto& entry : devices) {
        Device& record = entry.second;
        if (record.lost_until && *record.lost_until <= now)
            lost.emplace_back(entry.first, record.lost_reason);
        else if (record.lost_until)
            due_at(*record.lost_until);
        if (record.connect_at && *record.connect_at <= now)
            connects.push_back(entry.first);
        else if (record.connect_at)
            due_at(*record.connect_at);
    }
    for (const auto& entry : lost) drop_device(entry.first, entry.second);
    for (const auto& id : connects) {
        Device* record = find_record(devices, id);
        if (!record || !record->connect_at) continue;
        record->connect_at.reset();
        record->awaiting_hang_up = false;
        connect_known(id);
    }
}

// Milliseconds until the next deadline, -1 for none.
int Core::deadline_timeout() const {
    if (!next_deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void Core::cmd_disconnect(const std::string& id) {
    disconnect_request(registry(), id, [this](const std::string& cid) { drop_device(cid, "local", true); });
}

void Core::drop_device(const std::string& id, const std::string& reason, bool hang_up) {
    const std::string cid = id;  // `id` may live in the record erased below
    const auto it = devices.find(cid);
    if (it == devices.end()) return;
    Device& record = it->second;
    // bluetoothd keeps a client's notify sessions across a disconnect and
    // enables them again at the next connection; the script's end with the
    // link, as on Windows. Objects gone took their sessions with them.
    if (bus_devices.count(record.path))
        for (const auto& entry : record.subscriptions)
            call(entry.second.path, "org.bluez.GattCharacteristic1", "StopNotify", nullptr,
                 [](sd_bus_message*, const BusError&) {});
    // Also during a Connect, which the call cancels.
    if (hang_up && !record.path.empty() && record.stage >= opening) {
        const std::string path = record.path;
        const auto device = bus_devices.find(path);
        // bluetoothd 5.66 may never signal Connected=true for a device our
        // Connect linked (only its tree says so): a connected record is
        // taken at its word.
        if (device != bus_devices.end() && (device->second.connected || record.stage == connected))
            device->second.hanging_up = true;
        call(path, "org.bluez.Device1", "Disconnect", nullptr,
             [this, path](sd_bus_message*, const BusError&) { hang_up_done(path); });
    }
    end_record(registry(), cid, reason);
    reconcile_discovery();
}

} // namespace vora::detail
