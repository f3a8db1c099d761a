// The bus connection and what bluetoothd exports on it: the connection
// opened on demand, the signals followed, the object tree read once and
// then kept current from InterfacesAdded, InterfacesRemoved and
// PropertiesChanged, and bluetoothd leaving or coming back.
#include <cstring>

#include "linux/core.h"
#include "core/texts.h"
#include "linux/errors.h"

namespace vora::detail {

namespace {

constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* service_interface = "org.bluez.GattService1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";

// The signals the daemon sends us: one rule each, so that bluetoothd's
// other signals and other programs' never reach this process.
constexpr const char* match_rules[] = {
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesAdded',path='/'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesRemoved',path='/'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/bluez'",
    "type='signal',sender='org.bluez',interface='org.bluez.Device1',"
    "member='Disconnected',path_namespace='/org/bluez'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.bluez'",
};

bool is(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

// Whether `path` is `/org/bluez` or below it, as path_namespace matches.
bool under_bluez(const char* path) {
    constexpr const char prefix[] = "/org/bluez";
    constexpr std::size_t length = sizeof prefix - 1;
    return path && std::strncmp(path, prefix, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

} // namespace

bool address_of(const std::string& text, std::uint64_t& address) { return parse_device_id(text, address); }

// Every message the bus hands the backend that is no reply to one of its
// calls comes here first: one filter in place of a local match per signal,
// which sd-bus would test each message against in turn. What the daemon
// routes to us by the rules above is told apart by member and interface;
// anything else goes on to sd-bus's own handling.
int Core::signal_entry(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* core = static_cast<Core*>(userdata);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    const char* member = sd_bus_message_get_member(m);
    const char* interface = sd_bus_message_get_interface(m);
    const char* path = sd_bus_message_get_path(m);
    try {
        if (is(member, "PropertiesChanged")) {
            if (!is(interface, "org.freedesktop.DBus.Properties") || !under_bluez(path)) return 0;
            core->on_properties_changed(m);
        } else if (is(member, "InterfacesAdded") || is(member, "InterfacesRemoved")) {
            if (!is(interface, "org.freedesktop.DBus.ObjectManager") || !is(path, "/")) return 0;
            if (is(member, "InterfacesAdded"))
                core->on_interfaces_added(m);
            else
                core->on_interfaces_removed(m);
        } else if (is(member, "Disconnected")) {
            if (!is(interface, device_interface) || !under_bluez(path)) return 0;
            core->on_disconnected_signal(m);
        } else if (is(member, "NameOwnerChanged")) {
            if (!is(interface, "org.freedesktop.DBus") || !is(sd_bus_message_get_sender(m), "org.freedesktop.DBus"))
                return 0;
            core->on_owner_changed(m);
        } else {
            return 0;
        }
    } catch (...) {
        // A signal that cannot be followed is dropped; nothing unwinds into sd-bus.
    }
    return 1;
}

bool Core::open_bus() {
    if (bus) return true;
    sd_bus* opened = nullptr;
    const int opening = sd_bus_open_system(&opened);
    if (opening < 0) {
        events->diagnostic(no_system_bus_text(std::strerror(-opening)));
        set_state(AdapterState::unsupported);
        return false;
    }
    bus = opened;
    int r = sd_bus_add_filter(bus, nullptr, &Core::signal_entry, this);  // goes with the bus
    for (const char* rule : match_rules) {
        if (r < 0) break;
        // Sent asynchronously; the daemon handles the requests in order,
        // before the GetManagedObjects sent after them, so no signal falls
        // between the tree and the first change.
        Message m;
        r = sd_bus_message_new_method_call(bus, m.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "AddMatch");
        if (r >= 0) r = sd_bus_message_append(m.get(), "s", rule);
        if (r >= 0)
            r = call_async(bus, m.get(), [this](sd_bus_message* reply) {
                const BusError error = error_of(reply);
                if (error) close_bus("can't follow bluetoothd: " + (error.message.empty() ? error.name : error.message));
            });
    }
    if (r < 0) {
        close_bus(std::string("can't follow bluetoothd: ") + std::strerror(-r));
        return false;
    }
    return true;
}

void Core::close_bus(const std::string& why) {
    if (!bus) return;
    sd_bus_close(bus);
    sd_bus_unref(bus);  // the slots, their handlers and matches go with it
    bus = nullptr;
    objects_pending = false;
    ++query;
    discovery = Discovery::off;
    forget_objects();
    events->diagnostic(unsupported_text(why));
    set_state(AdapterState::unsupported);
}

void Core::query_objects() {
    if (objects_pending || !bus) return;
    objects_pending = true;
    const std::uint64_t asked = ++query;
    Message m;
    int r = sd_bus_message_new_method_call(bus, m.out(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects");
    if (r >= 0) {
        r = call_async(bus, m.get(), [this, asked](sd_bus_message* reply) {
            try {
                on_objects(asked, reply, error_of(reply));
            } catch (...) {
                events->diagnostic("Bluetooth: unexpected error");
            }
        });
    }
    if (r < 0) on_objects(asked, nullptr, errno_error(r));
}

void Core::on_objects(std::uint64_t asked, sd_bus_message* reply, const BusError& error) {
    if (asked != query) return;
    objects_pending = false;
    if (error) {
        bluez_failed(error);
        return;
    }
    forget_objects();
    const int r = read_object_tree(reply, "");
    if (r < 0) {
        forget_objects();
        bluez_failed(BusError{"org.freedesktop.DBus.Error.InvalidSignature",
                              std::string("unreadable object tree: ") + std::strerror(-r)});
        return;
    }
    objects_known = true;
    choose_adapter();
}

// What bluetoothd's failure to answer means for the adapter state.
void Core::bluez_failed(const BusError& error) {
    if (access_denied(error)) {
        events->diagnostic(bus_policy_denies_text);
        set_state(AdapterState::unauthorized);
        return;
    }
    if (service_missing(error)) {
        events->diagnostic(bluetoothd_not_running_text);
    } else if (error.name == "org.freedesktop.DBus.Error.NoReply") {
        // bluetoothd left while it was asked; its leaving says so.
        return;
    } else {
        events->diagnostic(unsupported_text(error.message.empty() ? error.name : error.message));
    }
    set_state(AdapterState::unsupported);
}

void Core::on_interfaces_added(sd_bus_message* m) {
    if (!objects_known) return;  // the tree on its way has it
    const char* path = nullptr;
    Interfaces interfaces;
    if (sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &path) < 0) return;
    if (read_interfaces(m, interfaces) < 0) return;
    add_object(path, interfaces, true);
    // The adapter used before bluetoothd restarted may be announced after another.
    if (interfaces.count(adapter_interface) && (adapter_path.empty() || path == preferred_adapter)) choose_adapter();
}

void Core::on_interfaces_removed(sd_bus_message* m) {
    if (!objects_known) return;
    const char* path = nullptr;
    std::vector<std::string> names;
    if (sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &path) < 0) return;
    if (read_interface_names(m, names) < 0) return;
    remove_interfaces(path, names);
}

void Core::on_properties_changed(sd_bus_message* m) {
    if (!objects_known) return;
    const char* path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    Properties props;
    if (!path || sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &interface) < 0) return;
    if (read_properties(m, props) < 0 || read_interface_names(m, props.invalidated) < 0) return;
    const std::string where = path;
    if (std::strcmp(interface, adapter_interface) == 0) {
        adapter_changed(where, props);
    } else if (std::strcmp(interface, device_interface) == 0) {
        device_changed(where, props, false, true);
    } else if (std::strcmp(interface, characteristic_interface) == 0) {
        if (props.value) value_changed(where, *props.value);
    }
}

void Core::on_disconnected_signal(sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    const char* reason = nullptr;
    if (!path || sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &reason) < 0) return;
    const auto found = bus_devices.find(path);
    if (found != bus_devices.end()) found->second.disconnect_reason = reason;
}

void Core::on_owner_changed(sd_bus_message* m) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (std::strcmp(name, "org.bluez") != 0) return;
    if (old_owner && *old_owner) {
        // bluetoothd went away: its objects with it, and every link.
        ++query;
        objects_pending = false;
        discovery = Discovery::off;
        forget_objects();
        events->diagnostic(bluetoothd_stopped_text);
        set_state(AdapterState::unsupported);
    }
    if (new_owner && *new_owner) query_objects();
}

// Adds the objects of a GetManagedObjects reply, those at or below `under`
// only when it is given ("" for all); a negative errno when the reply
// cannot be read.
int Core::read_object_tree(sd_bus_message* reply, const std::string& under) {
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &path)) < 0) break;
        const std::size_t length = under.size();
        if (under.empty() || (std::strncmp(path, under.c_str(), length) == 0 && path[length] == '/')) {
            Interfaces interfaces;
            if ((r = read_interfaces(reply, interfaces)) < 0) break;
            add_object(path, interfaces, false);
        } else if ((r = sd_bus_message_skip(reply, "a{sa{sv}}")) < 0) {
            break;
        }
        if ((r = sd_bus_message_exit_container(reply)) < 0) break;
    }
    return r;
}

void Core::add_object(const std::string& path, const Interfaces& interfaces, bool announced) {
    for (const auto& entry : interfaces) {
        const std::string& name = entry.first;
        const Properties& props = entry.second;
        if (name == adapter_interface) {
            adapters[path];
            adapter_changed(path, props);
        } else if (name == device_interface) {
            BusDevice& device = bus_devices[path];
            if (props.adapter) device.adapter = *props.adapter;
            device_changed(path, props, true, announced);
        } else if (name == service_interface) {
            // Announced after the device's subtree was read (resolve_services):
            // nothing new.
            if (services.count(path)) continue;
            BusService& service = services[path];
            if (props.device) service.device = *props.device;
            if (props.uuid) service.uuid = normalize_uuid(*props.uuid);
            services_changed(service.device);
        } else if (name == characteristic_interface) {
            if (characteristics.count(path)) continue;
            BusCharacteristic& characteristic = characteristics[path];
            if (props.service) characteristic.service = *props.service;
            if (props.uuid) characteristic.uuid = normalize_uuid(*props.uuid);
            if (props.flags) characteristic.bits = property_bits(*props.flags);
            const auto service = services.find(characteristic.service);
            if (service != services.end()) services_changed(service->second.device);
        }
    }
}

void Core::remove_interfaces(const std::string& path, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (name == adapter_interface) {
            adapters.erase(path);
            if (path == adapter_path) {
                adapter_path.clear();
                discovery = Discovery::off;
                if (adapters.empty()) {
                    // bluetoothd stopping removes its adapters before it
                    // leaves: asked again, a leaving one never answers, and
                    // its leaving is reported instead of a missing dongle.
                    query_objects();
                    continue;
                }
                // Unplugged while bluetoothd runs: the next choice is kept.
                preferred_adapter.clear();
                choose_adapter();
            }
        } else if (name == device_interface) {
            const auto found = bus_devices.find(path);
            if (found == bus_devices.end()) continue;
            std::string id;
            if (device_at(path, id)) drop_device(id, remote_reason(found->second.disconnect_reason));
            bus_devices.erase(path);
        } else if (name == service_interface) {
            const auto found = services.find(path);
            if (found == services.end()) continue;
            const std::string device = found->second.device;
            services.erase(found);
            services_changed(device);
        } else if (name == characteristic_interface) {
            const auto found = characteristics.find(path);
            if (found == characteristics.end()) continue;
            const auto service = services.find(found->second.service);
            const std::string device = service == services.end() ? std::string() : service->second.device;
            characteristics.erase(found);
            if (!device.empty()) services_changed(device);
        }
    }
}

// Without bluetoothd, or with a new one, nothing known holds any more: the
// records go with the objects they stood on.
void Core::forget_objects() {
    objects_known = false;
    adapters.clear();
    bus_devices.clear();
    services.clear();
    characteristics.clear();
    adapter_path.clear();
}

std::uint32_t property_bits(const std::vector<std::string>& flags) {
    struct Flag {
        const char* name;
        std::uint32_t bit;
    };
    static constexpr Flag table[] = {
        {"read", 0x02}, {"write-without-response", 0x04}, {"write", 0x08}, {"notify", 0x10}, {"indicate", 0x20},
    };
    std::uint32_t bits = 0;
    for (const auto& flag : flags)
        for (const Flag& entry : table)
            if (flag == entry.name) bits |= entry.bit;
    return bits;
}

} // namespace vora::detail
