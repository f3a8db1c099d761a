#include "linux/errors.h"

#include <cstdint>
#include <cstring>

#include "core/ids.h"

namespace vora::detail {

namespace {

constexpr const char* bluez_prefix = "org.bluez.Error.";
constexpr const char* dbus_prefix = "org.freedesktop.DBus.Error.";

// The texts of answers that stand for several ATT codes: bluetoothd's client
// maps 0x05, 0x0c and 0x0f alike onto NotPermitted "Not paired".
constexpr const char* not_paired_text = "att 0x05/0x0c/0x0f insufficient authentication or encryption (not paired)";

// One row per answer: the error name, with the prefix that `kind` says it
// has, the message it must carry (null: any), and the text; an ATT code >= 0
// names the text through att_error_text instead. The ATT rows are
// bluetoothd's own mapping of the peer's errors (gatt-client.c, the same in
// 5.50 to 5.87); InvalidOffset and InvalidValueLength are only ever sent by
// its server side.
enum Kind { bluez, dbus, exact };

struct Row {
    Kind kind;
    const char* name;
    const char* message;
    int att_code;
    const char* text;
};

constexpr Row rows[] = {
    // The peer's ATT errors as bluetoothd names them.
    {bluez, "NotPermitted", "Read not permitted", 0x02, nullptr},
    {bluez, "NotPermitted", "Write not permitted", 0x03, nullptr},
    {bluez, "NotPermitted", "Not paired", -1, not_paired_text},
    {bluez, "InvalidArguments", "Invalid offset", 0x07, nullptr},
    {bluez, "InvalidArguments", "Invalid Length", 0x0D, nullptr},
    {bluez, "NotAuthorized", nullptr, 0x08, nullptr},
    {bluez, "InProgress", nullptr, 0xFE, nullptr},
    // The link, or the device, is gone or never came.
    {bluez, "Failed", "Not connected", -1, "unreachable"},
    {bluez, "NotConnected", nullptr, -1, "unreachable"},
    {bluez, "NotReady", nullptr, -1, "unreachable"},
    {bluez, "NotAvailable", nullptr, -1, "unreachable"},
    {bluez, "Failed", "le-connection-abort-by-local", -1, "unreachable"},
    {bluez, "Failed", "le-connection-abort-by-remote", -1, "unreachable"},
    {bluez, "Failed", "le-connection-timeout", -1, "unreachable"},
    {bluez, "Failed", "br-connection-page-timeout", -1, "unreachable"},
    // The same before 5.62, as the errno texts.
    {bluez, "Failed", "Software caused connection abort", -1, "unreachable"},
    {bluez, "Failed", "Connection timed out", -1, "unreachable"},
    {bluez, "Failed", "Connection reset by peer", -1, "unreachable"},
    {bluez, "Failed", "Host is down", -1, "unreachable"},
    // A failed Adapter1.ConnectDevice: this name, no message.
    {exact, "org.bluez.Failed", nullptr, -1, "unreachable"},
    {bluez, "Failed", "le-connection-adapter-not-powered", -1, "adapter off"},
    {bluez, "DoesNotExist", nullptr, -1, "not found"},
    {bluez, "NotSupported", nullptr, -1, "not supported"},
    {bluez, "NotPermitted", nullptr, -1, "access denied"},
    {bluez, "AuthenticationFailed", nullptr, -1, "access denied"},
    {bluez, "AuthenticationRejected", nullptr, -1, "access denied"},
    {bluez, "AuthenticationCanceled", nullptr, -1, "access denied"},
    {bluez, "Blocked", nullptr, -1, "adapter off"},
    {bluez, "Failed", "Operation failed", -1, "failed"},
    {dbus, "NoReply", nullptr, -1, "unreachable"},
    {dbus, "Timeout", nullptr, -1, "unreachable"},
    {dbus, "TimedOut", nullptr, -1, "unreachable"},
    {dbus, "ServiceUnknown", nullptr, -1, "unreachable"},
    {dbus, "NameHasNoOwner", nullptr, -1, "unreachable"},
    {dbus, "Disconnected", nullptr, -1, "unreachable"},
    {dbus, "UnknownObject", nullptr, -1, "not found"},
    {dbus, "UnknownMethod", nullptr, -1, "not supported"},
    {dbus, "AccessDenied", nullptr, -1, "access denied"},
    {dbus, "NoMemory", nullptr, -1, "failed"},
};

bool has_name(const BusError& error, Kind kind, const char* name) {
    const char* prefix = kind == bluez ? bluez_prefix : kind == dbus ? dbus_prefix : "";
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

const char* const bluetoothd_not_running_text =
    "Bluetooth unsupported: bluetoothd is not running (start it: sudo systemctl start bluetooth)";
const char* const bluetoothd_stopped_text =
    "Bluetooth unsupported: bluetoothd stopped (start it again: sudo systemctl start bluetooth)";
const char* const bus_policy_denies_text =
    "Bluetooth access denied: the system bus does not let this program talk to bluetoothd (add the user to "
    "the 'bluetooth' group and log in again, or allow org.bluez in /etc/dbus-1/system.d/bluetooth.conf)";

std::string no_system_bus_text(const std::string& why) {
    return "Bluetooth unsupported: no system D-Bus to reach bluetoothd (" + why +
           "; start dbus and bluetoothd: sudo systemctl start dbus bluetooth)";
}

std::string error_text(const BusError& error) {
    if (has_name(error, bluez, "Failed")) {
        const int code = att_code_in(error.message);
        if (code >= 0) return att_error_text(static_cast<std::uint8_t>(code));
    }
    for (const Row& row : rows) {
        if (!has_name(error, row.kind, row.name)) continue;
        if (row.message && error.message != row.message) continue;
        return row.att_code >= 0 ? att_error_text(static_cast<std::uint8_t>(row.att_code)) : row.text;
    }
    if (error.name == "errno") return "platform errno: " + error.message;
    return "platform " + error.name + ": " + error.message;
}

bool no_notify_session(const BusError& error) {
    return has_name(error, bluez, "Failed") && error.message == "No notify session started";
}

bool method_missing(const BusError& error) { return has_name(error, dbus, "UnknownMethod"); }

bool access_denied(const BusError& error) { return has_name(error, dbus, "AccessDenied"); }

bool service_missing(const BusError& error) {
    return has_name(error, dbus, "ServiceUnknown") || has_name(error, dbus, "NameHasNoOwner");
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
