// Text forms of identifiers and status codes. These run on hot paths (every
// advertisement, every lookup by id), so they work on fixed tables and write
// into one pre-sized string instead of streaming or formatting. Character
// classes are spelled out here rather than taken from <cctype>: the "C"
// classes must hold whatever locale the host application has set, and the
// <cctype> functions are undefined for the negative chars that bytes >= 0x80
// become.
#include "core/ids.h"

#include <array>
#include <cstddef>

namespace vora {
namespace {

constexpr char lower_hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

// Value of each byte as a hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> make_hex_values() {
    std::array<std::int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') values[c] = static_cast<std::int8_t>(c - '0');
        else if (c >= 'a' && c <= 'f') values[c] = static_cast<std::int8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') values[c] = static_cast<std::int8_t>(c - 'A' + 10);
        else values[c] = -1;
    }
    return values;
}
constexpr std::array<std::int8_t, 256> hex_values = make_hex_values();

int hex_value(char c) { return hex_values[static_cast<unsigned char>(c)]; }
bool is_hex(char c) { return hex_value(c) >= 0; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes the low 2 * digits nibbles of value, most significant first.
void put_hex(char* out, std::uint64_t value, int digits, const char* alphabet) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = alphabet[value & 0xF];
        value >>= 4;
    }
}

constexpr std::size_t device_id_length = 17;
constexpr std::size_t uuid_length = 36;
constexpr bool is_uuid_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr char base_uuid_suffix[] = "-0000-1000-8000-00805f9b34fb";

// Names of the Attribute Protocol error codes 0x01..0x11, indexed by code.
constexpr const char* att_names[] = {
    "error",
    "invalid handle",
    "read not permitted",
    "write not permitted",
    "invalid pdu",
    "insufficient authentication",
    "request not supported",
    "invalid offset",
    "insufficient authorization",
    "prepare queue full",
    "attribute not found",
    "attribute not long",
    "insufficient encryption key size",
    "invalid attribute value length",
    "unlikely error",
    "insufficient encryption",
    "unsupported group type",
    "insufficient resources",
};

const char* att_name(std::uint8_t code) {
    if (code < sizeof(att_names) / sizeof(att_names[0])) return att_names[code];
    if (code >= 0x80 && code <= 0x9F) return "application error";
    switch (code) {
    case 0xFD: return "cccd improperly configured";
    case 0xFE: return "procedure already in progress";
    case 0xFF: return "out of range";
    default: return "error";
    }
}

struct StateRow {
    const char* name;
    std::int32_t script_value;
    const char* reason;
    const char* authorization;
};

// Indexed by AdapterState. The reason is only shown for states whose script
// value is 0 or 1, but every row carries one so that a caller asking out of
// turn still gets a sensible text.
constexpr StateRow state_rows[] = {
    {"not_started", -1, "adapter off", "allowed"},
    {"unknown", -1, "adapter off", "allowed"},
    {"powered_on", 2, "adapter off", "allowed"},
    {"powered_off", 0, "adapter off", "allowed"},
    {"radio_disabled", 0, "adapter off", "allowed"},
    {"no_adapter", 0, "unsupported", "allowed"},
    {"unsupported", 0, "unsupported", "allowed"},
    {"unauthorized", 1, "unauthorized", "denied"},
};

// A value outside the enumeration can only come from a cast of a corrupt
// integer; it reads as the unknown state rather than indexing out of bounds.
const StateRow& state_row(AdapterState state) {
    const auto index = static_cast<std::uint32_t>(state);
    if (index < sizeof(state_rows) / sizeof(state_rows[0])) return state_rows[index];
    return state_rows[static_cast<std::size_t>(AdapterState::unknown)];
}

struct PropertyName {
    std::uint32_t bit;
    const char* name;
};

// In the order scripts see them, which is not bit order: write comes before
// write_no_response.
constexpr PropertyName property_table[] = {
    {0x02, "read"},
    {0x08, "write"},
    {0x04, "write_no_response"},
    {0x10, "notify"},
    {0x20, "indicate"},
};

} // namespace

std::string format_device_id(std::uint64_t address) {
    std::string id(device_id_length, ':');
    for (int group = 0; group < 6; ++group) {
        const int shift = 40 - 8 * group;
        put_hex(&id[static_cast<std::size_t>(3 * group)], (address >> shift) & 0xFF, 2, upper_hex);
    }
    return id;
}

bool parse_device_id(const std::string& text, std::uint64_t& address) {
    if (text.size() != device_id_length) return false;
    std::uint64_t value = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t at = 3 * group;
        if (group > 0 && text[at - 1] != ':') return false;
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return false;
        value = (value << 8) | static_cast<std::uint64_t>(high << 4 | low);
    }
    // Only a complete parse touches the caller's address.
    address = value;
    return true;
}

std::string canonical_device_id(const std::string& text) {
    std::uint64_t address = 0;
    if (!parse_device_id(text, address)) return {};
    return format_device_id(address);
}

std::string normalize_uuid(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    const std::size_t length = end - begin;
    const char* in = text.data() + begin;

    if (length == 4 || length == 8) {
        for (std::size_t i = 0; i < length; ++i)
            if (!is_hex(in[i])) return {};
        std::string uuid;
        uuid.reserve(uuid_length);
        if (length == 4) uuid.append("0000");
        for (std::size_t i = 0; i < length; ++i) uuid.push_back(to_lower(in[i]));
        uuid.append(base_uuid_suffix);
        return uuid;
    }
    if (length == uuid_length) {
        std::string uuid(uuid_length, '-');
        for (std::size_t i = 0; i < uuid_length; ++i) {
            if (is_uuid_dash_position(i)) {
                if (in[i] != '-') return {};
            } else if (is_hex(in[i])) {
                uuid[i] = to_lower(in[i]);
            } else {
                return {};
            }
        }
        return uuid;
    }
    return {};
}

std::string guid_text(const Guid& guid) {
    std::string uuid(uuid_length, '-');
    char* out = &uuid[0];
    put_hex(out, guid.Data1, 8, lower_hex);
    put_hex(out + 9, guid.Data2, 4, lower_hex);
    put_hex(out + 14, guid.Data3, 4, lower_hex);
    put_hex(out + 19, guid.Data4[0], 2, lower_hex);
    put_hex(out + 21, guid.Data4[1], 2, lower_hex);
    for (int i = 2; i < 8; ++i) put_hex(out + 24 + 2 * (i - 2), guid.Data4[i], 2, lower_hex);
    return uuid;
}

Guid guid_of_text(const std::string& normal) {
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < normal.size() && n < 16;) {
        if (normal[i] == '-') {
            ++i;
            continue;
        }
        bytes[n++] = static_cast<std::uint8_t>((hex_value(normal[i]) & 0xF) << 4 | (hex_value(normal[i + 1]) & 0xF));
        i += 2;
    }
    Guid guid{};
    guid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                 static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

std::string att_error_text(std::uint8_t code) {
    std::string text = "att 0x00 ";
    put_hex(&text[6], code, 2, lower_hex);
    text.append(att_name(code));
    return text;
}

std::string gatt_status_text(std::int32_t status, std::optional<std::uint8_t> att_code) {
    switch (status) {
    case 0: return {};
    case 1: return "unreachable";
    case 2: return att_code ? att_error_text(*att_code) : "protocol error";
    case 3: return "access denied";
    default: return "error";
    }
}

std::string adapter_state_name(AdapterState state) { return state_row(state).name; }

std::int32_t script_state_of(AdapterState state) { return state_row(state).script_value; }

std::string state_reason_text(AdapterState state) { return state_row(state).reason; }

std::string authorization_text(AdapterState state) { return state_row(state).authorization; }

std::vector<std::string> property_names(std::uint32_t bits) {
    std::vector<std::string> names;
    for (const PropertyName& property : property_table)
        if (bits & property.bit) names.emplace_back(property.name);
    return names;
}

std::uint32_t property_bit(const std::string& name) {
    for (const PropertyName& property : property_table)
        if (name == property.name) return property.bit;
    return 0;
}

} // namespace vora
