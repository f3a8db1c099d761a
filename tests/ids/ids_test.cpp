// Identifier and status texts: each family is one table of the inputs that
// matter, including the near-misses (a dash moved by one, a digit too many)
// that a sloppy parser would let through.
#include "core/ids.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vora {
namespace {

using namespace std::string_literals;  // "..."s keeps embedded NUL bytes

const std::string heart_rate = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string mixed_uuid = "12345678-9abc-def0-1234-56789abcdef0";

TEST(Ids, NormalizeUuid) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        // Accepted shapes, trimmed and folded to lower case.
        {"180D", heart_rate},
        {" 180D\t", heart_rate},
        {"\v\f\r\n180d \t", heart_rate},
        {"0000180D", heart_rate},
        {"ABCDEF01", "abcdef01-0000-1000-8000-00805f9b34fb"},
        {"12345678-9ABC-DEF0-1234-56789ABCDEF0", mixed_uuid},
        {"  " + mixed_uuid + "\n", mixed_uuid},
        // Only the ends are trimmed.
        {"18 0D", ""},
        {"1234 678-9abc-def0-1234-56789abcdef0", ""},
        {"   ", ""},
        {"", ""},
        // Rejected shapes.
        {"0x180d", ""},
        {"{" + mixed_uuid + "}", ""},
        {"123456789abcdef0123456789abcdef0", ""},
        {"180", ""},
        {"180d0", ""},
        {"0000180d0", ""},
        {"18g0", ""},
        {"0000180g", ""},
        {"12345678-9abc-def0-1234-56789abcdefg", ""},
        {"g2345678-9abc-def0-1234-56789abcdef0", ""},
        // Case folding touches A-Z only; G-Z are still not digits.
        {"18G0", ""},
        // Each dash moved by one position, in either direction.
        {"1234567-89abc-def0-1234-56789abcdef0", ""},
        {"123456789-abc-def0-1234-56789abcdef0", ""},
        {"12345678-9ab-cdef0-1234-56789abcdef0", ""},
        {"12345678-9abcd-ef0-1234-56789abcdef0", ""},
        {"12345678-9abc-def-01234-56789abcdef0", ""},
        {"12345678-9abc-def01-234-56789abcdef0", ""},
        {"12345678-9abc-def0-123-456789abcdef0", ""},
        {"12345678-9abc-def0-12345-6789abcdef0", ""},
        // A dash where a digit belongs, a digit where a dash belongs.
        {"12345678-9abc-def0-1234-5678-abcdef0", ""},
        {"1234567809abc-def0-1234-56789abcdef0", ""},
        // One character short or long.
        {"12345678-9abc-def0-1234-56789abcdef", ""},
        {"12345678-9abc-def0-1234-56789abcdef01", ""},
        // Embedded NUL and high bytes are neither digits nor white space.
        {"18\0D"s, ""},
        {"\0" "180D"s, ""},
        {"180D\0"s, ""},
        {"\xA0" "180D", ""},
        {"180D\x85", ""},
        {"18\xC3\xA9", ""},
        {std::string(mixed_uuid).replace(8, 1, "\xAD"), ""},
        {std::string(mixed_uuid).replace(35, 1, "\xB0"), ""},
        {std::string(mixed_uuid).replace(13, 1, "\0"s), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input \"" + c.in + "\" (" + std::to_string(c.in.size()) + " bytes)");
        const std::string out = normalize_uuid(c.in);
        EXPECT_EQ(out, c.out);
        if (!out.empty()) {
            EXPECT_EQ(normalize_uuid(out), out) << "normal form must be a fixed point";
        }
    }
}

TEST(Ids, GuidText) {
    // Data4 is a byte array, so it is written in memory order, unlike the
    // integers, which are written by value.
    const Guid heart_rate_guid{0x0000180D, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
    EXPECT_EQ(guid_text(heart_rate_guid), heart_rate);

    const Guid mixed{0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};
    EXPECT_EQ(guid_text(mixed), mixed_uuid);

    const Guid zero{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(guid_text(zero), "00000000-0000-0000-0000-000000000000");

    const Guid ones{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(guid_text(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");

    // Distinct nibbles everywhere show any swapped or misplaced byte.
    const Guid distinct{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ(guid_text(distinct), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_EQ(normalize_uuid(guid_text(distinct)), guid_text(distinct));

    // And back: the text of each GUID reads as the same GUID.
    for (const Guid& guid : {heart_rate_guid, mixed, zero, ones, distinct}) {
        const Guid read = guid_of_text(guid_text(guid));
        EXPECT_EQ(guid_text(read), guid_text(guid));
        EXPECT_EQ(std::memcmp(&read, &guid, sizeof guid), 0) << guid_text(guid);
    }
}

TEST(Ids, ParseDeviceId) {
    constexpr std::uint64_t untouched = 0xDEADBEEFull;
    struct Case { std::string in; bool ok; std::uint64_t address; std::string canonical; };
    const Case cases[] = {
        {"a1:b2:c3:d4:e5:f6", true, 0xA1B2C3D4E5F6ull, "A1:B2:C3:D4:E5:F6"},
        {"A1:B2:C3:D4:E5:F6", true, 0xA1B2C3D4E5F6ull, "A1:B2:C3:D4:E5:F6"},
        {"a1:B2:c3:D4:e5:F6", true, 0xA1B2C3D4E5F6ull, "A1:B2:C3:D4:E5:F6"},
        {"00:00:00:00:00:00", true, 0, "00:00:00:00:00:00"},
        {"ff:ff:ff:ff:ff:ff", true, 0xFFFFFFFFFFFFull, "FF:FF:FF:FF:FF:FF"},
        {"01:23:45:67:89:AB", true, 0x0123456789ABull, "01:23:45:67:89:AB"},
        // Wrong separators.
        {"A1-B2-C3-D4-E5-F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5-F6", false, untouched, ""},
        {"A1.B2:C3:D4:E5:F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5:F6"s.replace(8, 1, "\0"s), false, untouched, ""},
        // Separator moved by one: still 17 characters.
        {"A1B:2:C3:D4:E5:F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5F:6", false, untouched, ""},
        // Wrong lengths.
        {"A1:B2:C3:D4:E5:F", false, untouched, ""},
        {"A1:B2:C3:D4:E5:F6 ", false, untouched, ""},
        {" A1:B2:C3:D4:E5:F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5:F6:07", false, untouched, ""},
        {"A1B2C3D4E5F6", false, untouched, ""},
        {"", false, untouched, ""},
        // Non-hex digits, including ones a lax number parser would take.
        {"+1:B2:C3:D4:E5:F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5:FG", false, untouched, ""},
        {"A1:B2: 3:D4:E5:F6", false, untouched, ""},
        {"A1:B2:C3:D4:E5:F6"s.replace(16, 1, "\0"s), false, untouched, ""},
        {"A1:B2:C3:D4:E5:\xC6\x96", false, untouched, ""},
        {"\xA1" "1:B2:C3:D4:E5:F6", false, untouched, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input \"" + c.in + "\"");
        std::uint64_t address = untouched;
        EXPECT_EQ(parse_device_id(c.in, address), c.ok);
        EXPECT_EQ(address, c.address) << "a failed parse leaves the address alone";
        EXPECT_EQ(canonical_device_id(c.in), c.canonical);
    }
}

TEST(Ids, DeviceIdRoundTrip) {
    const std::uint64_t samples[] = {
        0, 1, 0xFF, 0x100, 0xA1B2C3D4E5F6ull, 0x0123456789ABull, 0x800000000000ull,
        0x7FFFFFFFFFFFull, 0xFFFFFFFFFFFFull, 0x00000A000000ull,
    };
    for (std::uint64_t address : samples) {
        SCOPED_TRACE(address);
        const std::string id = format_device_id(address);
        std::uint64_t parsed = ~address;
        ASSERT_TRUE(parse_device_id(id, parsed)) << id;
        EXPECT_EQ(parsed, address);
        EXPECT_EQ(canonical_device_id(id), id);
    }
    // A pseudo-random walk covers every nibble value in every position.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        const std::uint64_t address = x & 0xFFFFFFFFFFFFull;
        std::uint64_t parsed = 0;
        ASSERT_TRUE(parse_device_id(format_device_id(address), parsed));
        ASSERT_EQ(parsed, address);
    }

    EXPECT_EQ(format_device_id(0), "00:00:00:00:00:00");
    EXPECT_EQ(format_device_id(0xA1B2C3D4E5F6ull), "A1:B2:C3:D4:E5:F6");
    // Only the 48 address bits are written.
    EXPECT_EQ(format_device_id(0xFFFFFFFFFFFFFFFFull), "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(format_device_id(0x1234A1B2C3D4E5F6ull), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(format_device_id(0x0001000000000000ull), "00:00:00:00:00:00");
}

TEST(Ids, AttErrorText) {
    struct Case { std::uint8_t code; const char* text; };
    const Case cases[] = {
        {0x00, "att 0x00 error"},
        {0x01, "att 0x01 invalid handle"},
        {0x02, "att 0x02 read not permitted"},
        {0x03, "att 0x03 write not permitted"},
        {0x04, "att 0x04 invalid pdu"},
        {0x05, "att 0x05 insufficient authentication"},
        {0x06, "att 0x06 request not supported"},
        {0x07, "att 0x07 invalid offset"},
        {0x08, "att 0x08 insufficient authorization"},
        {0x09, "att 0x09 prepare queue full"},
        {0x0A, "att 0x0a attribute not found"},
        {0x0B, "att 0x0b attribute not long"},
        {0x0C, "att 0x0c insufficient encryption key size"},
        {0x0D, "att 0x0d invalid attribute value length"},
        {0x0E, "att 0x0e unlikely error"},
        {0x0F, "att 0x0f insufficient encryption"},
        {0x10, "att 0x10 unsupported group type"},
        {0x11, "att 0x11 insufficient resources"},
        {0x12, "att 0x12 error"},
        {0x7F, "att 0x7f error"},
        {0x80, "att 0x80 application error"},
        {0x85, "att 0x85 application error"},
        {0x9F, "att 0x9f application error"},
        {0xA0, "att 0xa0 error"},
        {0xFC, "att 0xfc error"},
        {0xFD, "att 0xfd cccd improperly configured"},
        {0xFE, "att 0xfe procedure already in progress"},
        {0xFF, "att 0xff out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(att_error_text(c.code), c.text);
    }
}

TEST(Ids, GattStatusText) {
    struct Case { std::int32_t status; std::optional<std::uint8_t> att; const char* text; };
    const Case cases[] = {
        {0, std::nullopt, ""},
        {0, 0x03, ""},
        {1, std::nullopt, "unreachable"},
        {1, 0x03, "unreachable"},
        {2, std::nullopt, "protocol error"},
        {2, 0x03, "att 0x03 write not permitted"},
        {2, 0x00, "att 0x00 error"},
        {2, 0x85, "att 0x85 application error"},
        {3, std::nullopt, "access denied"},
        {3, 0x03, "access denied"},
        {4, std::nullopt, "error"},
        {4, 0x03, "error"},
        {-1, std::nullopt, "error"},
        {INT32_MIN, 0x01, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) +
                     (c.att ? " att " + std::to_string(*c.att) : " no att"));
        EXPECT_EQ(gatt_status_text(c.status, c.att), c.text);
    }
}

TEST(Ids, AdapterStates) {
    struct Case { AdapterState state; const char* name; std::int32_t script; const char* reason; const char* auth; };
    const Case cases[] = {
        {AdapterState::not_started, "not_started", -1, "adapter off", "allowed"},
        {AdapterState::unknown, "unknown", -1, "adapter off", "allowed"},
        {AdapterState::powered_on, "powered_on", 2, "adapter off", "allowed"},
        {AdapterState::powered_off, "powered_off", 0, "adapter off", "allowed"},
        {AdapterState::radio_disabled, "radio_disabled", 0, "adapter off", "allowed"},
        {AdapterState::no_adapter, "no_adapter", 0, "unsupported", "allowed"},
        {AdapterState::unsupported, "unsupported", 0, "unsupported", "allowed"},
        {AdapterState::unauthorized, "unauthorized", 1, "unauthorized", "denied"},
        // A corrupt value must not index past the table; it reads as unknown.
        {static_cast<AdapterState>(8), "unknown", -1, "adapter off", "allowed"},
        {static_cast<AdapterState>(-1), "unknown", -1, "adapter off", "allowed"},
        {static_cast<AdapterState>(INT32_MIN), "unknown", -1, "adapter off", "allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(adapter_state_name(c.state), c.name);
        EXPECT_EQ(script_state_of(c.state), c.script);
        EXPECT_EQ(state_reason_text(c.state), c.reason);
        EXPECT_EQ(authorization_text(c.state), c.auth);
    }
}

TEST(Ids, PropertyNames) {
    using Names = std::vector<std::string>;
    struct Case { std::uint32_t bits; Names names; };
    const Case cases[] = {
        {0x3E, {"read", "write", "write_no_response", "notify", "indicate"}},
        {0xFFFFFFFF, {"read", "write", "write_no_response", "notify", "indicate"}},
        // Table order, not bit order: write (0x08) before write_no_response (0x04).
        {0x0C, {"write", "write_no_response"}},
        {0x04, {"write_no_response"}},
        {0x30, {"notify", "indicate"}},
        {0x12, {"read", "notify"}},
        {0x22 | 0x01 | 0x40, {"read", "indicate"}},
        // Unnamed bits alone.
        {0x00, {}},
        {0x01, {}},
        {0x40, {}},
        {0x80, {}},
        {0x100, {}},
        {0x200, {}},
        {0xFFFFFFC1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(property_names(c.bits), c.names);
    }
}

// A host application may switch the process locale; the "C" character
// classes must still hold. C.UTF-8 is on every Debian system; Turkish (where
// upper-case I folds differently) and German are tried too and skipped
// silently when not installed.
TEST(Ids, IndependentOfLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"C.UTF-8", "tr_TR.UTF-8", "de_DE.UTF-8", "tr_TR.ISO-8859-9"}) {
        if (!std::setlocale(LC_ALL, name)) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(normalize_uuid("\xA0" "180D\xA0"), "");
        EXPECT_EQ(normalize_uuid(" ABCDEF01\t"), "abcdef01-0000-1000-8000-00805f9b34fb");
        EXPECT_EQ(normalize_uuid("12345678-9ABC-DEF0-1234-56789ABCDEF0"), mixed_uuid);
        EXPECT_EQ(canonical_device_id("a1:b2:c3:d4:e5:f6"), "A1:B2:C3:D4:E5:F6");
        EXPECT_EQ(canonical_device_id("A1:B2:C3:D4:E5:\xB2\xB3"), "");
    }
    std::setlocale(LC_ALL, saved.c_str());
}

} // namespace
} // namespace vora
