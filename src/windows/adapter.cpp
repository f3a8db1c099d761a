// The adapter and its radio: found on demand, followed while held, and the
// one place the adapter state changes and is published.
#include <winrt/Windows.Foundation.Metadata.h>

#include "core/texts.h"
#include "windows/core.h"

namespace vora::detail {

namespace {

// The oldest Windows the backend runs on: 10 version 1709, build 16299,
// whose universal API contract 5 brought the LE device's BluetoothDeviceId
// (its fourth interface), the one way from a device to its GATT session, on
// which every connection rests; the session and the adapter came a build
// earlier. On an older system members the backend calls are missing, and
// calling one through its class crashes the process, so nothing of
// Bluetooth is touched there.
constexpr std::uint16_t needed_contract = 5;
const char* const needed_windows = "Windows 10 version 1709 (build 16299) or later";

} // namespace

AdapterState radio_to_state(radios::RadioState state) {
    switch (state) {
    case radios::RadioState::On: return AdapterState::powered_on;
    case radios::RadioState::Off: return AdapterState::powered_off;
    case radios::RadioState::Disabled: return AdapterState::radio_disabled;
    default: return AdapterState::unknown;
    }
}

void Core::request_permission() {
    ensure_adapter();
    adapter_state.announce(*events);
}

void Core::ensure_adapter() {
    if (adapter_pending || adapter || windows_too_old) return;
    if (adapter_state.load() == AdapterState::not_started) set_state(AdapterState::unknown);
    try {
        if (!winrt::Windows::Foundation::Metadata::ApiInformation::IsApiContractPresent(
                L"Windows.Foundation.UniversalApiContract", needed_contract)) {
            // Said once: the system does not change under a running program.
            windows_too_old = true;
            events->diagnostic(unsupported_text(std::string("needs ") + needed_windows));
            set_state(AdapterState::unsupported);
            return;
        }
    } catch (const winrt::hresult_error& error) {
        events->diagnostic(unsupported_text(platform_error_text(error)));
        set_state(AdapterState::unsupported);
        return;
    }
    adapter_pending = true;
    try {
        then(bt::BluetoothAdapter::GetDefaultAsync(),
             [this](std::optional<bt::BluetoothAdapter> found, const std::string& failure) {
                 on_adapter_result(std::move(found), failure);
             });
    } catch (const winrt::hresult_error& error) {
        // Also when the completion could not be attached: no answer will
        // come, and the next request must be free to ask again.
        adapter_pending = false;
        events->diagnostic(unsupported_text(platform_error_text(error)));
        set_state(AdapterState::unsupported);
    }
}

void Core::on_adapter_result(std::optional<bt::BluetoothAdapter> found, const std::string& failure) {
    adapter_pending = false;
    if (!failure.empty()) {
        events->diagnostic(unsupported_text(failure));
        set_state(AdapterState::unsupported);
        return;
    }
    if (!found || !*found) {
        events->diagnostic(no_adapter_text);
        set_state(AdapterState::no_adapter);
        return;
    }
    if (!found->IsLowEnergySupported()) {
        events->diagnostic(no_low_energy_text);
        set_state(AdapterState::unsupported);
        return;
    }
    // Held from here on, so it is never asked for again; every outcome above
    // leaves none, and a later request looks again (a dongle plugged in later).
    adapter = *found;
    try {
        then(adapter.GetRadioAsync(), [this](std::optional<radios::Radio> radio_found, const std::string& radio_failure) {
            on_radio_result(std::move(radio_found), radio_failure);
        });
    } catch (const winrt::hresult_error& error) {
        assume_radio_on(platform_error_text(error));
    }
}

void Core::on_radio_result(std::optional<radios::Radio> found, const std::string& failure) {
    if (!failure.empty() || !found || !*found) {
        assume_radio_on(failure.empty() ? std::string("none") : failure);
        return;
    }
    radios::RadioState state = radios::RadioState::Unknown;
    try {
        radio = *found;
        const auto handler = event_handler<radios::Radio, wf::IInspectable>(
            [](const radios::Radio& sender, const wf::IInspectable&) { return sender.State(); },
            [this](radios::RadioState changed) { set_state(radio_to_state(changed)); });
        radio_reg = Registration(radio, radio.StateChanged(handler),
                                 [](const radios::Radio& source, winrt::event_token token) { source.StateChanged(token); });
        state = radio.State();
    } catch (const winrt::hresult_error& error) {
        // The adapter is held and never asked for again, so a radio that
        // cannot be followed or read must not leave the state unknown for the
        // backend's whole life: it is treated like a radio that is missing.
        radio_reg.revoke();
        radio = nullptr;
        assume_radio_on(platform_error_text(error));
        return;
    }
    set_state(radio_to_state(state));
}

// Without a radio to follow, Bluetooth use goes ahead untracked.
void Core::assume_radio_on(const std::string& detail) {
    events->diagnostic("Bluetooth radio unknown (" + detail + "); assuming on");
    set_state(AdapterState::powered_on);
}

void Core::set_state(AdapterState next) {
    std::int32_t value = 0;
    if (!adapter_state.store(next, value)) return;
    watcher_failure.clear();
    publish_state(
        registry(), next, [this] { reconcile_watcher(); }, [this] { stop_watcher(); },
        [this](const std::string& id) { cmd_connect(id); },
        [this](const std::string& id, const std::string& reason) { drop_device(id, reason); });
}

} // namespace vora::detail
