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

// Enters the variant at the current position when it holds `signature`;
// 0, the variant left unread, when it holds another type.
int enter_variant(sd_bus_message* m, const char* signature) {
    const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature);
    return r == -ENXIO ? 0 : r;
}

// Reads the value of the variant at the current position with `read` when
// it holds `signature`; a variant of another type is stepped over whole.
template <class Read>
int read_variant(sd_bus_message* m, const char* signature, Read&& read) {
    int r = enter_variant(m, signature);
    if (r < 0) return r;
    if (r == 0) return sd_bus_message_skip(m, "v");
    if ((r = read()) < 0) return r;
    return sd_bus_message_exit_container(m);
}

int read_byte_view(sd_bus_message* m, ByteView& out) {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &data, &size);
    if (r < 0) return r;
    out = ByteView{size ? static_cast<const std::uint8_t*>(data) : nullptr, size};
    return 1;
}

// a{Kv}, each variant holding ay, as views into the message; entries of
// another shape are skipped.
template <class Key>
int read_keyed_bytes(sd_bus_message* m, char key_type, std::vector<KeyedView<Key>>& out) {
    const char entry[] = {key_type, 'v', '\0'};
    const char dict[] = {'{', key_type, 'v', '}', '\0'};
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, dict);
    if (r < 0) return r;
    out.clear();
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry)) > 0) {
        KeyedView<Key> item{};
        if constexpr (std::is_same_v<Key, std::string_view>) {
            const char* text = nullptr;
            r = sd_bus_message_read_basic(m, key_type, &text);
            if (r > 0) item.key = text;
        } else {
            r = sd_bus_message_read_basic(m, key_type, &item.key);
        }
        if (r < 0) return r;
        bool bytes = false;
        r = read_variant(m, "ay", [&] {
            bytes = true;
            return read_byte_view(m, item.bytes);
        });
        if (r < 0) return r;
        if (bytes) out.push_back(item);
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

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

int read_string_into(sd_bus_message* m, std::optional<std::string>& out) {
    return read_optional([m](std::string& v) { return read_string(m, v); }, out);
}
int read_path_into(sd_bus_message* m, std::optional<std::string>& out) {
    return read_optional([m](std::string& v) { return read_path(m, v); }, out);
}
int read_strings_into(sd_bus_message* m, std::optional<std::vector<std::string>>& out) {
    return read_optional([m](std::vector<std::string>& v) { return read_strings(m, v); }, out);
}

// A property the backend reads: its name, the type it must have, and how
// its value is read from inside the variant.
struct KnownProperty {
    const char* key;
    const char* signature;
    int (*read)(sd_bus_message* m, Properties& out);
};

// The ones of every advertisement and notification first: a change signal
// is looked up entry by entry.
const KnownProperty known_properties[] = {
    {"RSSI", "n", [](sd_bus_message* m, Properties& p) { return read_basic_into(m, SD_BUS_TYPE_INT16, p.rssi); }},
    {"ManufacturerData", "a{qv}",
     [](sd_bus_message* m, Properties& p) {
         return read_optional([m](std::vector<KeyedView<std::uint16_t>>& v) {
             return read_keyed_bytes(m, SD_BUS_TYPE_UINT16, v);
         }, p.manufacturer_data);
     }},
    {"ServiceData", "a{sv}",
     [](sd_bus_message* m, Properties& p) {
         return read_optional([m](std::vector<KeyedView<std::string_view>>& v) {
             return read_keyed_bytes(m, SD_BUS_TYPE_STRING, v);
         }, p.service_data);
     }},
    {"Value", "ay",
     [](sd_bus_message* m, Properties& p) {
         return read_optional([m](std::vector<std::uint8_t>& v) { return read_bytes(m, v); }, p.value);
     }},
    {"UUIDs", "as", [](sd_bus_message* m, Properties& p) { return read_strings_into(m, p.uuids); }},
    {"Name", "s", [](sd_bus_message* m, Properties& p) { return read_string_into(m, p.name); }},
    {"Connected", "b", [](sd_bus_message* m, Properties& p) { return read_bool(m, p.connected); }},
    {"ServicesResolved", "b", [](sd_bus_message* m, Properties& p) { return read_bool(m, p.services_resolved); }},
    {"Notifying", "b", [](sd_bus_message* m, Properties& p) { return read_bool(m, p.notifying); }},
    {"Powered", "b", [](sd_bus_message* m, Properties& p) { return read_bool(m, p.powered); }},
    {"PowerState", "s", [](sd_bus_message* m, Properties& p) { return read_string_into(m, p.power_state); }},
    {"Roles", "as", [](sd_bus_message* m, Properties& p) { return read_strings_into(m, p.roles); }},
    {"Address", "s", [](sd_bus_message* m, Properties& p) { return read_string_into(m, p.address); }},
    {"AddressType", "s", [](sd_bus_message* m, Properties& p) { return read_string_into(m, p.address_type); }},
    {"Adapter", "o", [](sd_bus_message* m, Properties& p) { return read_path_into(m, p.adapter); }},
    {"UUID", "s", [](sd_bus_message* m, Properties& p) { return read_string_into(m, p.uuid); }},
    {"Device", "o", [](sd_bus_message* m, Properties& p) { return read_path_into(m, p.device); }},
    {"Service", "o", [](sd_bus_message* m, Properties& p) { return read_path_into(m, p.service); }},
    {"Flags", "as", [](sd_bus_message* m, Properties& p) { return read_strings_into(m, p.flags); }},
};

const KnownProperty* known_property(const char* key) {
    for (const auto& property : known_properties)
        if (same(key, property.key)) return &property;
    return nullptr;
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
    ByteView bytes;
    const int r = read_byte_view(m, bytes);
    if (r < 0) return r;
    out.assign(bytes.data, bytes.data + bytes.size);
    return 1;
}

int read_properties(sd_bus_message* m, Properties& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key)) <= 0) return r < 0 ? r : -EBADMSG;
        // A property the backend does not read, or of another type than it
        // must have, is stepped over whole.
        const KnownProperty* known = known_property(key);
        r = known ? read_variant(m, known->signature, [m, known, &out] { return known->read(m, out); })
                  : sd_bus_message_skip(m, "v");
        if (r < 0) return r;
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
