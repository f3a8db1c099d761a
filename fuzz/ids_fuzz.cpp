// Feeds arbitrary bytes to the parsers of script-supplied ids and UUIDs and
// checks what the rest of the backend relies on: a normalised UUID is empty
// or in normal form and stays put when normalised again; a canonical id is
// empty or a 17-character id naming the same address; formatting a parsed id
// gives the input back in upper case. The same bytes, read as numbers, also
// go through the formatters, whose output must parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ids.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool is_normal_uuid(const std::string& uuid) {
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
    }
    return true;
}

bool is_device_id(const std::string& id) {
    if (id.size() != 17) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i % 3 == 2 ? id[i] != ':' : !is_upper_hex(id[i])) return false;
    }
    return true;
}

std::string upper_case(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void check_uuid(const std::string& text) {
    const std::string uuid = vora::normalize_uuid(text);
    if (uuid.empty()) return;
    require(is_normal_uuid(uuid));
    require(vora::normalize_uuid(uuid) == uuid);
}

void check_device_id(const std::string& text) {
    std::uint64_t address = 0;
    const bool parsed = vora::parse_device_id(text, address);
    const std::string canonical = vora::canonical_device_id(text);
    require(parsed == !canonical.empty());
    if (!parsed) return;
    require(address <= 0xFFFFFFFFFFFFull);
    require(is_device_id(canonical));
    std::uint64_t again = ~address;
    require(vora::parse_device_id(canonical, again) && again == address);
    require(vora::format_device_id(address) == upper_case(text));
}

void check_formatters(const std::uint8_t* data, std::size_t size) {
    std::uint64_t address = 0;
    std::memcpy(&address, data, size < sizeof address ? size : sizeof address);
    const std::string id = vora::format_device_id(address);
    std::uint64_t parsed = 0;
    require(is_device_id(id) && vora::parse_device_id(id, parsed));
    require(parsed == (address & 0xFFFFFFFFFFFFull));

    vora::Guid guid{};
    std::memcpy(&guid, data, size < sizeof guid ? size : sizeof guid);
    const std::string uuid = vora::guid_text(guid);
    require(is_normal_uuid(uuid) && vora::normalize_uuid(uuid) == uuid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_uuid(text);
    check_device_id(text);
    check_formatters(data, size);
    return 0;
}
