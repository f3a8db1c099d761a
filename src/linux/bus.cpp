#include "linux/bus.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

namespace vora::detail {

namespace {

int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    try {
        (*static_cast<ReplyHandler*>(userdata))(reply);
    } catch (...) {
        // Nothing may unwind into sd-bus; the handler reports its own failures.
    }
    return 0;
}

void destroy_handler(void* userdata) { delete static_cast<ReplyHandler*>(userdata); }

int read_string(sd_bus_message* m, std::string& out) {
    const char* text = nullptr;
    const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text);
    if (r > 0) out = text;
    return r;
}

int read_path(sd_bus_message* m, std::string& out) {
    const char* text = nullptr;
    const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &text);
    if (r > 0) out = text;
    return r;
}

int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s");
    if (r < 0) return r;
    out.clear();
    std::string text;
    while ((r = read_string(m, text)) > 0) out.push_back(text);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// a{Kv}, each variant holding ay; entries of another shape are skipped.
template <class Key>
int read_keyed_bytes(sd_bus_message* m, char key_type, std::vector<KeyedBytes<Key>>& out) {
    const char entry[] = {key_type, 'v', '\0'};
    const char dict[] = {'{', key_type, 'v', '}', '\0'};
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, dict);
    if (r < 0) return r;
    out.clear();
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry)) > 0) {
        KeyedBytes<Key> item{};
        if constexpr (std::is_same_v<Key, std::string>) {
            r = read_string(m, item.key);
        } else {
            r = sd_bus_message_read_basic(m, key_type, &item.key);
        }
        if (r < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        r = sd_bus_message_peek_type(m, &type, &contents);
        if (r < 0) return r;
        if (contents && std::strcmp(contents, "ay") == 0) {
            if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "ay")) < 0) return r;
            if ((r = read_bytes(m, item.bytes)) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            out.push_back(std::move(item));
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

template <class T>
int read_basic_into(sd_bus_message* m, char type, std::optional<T>& out) {
    T value{};
    const int r = sd_bus_message_read_basic(m, type, &value);
    if (r > 0) out = value;
    return r;
}

int read_bool(sd_bus_message* m, std::optional<bool>& out) {
    int value = 0;
    const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &value);
    if (r > 0) out = value != 0;
    return r;
}

template <class T, class Read>
int read_optional(Read read, std::optional<T>& out) {
    T value{};
    const int r = read(value);
    if (r > 0) out = std::move(value);
    return r;
}

// The value of `key`, the variant's contents being `contents`; 0 when the
// key is not one the backend reads or the value has another type.
int read_known(sd_bus_message* m, const std::string& key, const char* contents, Properties& out) {
    const std::string sig = contents ? contents : "";
    auto str = [m](std::string& v) { return read_string(m, v); };
    auto path = [m](std::string& v) { return read_path(m, v); };
    auto strs = [m](std::vector<std::string>& v) { return read_strings(m, v); };
    if (sig == "b") {
        if (key == "Powered") return read_bool(m, out.powered);
        if (key == "Connected") return read_bool(m, out.connected);
        if (key == "ServicesResolved") return read_bool(m, out.services_resolved);
        if (key == "Notifying") return read_bool(m, out.notifying);
    } else if (sig == "s") {
        if (key == "PowerState") return read_optional(str, out.power_state);
        if (key == "Address") return read_optional(str, out.address);
        if (key == "AddressType") return read_optional(str, out.address_type);
        if (key == "Name") return read_optional(str, out.name);
        if (key == "UUID") return read_optional(str, out.uuid);
    } else if (sig == "o") {
        if (key == "Adapter") return read_optional(path, out.adapter);
        if (key == "Device") return read_optional(path, out.device);
        if (key == "Service") return read_optional(path, out.service);
    } else if (sig == "as") {
        if (key == "Roles") return read_optional(strs, out.roles);
        if (key == "UUIDs") return read_optional(strs, out.uuids);
        if (key == "Flags") return read_optional(strs, out.flags);
    } else if (sig == "n") {
        if (key == "RSSI") return read_basic_into(m, SD_BUS_TYPE_INT16, out.rssi);
    } else if (sig == "ay") {
        if (key == "Value") return read_optional([m](std::vector<std::uint8_t>& v) { return read_bytes(m, v); }, out.value);
    } else if (sig == "a{sv}") {
        if (key == "ServiceData")
            return read_optional([m](std::vector<KeyedBytes<std::string>>& v) {
                return read_keyed_bytes(m, SD_BUS_TYPE_STRING, v);
            }, out.service_data);
    } else if (sig == "a{qv}") {
        if (key == "ManufacturerData")
            return read_optional([m](std::vector<KeyedBytes<std::uint16_t>>& v) {
                return read_keyed_bytes(m, SD_BUS_TYPE_UINT16, v);
            }, out.manufacturer_data);
    }
    return 0;
}

} // namespace

bool Properties::was_invalidated(const char* name) const {
    for (const auto& entry : invalidated)
        if (entry == name) return true;
    return false;
}

BusError error_of(sd_bus_message* reply) {
    BusError error;
    if (!reply || !sd_bus_message_is_method_error(reply, nullptr)) return error;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    error.name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
    error.message = e && e->message ? e->message : "";
    return error;
}

BusError errno_error(int negative_errno) {
    return BusError{"errno", std::strerror(-negative_errno)};
}

int read_bytes(sd_bus_message* m, std::vector<std::uint8_t>& out) {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &data, &size);
    if (r < 0) return r;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.assign(bytes, bytes + size);
    return 1;
}

int read_properties(sd_bus_message* m, Properties& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        std::string key;
        if ((r = read_string(m, key)) < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        bool read = false;
        if (contents) {
            if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
            if ((r = read_known(m, key, contents, out)) < 0) return r;
            read = r > 0;
            if (!read && (r = sd_bus_message_skip(m, contents)) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int read_interfaces(sd_bus_message* m, Interfaces& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
        std::string name;
        if ((r = read_string(m, name)) < 0) return r;
        if ((r = read_properties(m, out[name])) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int read_interface_names(sd_bus_message* m, std::vector<std::string>& out) { return read_strings(m, out); }

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        sd_bus_message_unref(m_);
        m_ = other.m_;
        other.m_ = nullptr;
    }
    return *this;
}

int call_async(sd_bus* bus, sd_bus_message* call, ReplyHandler on_reply_handler) {
    auto* handler = new (std::nothrow) ReplyHandler(std::move(on_reply_handler));
    if (!handler) return -ENOMEM;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus, &slot, call, on_reply, handler, 0);
    if (r < 0) {
        delete handler;
        return r;
    }
    sd_bus_slot_set_destroy_callback(slot, destroy_handler);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return 0;
}

int new_call(sd_bus* bus, Message& out, const std::string& path, const char* interface, const char* member) {
    out = Message();
    return sd_bus_message_new_method_call(bus, out.out(), "org.bluez", path.c_str(), interface, member);
}

} // namespace vora::detail
