// The adapter: found on demand in bluetoothd's object tree, followed while
// held, and the one place the adapter state changes and is published.
#include "core/texts.h"
#include "linux/core.h"

namespace vora::detail {

void Core::request_permission() {
    ensure_adapter();
    adapter_state.announce(*events);
}

// Opens the bus and reads bluetoothd's tree unless that is done or under
// way; after a failure the next request looks again (bluetoothd started
// later, a dongle plugged in).
void Core::ensure_adapter() {
    if (adapter_state.load() == AdapterState::not_started) set_state(AdapterState::unknown);
    if (!open_bus()) return;
    if (!objects_known) query_objects();
}

// The adapter in use: the one held, else the first bluetoothd lists.
void Core::choose_adapter() {
    if (!objects_known) return;
    if (adapter_path.empty() && !adapters.empty()) adapter_path = adapters.begin()->first;
    if (adapter_path.empty()) {
        events->diagnostic(no_adapter_text);
        set_state(AdapterState::no_adapter);
        return;
    }
    const BusAdapter& adapter = adapters[adapter_path];
    if (!adapter.central) events->diagnostic(no_low_energy_text);
    set_state(adapter_state_of(adapter));
}

void Core::adapter_changed(const std::string& path, const Properties& props) {
    BusAdapter& adapter = adapters[path];
    if (props.powered) adapter.powered = *props.powered;
    if (props.power_state) adapter.power_state = *props.power_state;
    if (props.roles) {
        adapter.central = false;
        for (const auto& role : *props.roles)
            if (role == "central" || role == "central-peripheral") adapter.central = true;
    }
    if (objects_known && path == adapter_path && (props.powered || props.power_state || props.roles))
        set_state(adapter_state_of(adapter));
}

AdapterState Core::adapter_state_of(const BusAdapter& adapter) const {
    if (!adapter.central) return AdapterState::unsupported;
    if (adapter.power_state == "off-blocked") return AdapterState::radio_disabled;
    return adapter.powered ? AdapterState::powered_on : AdapterState::powered_off;
}

void Core::set_state(AdapterState next) {
    std::int32_t value = 0;
    if (!adapter_state.store(next, value)) return;
    publish_state(
        registry(), next, [this] { reconcile_discovery(); }, [this] { stop_discovery(); },
        [this](const std::string& id) { cmd_connect(id); },
        [this](const std::string& id, const std::string& reason) { drop_device(id, reason); });
}

} // namespace vora::detail
