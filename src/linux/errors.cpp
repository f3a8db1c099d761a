#include "linux/errors.h"

#include <cstdint>
#include <cstring>

#include "core/ids.h"

namespace vora::detail {

namespace {

constexpr const char* bluez = "org.bluez.Error.";
constexpr const char* dbus = "org.freedesktop.DBus.Error.";

// One row per answer: the error name, with the prefix that `bluez_error`
// says it has, the message it must carry (null: any), and the text; an ATT
// code >= 0 names the text through att_error_text instead.
struct Row {
    bool bluez_error;
    const char* name;
    const char* message;
    int att_code;
    const char* text;
};

constexpr Row rows[] = {
    // The ATT errors bluetoothd names rather than numbers.
    {true, "NotPermitted", "Read not permitted", 0x02, nullptr},
    {true, "NotPermitted", "Write not permitted", 0x03, nullptr},
    {true, "NotAuthorized", nullptr, 0x05, nullptr},
    {true, "InvalidOffset", nullptr, 0x07, nullptr},
    {true, "InvalidValueLength", nullptr, 0x0D, nullptr},
    {true, "InProgress", nullptr, 0xFE, nullptr},
    // The link, or the device, is gone.
    {true, "Failed", "Not connected", -1, "unreachable"},
    {true, "NotConnected", nullptr, -1, "unreachable"},
    {true, "NotReady", nullptr, -1, "unreachable"},
    {true, "NotAvailable", nullptr, -1, "unreachable"},
    {true, "DoesNotExist", nullptr, -1, "not found"},
    {true, "NotSupported", nullptr, -1, "not supported"},
    {true, "NotPermitted", nullptr, -1, "access denied"},
    {true, "AuthenticationFailed", nullptr, -1, "access denied"},
    {true, "AuthenticationRejected", nullptr, -1, "access denied"},
    {true, "AuthenticationCanceled", nullptr, -1, "access denied"},
    {true, "Blocked", nullptr, -1, "adapter off"},
    {true, "Failed", "le-connection-abort-by-local", -1, "unreachable"},
    {true, "Failed", "Operation failed", -1, "failed"},
    {false, "NoReply", nullptr, -1, "unreachable"},
    {false, "Timeout", nullptr, -1, "unreachable"},
    {false, "TimedOut", nullptr, -1, "unreachable"},
    {false, "ServiceUnknown", nullptr, -1, "unreachable"},
    {false, "NameHasNoOwner", nullptr, -1, "unreachable"},
    {false, "Disconnected", nullptr, -1, "unreachable"},
    {false, "UnknownObject", nullptr, -1, "not found"},
    {false, "UnknownMethod", nullptr, -1, "not supported"},
    {false, "AccessDenied", nullptr, -1, "access denied"},
    {false, "NoMemory", nullptr, -1, "failed"},
};

bool has_name(const BusError& error, bool bluez_error, const char* name) {
    const char* prefix = bluez_error ? bluez : dbus;
    const std::size_t length = std::strlen(prefix);
    return error.name.size() == length + std::strlen(name) && error.name.compare(0, length, prefix) == 0 &&
           error.name.compare(length, std::string::npos, name) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code of "... ATT error: 0x0e" (bluetoothd's message for the ATT
// errors it has no name for), or -1.
int att_code_in(const std::string& message) {
    const char* marker = "ATT error: 0x";
    const auto at = message.find(marker);
    if (at == std::string::npos) return -1;
    const std::size_t digits = at + std::strlen(marker);
    if (digits + 2 > message.size()) return -1;
    const int high = hex_digit(message[digits]);
    const int low = hex_digit(message[digits + 1]);
    if (high < 0 || low < 0) return -1;
    if (digits + 2 < message.size() && hex_digit(message[digits + 2]) >= 0) return -1;
    return high << 4 | low;
}

} // namespace

std::string error_text(const BusError& error) {
    if (error.name == std::string(bluez) + "Failed") {
        const int code = att_code_in(error.message);
        if (code >= 0) return att_error_text(static_cast<std::uint8_t>(code));
    }
    for (const Row& row : rows) {
        if (!has_name(error, row.bluez_error, row.name)) continue;
        if (row.message && error.message != row.message) continue;
        return row.att_code >= 0 ? att_error_text(static_cast<std::uint8_t>(row.att_code)) : row.text;
    }
    if (error.name == "errno") return "platform errno: " + error.message;
    return "platform " + error.name + ": " + error.message;
}

bool no_notify_session(const BusError& error) {
    return has_name(error, true, "Failed") && error.message == "No notify session started";
}

bool method_missing(const BusError& error) { return has_name(error, false, "UnknownMethod"); }

bool access_denied(const BusError& error) { return has_name(error, false, "AccessDenied"); }

bool service_missing(const BusError& error) {
    return has_name(error, false, "ServiceUnknown") || has_name(error, false, "NameHasNoOwner");
}

std::string remote_reason(const std::string& reason_name) {
    const std::string prefix = "org.bluez.Reason.";
    if (reason_name.compare(0, prefix.size(), prefix) != 0) return "remote";
    std::string why = reason_name.substr(prefix.size());
    for (char& c : why)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (why.empty() || why == "remote") return "remote";
    return "remote (" + why + ")";
}

} // namespace vora::detail
