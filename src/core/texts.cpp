#include "core/texts.h"

namespace vora {

const char* const no_adapter_text = "Bluetooth off: no Bluetooth adapter (plug in a Bluetooth 4.0+ dongle)";
const char* const no_low_energy_text = "Bluetooth off: the adapter has no Bluetooth Low Energy";

std::string connection_failed(const std::string& detail) { return "connection failed (" + detail + ")"; }

std::string unsupported_text(const std::string& detail) { return "Bluetooth unsupported: " + detail; }

std::string malformed_scan_uuid_text(const std::string& entry) {
    return "scan: ignoring malformed uuid '" + entry + "'";
}

std::string discover_text(const std::string& id, const std::string& detail) {
    return "discover " + id + ": " + detail;
}

std::string services_invalidated_text(const std::string& id) {
    return id + " invalidated services (discover again)";
}

std::string subscription_ended_text(const std::string& id, const std::string& uuid) {
    return discover_text(id, "subscription to " + uuid + " ended (the device no longer offers it)");
}

std::string subscription_lost_text(const std::string& id, const std::string& uuid, const std::string& detail) {
    return discover_text(id, "subscription to " + uuid + " lost (" + detail + ")");
}

} // namespace vora
