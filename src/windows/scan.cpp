// Scanning: the advertisement watcher, and what becomes of each
// advertisement it delivers: parsed on the platform thread, merged into the
// cache of addresses heard on the worker, handed to a connection attempt
// waiting for the device, and reported through the service filter and the
// repeat limiter (the pure parts are in advertisement.cpp).
#include "windows/core.h"

namespace vora::detail {

namespace {

using Watcher = btadv::BluetoothLEAdvertisementWatcher;
using ReceivedArgs = btadv::BluetoothLEAdvertisementReceivedEventArgs;
using StoppedArgs = btadv::BluetoothLEAdvertisementWatcherStoppedEventArgs;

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
    scan.start(uuids, *events);
    adapter_state.announce(*events);
    reconcile_watcher();
}

void Core::stop_scan() {
    scan.stop();
    reconcile_watcher();
}

// The watcher runs exactly while the adapter is ready and someone needs
// advertisements: the script's scan, or a connect waiting to see its device.
void Core::reconcile_watcher() {
    const bool wanted = adapter_state.load() == AdapterState::powered_on && (scan.on() || any_unseen(devices));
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
        // Systems without the second watcher interface scan legacy only;
        // its member called through the class would crash there.
        if (const auto watcher2 = started.try_as<btadv::IBluetoothLEAdvertisementWatcher2>()) {
            try {
                watcher2.AllowExtendedAdvertisements(true);
            } catch (...) {
            }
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
        watcher_failure.clear();
    } catch (const winrt::hresult_error& error) {
        // The scan stays requested: the next reconcile tries again, and a
        // script that keeps asking hears of one cause once.
        received_reg.revoke();
        stopped_reg.revoke();
        std::string cause = platform_error_text(error);
        if (cause == watcher_failure) return;
        events->diagnostic("scan: can't start the advertisement watcher: " + cause);
        watcher_failure = std::move(cause);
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

// ---- advertisements (worker) -------------------------------------------------

void Core::on_advertisement(std::uint64_t g, const AdvertisementRecord& record) {
    if (g != scan_generation) return;
    SeenDevice& seen = seen_devices.hear(record.address, [this](std::uint64_t address) { return in_use(address); });
    const ReportRule rule = scan.rule();
    const bool report = merge_advertisement(seen, record, rule);
    // Most advertisements change a record and nothing more: the id text is
    // made only when someone needs it.
    if (!report && devices.empty()) return;
    if (seen.id.empty()) seen.id = format_device_id(record.address);
    const std::string& id = seen.id;
    if (is_unseen(devices, id)) open_device(std::string(id));  // a copy: no reference into the cache is held across it
    if (report) report_device(id, seen);
}

// Whether the cache must keep what it learned about an address: a
// connection attempt for it reads its address type.
bool Core::in_use(std::uint64_t address) const {
    if (devices.empty() && pending_connects.empty()) return false;
    const std::string id = format_device_id(address);
    return devices.count(id) != 0 || pending_connects.count(id) != 0;
}

void Core::report_device(const std::string& id, SeenDevice& device) {
    events->device_found(id, device.name, device.rssi, advert_data(device));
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
