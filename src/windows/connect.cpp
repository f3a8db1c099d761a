// Connections: from a script's connect request to a GATT session that the
// system keeps up, and every way such a connection ends. Each step that
// waits for the platform carries the record's id and generation, so a late
// answer for an attempt that has since been dropped changes nothing.
#include "core/texts.h"
#include "windows/core.h"

namespace vora::detail {

namespace {

// Whether either source says the link is up now. Reading may raise.
bool link_reads_up(const Device& record) {
    return record.session.SessionStatus() == gatt::GattSessionStatus::Active ||
           record.device.ConnectionStatus() == bt::BluetoothConnectionStatus::Connected;
}

} // namespace

void Core::cmd_connect(const std::string& id) {
    connect_request(
        registry(), id, [this] { ensure_adapter(); }, [this](const std::string& cid) { open_device(cid); });
}

void Core::open_device(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record) return;
    record->stage = opening;
    const std::uint64_t generation = record->generation;
    const auto seen = seen_devices.find(record->address);
    const bool known = seen != seen_devices.end();
    try {
        // A random address is found only with the type it advertised.
        auto lookup = known && seen->second.address_type >= 0
            ? bt::BluetoothLEDevice::FromBluetoothAddressAsync(
                  record->address, static_cast<bt::BluetoothAddressType>(seen->second.address_type))
            : bt::BluetoothLEDevice::FromBluetoothAddressAsync(record->address);
        then(lookup, [this, id, generation, known](std::optional<bt::BluetoothLEDevice> device,
                                                   const std::string& failure) {
            on_device_result(id, generation, known, std::move(device), failure);
        });
    } catch (const winrt::hresult_error& error) {
        drop_device(id, connection_failed(platform_error_text(error)));
        return;
    }
    // The record may just have left `unseen`, so the watcher may stop.
    reconcile_watcher();
}

void Core::on_device_result(const std::string& id, std::uint64_t generation, bool known,
                            std::optional<bt::BluetoothLEDevice> device, const std::string& failure) {
    Device* record = current_record(devices, id, generation);
    if (!record || record->stage != opening) return;
    if (!failure.empty()) {
        drop_device(id, connection_failed(failure));
    } else if (device && *device) {
        open_session(id, generation, *device);
    } else if (known) {
        drop_device(id, "unknown device");
    } else {
        // The system learns an address only from an advertisement; the
        // watcher now runs until this device shows up and reopens the record.
        record->stage = unseen;
        reconcile_watcher();
    }
}

void Core::open_session(const std::string& id, std::uint64_t generation, const bt::BluetoothLEDevice& device) {
    Device* record = find_record(devices, id);
    record->device = device;
    try {
        auto on_status = event_handler<bt::BluetoothLEDevice, wf::IInspectable>(
            [](const bt::BluetoothLEDevice& sender, const wf::IInspectable&) {
                return static_cast<std::int32_t>(sender.ConnectionStatus());
            },
            [this, id, generation](std::int32_t status) { on_status_changed(id, generation, status); });
        record->status_reg = Registration(device, device.ConnectionStatusChanged(on_status),
                                          [](const bt::BluetoothLEDevice& source, winrt::event_token token) {
                                              source.ConnectionStatusChanged(token);
                                          });
        // The event carries no arguments; that it fired is all there is.
        auto on_services = event_handler<bt::BluetoothLEDevice, wf::IInspectable>(
            [](const bt::BluetoothLEDevice&, const wf::IInspectable&) { return true; },
            [this, id, generation](bool) { on_services_changed(id, generation); });
        record->services_changed_reg = Registration(device, device.GattServicesChanged(on_services),
                                                    [](const bt::BluetoothLEDevice& source, winrt::event_token token) {
                                                        source.GattServicesChanged(token);
                                                    });
        // A session that comes when nobody takes it any more is closed too.
        auto awaited = std::make_shared<AwaitedSession>(shared_from_this());
        then(
            gatt::GattSession::FromDeviceIdAsync(device.BluetoothDeviceId()),
            [this, id, generation](std::optional<gatt::GattSession> session, const std::string& failure) {
                on_session_result(id, generation, std::move(session), failure);
            },
            [weak = weak_from_this(), awaited](gatt::GattSession session) noexcept {
                if (const auto core = weak.lock()) core->close_session_later(std::move(session));
            });
    } catch (const winrt::hresult_error& error) {
        // A device whose events cannot be followed would never be reported
        // up or down; give the attempt up like any other failed step.
        drop_device(id, connection_failed(platform_error_text(error)));
    }
}

void Core::on_session_result(const std::string& id, std::uint64_t generation,
                             std::optional<gatt::GattSession> session, const std::string& failure) {
    Device* record = current_record(devices, id, generation);
    if (!record || record->stage != opening) {
        if (session) close_session_later(std::move(*session));
        return;
    }
    if (!failure.empty() || !session || !*session) {
        drop_device(id, connection_failed(failure.empty() ? "no GATT session" : failure));
        return;
    }
    try {
        record->session = *session;
        auto on_status = event_handler<gatt::GattSession, gatt::GattSessionStatusChangedEventArgs>(
            [](const gatt::GattSession&, const gatt::GattSessionStatusChangedEventArgs& args) {
                return static_cast<std::int32_t>(args.Status());
            },
            [this, id, generation](std::int32_t status) { on_status_changed(id, generation, status); });
        record->session_reg = Registration(record->session, record->session.SessionStatusChanged(on_status),
                                           [](const gatt::GattSession& source, winrt::event_token token) {
                                               source.SessionStatusChanged(token);
                                           });
        record->stage = linking;
        // Held with this flag, the session brings the link up by itself and
        // re-establishes it after a loss; no retry logic of our own.
        record->session.MaintainConnection(true);
        // Either source may already know the link is up; a report that came
        // before the handlers were attached would otherwise be missed.
        if (link_reads_up(*record)) mark_connected(id);
    } catch (const winrt::hresult_error& error) {
        drop_device(id, connection_failed(platform_error_text(error)));
        return;
    }
    // Discover at once so that a script's first discover finds the answer
    // ready or under way.
    fetch_services(id);
}

void Core::on_status_changed(const std::string& id, std::uint64_t generation, std::int32_t status) {
    Device* record = current_record(devices, id, generation);
    if (!record) return;
    if (status == 1) {
        mark_connected(id);
        return;
    }
    // A down report while the link is being made is the system still
    // trying; MaintainConnection keeps it at it.
    if (record->stage != connected) return;
    // The link to a device is one for the whole process, and its reports
    // travel on threads of their own: a down raised before this link came
    // up (another owner's link ending while ours was being made) can arrive
    // after we found it up. Only a link that is down now is lost; one that
    // cannot even be read counts as lost.
    bool still_up = false;
    try {
        still_up = link_reads_up(*record);
    } catch (const winrt::hresult_error&) {
    }
    if (!still_up) drop_device(id, "remote");
}

void Core::mark_connected(const std::string& id) {
    Device* record = find_record(devices, id);
    if (!record || record->stage != linking) return;
    record->stage = connected;
    events->connection_changed(id, true, "");
}

void Core::cmd_disconnect(const std::string& id) {
    disconnect_request(registry(), id, [this](const std::string& cid) { drop_device(cid, "local"); });
}

void Core::drop_device(const std::string& id, const std::string& reason) {
    const std::string cid = id;  // `id` may live in the record erased below
    const auto it = devices.find(cid);
    if (it == devices.end()) return;
    close_device(it->second);
    // A discover waiting for the discovery under way hears back here: that
    // discovery's answer finds no record, as do the results that still
    // arrive for the operations failed now.
    end_record(registry(), cid, reason);
    reconcile_watcher();
}

void Core::close_device(Device& record) {
    record.subscriptions.clear();
    record.session_reg.revoke();
    record.status_reg.revoke();
    record.services_changed_reg.revoke();
    record.characteristics.clear();
    // Cleared here rather than by the closer, or the system would keep the
    // link up for a session nobody holds until the closer got to it: long
    // enough for a new connection to the same device to come up on the old
    // link and then lose it. A failure here leaves the session unclosed.
    bool close_session = false;
    if (record.session) {
        try {
            record.session.MaintainConnection(false);
            close_session = true;
        } catch (...) {
        }
    }
    // The closer makes the calls in this order: services, session, device.
    close_services_later(record.services);
    if (!record.session && !record.device) return;
    hand_over([session = std::move(record.session), device = std::move(record.device), close_session]() mutable {
        if (session) {
            try {
                if (close_session) session.Close();
            } catch (...) {
            }
            session = nullptr;
        }
        if (device) {
            try {
                device.Close();
            } catch (...) {
            }
            device = nullptr;
        }
    });
    record.session = nullptr;
    record.device = nullptr;
}

} // namespace vora::detail
