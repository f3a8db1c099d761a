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

namespace {

// The N of ".../hciN", so that hci2 comes before hci10; a path of another
// form after every numbered one.
unsigned long adapter_number(const std::string& path) {
    const auto at = path.rfind("/hci");
    if (at == std::string::npos || at + 4 == path.size()) return ~0ul;
    unsigned long number = 0;
    for (std::size_t i = at + 4; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9' || number > 1000000) return ~0ul;
        number = number * 10 + static_cast<unsigned long>(path[i] - '0');
    }
    return number;
}

} // namespace

// The adapter in use, by one rule: the one held while it is there; the one
// used before bluetoothd restarted as soon as it is back; else the
// lowest-numbered powered adapter, else the lowest-numbered one. Another
// adapter coming, going or changing its power changes nothing.
void Core::choose_adapter() {
    if (!objects_known) return;
    std::string chosen = adapters.count(adapter_path) ? adapter_path : std::string();
    if (adapters.count(preferred_adapter)) {
        chosen = preferred_adapter;
    } else if (chosen.empty()) {
        for (const auto& entry : adapters) {
            const auto rank = [this](const std::string& path) {
                return std::make_pair(!adapters[path].powered, adapter_number(path));
            };
            if (chosen.empty() || rank(entry.first) < rank(chosen)) chosen = entry.first;
        }
    }
    if (preferred_adapter.empty()) preferred_adapter = chosen;
    use_adapter(chosen);
    if (adapter_path.empty()) {
        events->diagnostic(no_adapter_text);
        set_state(AdapterState::no_adapter);
        return;
    }
    const BusAdapter& adapter = adapters[adapter_path];
    if (!adapter.central) events->diagnostic(no_low_energy_text);
    set_state(adapter_state_of(adapter));
}

// Leaves the adapter used so far, its discovery and its links, for `path`.
void Core::use_adapter(const std::string& path) {
    if (path == adapter_path) return;
    if (!adapter_path.empty()) {
        stop_discovery();
        for (const auto& id : record_ids(devices)) drop_device(id, state_reason_text(AdapterState::powered_off));
    }
    adapter_path = path;
    if (!path.empty() && adapter_state_of(adapters[path]) == AdapterState::powered_on &&
        adapter_state.load() == AdapterState::powered_on)
        reconcile_discovery();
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
