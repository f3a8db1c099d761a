// The one text form of every identifier and status code a script sees:
// device ids, UUIDs, ATT errors, GATT statuses, properties, adapter states.
// Pure, reentrant, locale-independent; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vora {

enum class AdapterState : std::int32_t {
    not_started = 0, unknown = 1, powered_on = 2, powered_off = 3,
    radio_disabled = 4, no_adapter = 5, unsupported = 6, unauthorized = 7 };

// Same field layout as the platform GUID.
struct Guid { std::uint32_t Data1; std::uint16_t Data2; std::uint16_t Data3; std::uint8_t Data4[8]; };

std::string format_device_id(std::uint64_t address);
bool parse_device_id(const std::string& text, std::uint64_t& address);
std::string canonical_device_id(const std::string& text);
std::string normalize_uuid(const std::string& text);
std::string guid_text(const Guid& guid);
// The GUID of a UUID in the normal form that normalize_uuid makes.
Guid guid_of_text(const std::string& normal);
std::string att_error_text(std::uint8_t code);
std::string gatt_status_text(std::int32_t status, std::optional<std::uint8_t> att_code);
std::string adapter_state_name(AdapterState state);
std::int32_t script_state_of(AdapterState state);
std::string state_reason_text(AdapterState state);
std::string authorization_text(AdapterState state);
std::vector<std::string> property_names(std::uint32_t bits);
// The bit of one of the names property_names gives, 0 for any other text.
std::uint32_t property_bit(const std::string& name);

} // namespace vora
