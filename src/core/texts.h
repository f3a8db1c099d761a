// The texts a script sees that every backend says alike: connection
// failures, diagnostics of the adapter, the scan and discovery.
#pragma once

#include <string>

namespace vora {

// "connection failed (<detail>)"
std::string connection_failed(const std::string& detail);

// "Bluetooth unsupported: <detail>"
std::string unsupported_text(const std::string& detail);

extern const char* const no_adapter_text;
extern const char* const no_low_energy_text;

std::string malformed_scan_uuid_text(const std::string& entry);

// "discover <id>: <detail>"
std::string discover_text(const std::string& id, const std::string& detail);
std::string services_invalidated_text(const std::string& id);
std::string subscription_ended_text(const std::string& id, const std::string& uuid);
std::string subscription_lost_text(const std::string& id, const std::string& uuid, const std::string& detail);

} // namespace vora
