// Hostile advertisements through the parse and the merge, directly: no
// watcher, no platform thread, no worker. Every input becomes one to three
// packets from one address (a packet and its scan responses, say), each with
// whatever the air can carry: any signal strength, any advertisement type,
// arguments with or without the second interface, names that are not valid
// UTF-16, repeated UUIDs, several manufacturer entries, data sections of any
// type and length. Optionally one read of the packet fails on the platform
// side, the scan has a one-UUID filter, and time moves past the repeat
// interval between packets or not.
//
// Each packet's arguments go through parse_advertisement and
// merge_advertisement as the scan uses them, and every report decision and
// what the report carries are compared with what an independent model of the
// same rules expects. The model is written in a different way on purpose
// (its own UUID formatting from bytes, its own UTF-16 decoder) so that a shared mistake is
// unlikely. Advertisements through the whole running system are the script
// target's.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <winrt_sim/world.h>

#include "core/events.h"
#include "windows/advertisement.h"

namespace {

using winrt_sim::Bytes;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "advert_fuzz: %s\n", what);
    std::abort();
}

// ---- the model ---------------------------------------------------------------

// A UUID as the model keeps it: its 16 bytes, most significant first, in
// two words, so that the model's searches compare integers (a memcmp would
// be traced by the fuzzer on every call).
struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Uuid& other) const { return high == other.high && low == other.low; }
};

Uuid uuid_of_bytes(const std::array<std::uint8_t, 16>& bytes) {
    Uuid uuid;
    for (std::size_t i = 0; i < 8; ++i) uuid.high = uuid.high << 8 | bytes[i];
    for (std::size_t i = 8; i < 16; ++i) uuid.low = uuid.low << 8 | bytes[i];
    return uuid;
}

// Whether `text` is the UUID's text: 36 characters, most significant byte
// first, dashes after bytes 4, 6, 8 and 10.
bool same_text(const std::string& text, const Uuid& uuid) {
    static const char digits[] = "0123456789abcdef";
    if (text.size() != 36) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if ((i == 4 || i == 6 || i == 8 || i == 10) && text[at++] != '-') return false;
        const std::uint64_t word = i < 8 ? uuid.high : uuid.low;
        const unsigned byte = static_cast<unsigned>(word >> (8 * (7 - i % 8))) & 0xFF;
        if (text[at++] != digits[byte / 16] || text[at++] != digits[byte % 16]) return false;
    }
    return true;
}

Uuid uuid_of(const winrt::guid& g) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.Data1 >> (24 - 8 * i));
    b[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
    b[5] = static_cast<std::uint8_t>(g.Data2);
    b[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
    b[7] = static_cast<std::uint8_t>(g.Data3);
    for (int i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];
    return uuid_of_bytes(b);
}

// The UUID at the head of a service data section, least significant byte
// first; a short one sits in the Bluetooth base UUID.
Uuid section_uuid(const Bytes& data, std::size_t length) {
    std::array<std::uint8_t, 16> b{0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    if (length == 16) {
        for (std::size_t i = 0; i < 16; ++i) b[i] = data[15 - i];
    } else {
        // The value fills Data1 from its low end.
        for (std::size_t i = 0; i < length; ++i) b[3 - i] = data[i];
    }
    return uuid_of_bytes(b);
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD, into
// `out`.
void utf8_of(const std::u16string& units, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, u);
        }
    }
}

// What the backend should have learned about the address so far.
struct Model {
    std::int32_t rssi = 0;
    bool connectable = true;
    std::string name;
    std::vector<Uuid> uuids;
    struct Section {
        Uuid uuid;
        Bytes data;
    };
    std::vector<Section> service_data;
    Bytes manufacturer;
    bool reported = false;
    std::string reported_name;
    double reported_at = 0;
};

// -1 when this packet says nothing about connectability. The flags are
// readable only where the build has the second interface.
int connectable_of(const winrt_sim::Advertisement& packet, bool flags_readable) {
    if (flags_readable) return packet.second.scan_response ? -1 : (packet.second.connectable ? 1 : 0);
    switch (static_cast<int>(packet.type)) {
    case 0:
    case 1: return 1;
    case 2:
    case 3: return 0;
    default: return -1;
    }
}

void merge(Model& model, const winrt_sim::Advertisement& packet, bool flags_readable) {
    model.rssi = packet.rssi;
    const int connectable = connectable_of(packet, flags_readable);
    if (connectable >= 0) model.connectable = connectable == 1;
    static std::string name;
    utf8_of(packet.local_name, name);
    if (!name.empty()) model.name = name;
    for (const auto& g : packet.service_uuids) {
        const Uuid uuid = uuid_of(g);
        if (std::find(model.uuids.begin(), model.uuids.end(), uuid) == model.uuids.end()) model.uuids.push_back(uuid);
    }
    for (const auto& section : packet.data_sections) {
        const std::size_t length = section.type == 0x16 ? 2 : section.type == 0x20 ? 4 : section.type == 0x21 ? 16 : 0;
        if (length == 0 || section.data.size() < length) continue;
        const Uuid uuid = section_uuid(section.data, length);
        auto same = std::find_if(model.service_data.begin(), model.service_data.end(),
                                 [&](const Model::Section& known) { return known.uuid == uuid; });
        if (same == model.service_data.end()) same = model.service_data.insert(same, {uuid, {}});
        same->data.assign(section.data.begin() + static_cast<std::ptrdiff_t>(length), section.data.end());
    }
    if (!packet.manufacturer_data.empty()) {
        const auto& first = packet.manufacturer_data.front();
        model.manufacturer = {static_cast<std::uint8_t>(first.company_id & 0xFF),
                              static_cast<std::uint8_t>(first.company_id >> 8)};
        model.manufacturer.insert(model.manufacturer.end(), first.data.begin(), first.data.end());
    }
}

bool matches(const Model& model, const Uuid& filter) {
    if (std::find(model.uuids.begin(), model.uuids.end(), filter) != model.uuids.end()) return true;
    for (const auto& entry : model.service_data)
        if (entry.uuid == filter) return true;
    return false;
}

void check_report(vora::detail::SeenDevice& seen, const Model& model) {
    const vora::AdvertData& adv = vora::detail::advert_data(seen);
    require(seen.name == model.name, "reported name differs");
    require(seen.rssi == model.rssi, "reported rssi differs");
    require(adv.connectable == model.connectable, "reported connectable differs");
    require(adv.service_uuids.size() == model.uuids.size(), "reported service uuid count differs");
    for (std::size_t i = 0; i < model.uuids.size(); ++i)
        require(same_text(adv.service_uuids[i], model.uuids[i]), "reported service uuids differ");
    require(adv.manufacturer_data == model.manufacturer, "reported manufacturer data differs");
    require(adv.service_data.size() == model.service_data.size(), "reported service data count differs");
    for (std::size_t i = 0; i < model.service_data.size(); ++i) {
        require(same_text(adv.service_data[i].uuid, model.service_data[i].uuid), "reported service data uuid differs");
        require(adv.service_data[i].data == model.service_data[i].data, "reported service data differs");
    }
}

// ---- faults ------------------------------------------------------------------

// Reads of a packet the parser needs: a failure drops the whole packet.
const char* const dropping_sites[] = {
    "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress",
    "BluetoothLEAdvertisementReceivedEventArgs.RawSignalStrengthInDBm",
    "BluetoothLEAdvertisementReceivedEventArgs.AdvertisementType",
    "BluetoothLEAdvertisementReceivedEventArgs.Advertisement",
    "BluetoothLEAdvertisement.LocalName",
    "BluetoothLEAdvertisement.ServiceUuids",
    "BluetoothLEAdvertisement.ManufacturerData",
    "BluetoothLEAdvertisement.DataSections",
    "BluetoothLEManufacturerData.CompanyId",
    "BluetoothLEManufacturerData.Data",
    "BluetoothLEAdvertisementDataSection.DataType",
    "BluetoothLEAdvertisementDataSection.Data",
    "IBuffer.Length",
    "IBuffer.data",
};
// Optional reads: the parser falls back to what the packet type says.
const char* const flag_sites[] = {
    "BluetoothLEAdvertisementReceivedEventArgs.IsScanResponse",
    "BluetoothLEAdvertisementReceivedEventArgs.IsConnectable",
};
const char* const address_type_site = "BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddressType";

// ---- the input ---------------------------------------------------------------

// Up to `most` bytes of the input into `bytes`, which keeps its capacity.
void take_bytes(FuzzedDataProvider& in, std::size_t most, Bytes& bytes) {
    bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, most));
    if (!bytes.empty()) bytes.resize(in.ConsumeData(bytes.data(), bytes.size()));
}

// The next packet of the input, built in `packet`: one packet is filled
// again and again, so that its buffers are allocated once rather than for
// every input. Says whether it is heard on a build with the second
// interface of the arguments.
bool fill_packet(FuzzedDataProvider& in, std::uint64_t address, winrt_sim::Advertisement& packet) {
    packet.address = address;
    packet.rssi = in.ConsumeIntegral<std::int16_t>();
    packet.type = static_cast<winrt_sim::AdvertisementType>(in.ConsumeIntegralInRange<std::int32_t>(0, 7));
    const bool second = in.ConsumeBool();
    if (second) {
        packet.second = winrt_sim::SecondInterface{
            static_cast<winrt_sim::BluetoothAddressType>(in.ConsumeIntegralInRange<std::int32_t>(-1, 3)),
            in.ConsumeBool(), in.ConsumeBool()};
    }
    packet.local_name.resize(in.ConsumeIntegralInRange<std::size_t>(0, 40));
    for (auto& unit : packet.local_name) unit = in.ConsumeIntegral<char16_t>();
    packet.service_uuids.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& uuid : packet.service_uuids) {
        // Small values repeat often, so duplicates get exercised.
        if (in.ConsumeBool()) {
            uuid = winrt_sim::uuid16(in.ConsumeIntegralInRange<std::uint32_t>(0x1800, 0x1803));
        } else {
            std::array<std::uint8_t, 8> tail{};
            for (auto& b : tail) b = in.ConsumeIntegral<std::uint8_t>();
            uuid = winrt::guid(in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint16_t>(),
                               in.ConsumeIntegral<std::uint16_t>(), tail);
        }
    }
    packet.manufacturer_data.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& entry : packet.manufacturer_data) {
        entry.company_id = in.ConsumeIntegral<std::uint16_t>();
        take_bytes(in, 32, entry.data);
    }
    packet.data_sections.resize(in.ConsumeIntegralInRange<std::size_t>(0, 5));
    for (auto& section : packet.data_sections) {
        static const std::uint8_t types[] = {0x16, 0x20, 0x21, 0x09, 0xFF};
        section.type = in.ConsumeBool() ? types[in.ConsumeIntegralInRange<std::size_t>(0, 4)]
                                        : in.ConsumeIntegral<std::uint8_t>();
        take_bytes(in, 40, section.data);
    }
    return second;
}

} // namespace

constexpr std::size_t dropping_count = sizeof dropping_sites / sizeof dropping_sites[0];

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto& world = winrt_sim::world();
    const std::uint64_t address = in.ConsumeIntegral<std::uint64_t>();
    std::vector<vora::Guid> filter;
    Uuid filter_uuid;
    if (in.ConsumeBool()) {
        const auto uuid = winrt_sim::uuid16(in.ConsumeIntegralInRange<std::uint32_t>(0x1800, 0x1803));
        filter_uuid = uuid_of(uuid);
        filter.push_back(vora::guid_of(uuid));
    }
    vora::detail::SeenDevice seen;
    Model model;
    double now = 1000;
    const std::size_t packets = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    for (std::size_t p = 0; p < packets; ++p) {
        static winrt_sim::Advertisement packet;
        const bool second = fill_packet(in, address, packet);
        world.windows_build(second ? 19041 : 18363);
        // Most packets read cleanly; the rest fail one read.
        const int fault = in.ConsumeIntegralInRange<int>(-24, static_cast<int>(dropping_count) + 2);
        const char* site = nullptr;
        if (fault >= 0 && fault < static_cast<int>(dropping_count)) site = dropping_sites[fault];
        if (fault == static_cast<int>(dropping_count)) site = flag_sites[0];
        if (fault == static_cast<int>(dropping_count) + 1) site = flag_sites[1];
        if (fault == static_cast<int>(dropping_count) + 2) site = address_type_site;
        now += in.ConsumeBool() ? 0.3 : 0.01;  // past the repeat interval, or well within it

        const auto args = winrt_sim::received_args(packet);
        const std::size_t calls_before = site ? world.calls_of(site) : 0;
        if (site) world.fail_call(site, winrt::hresult(static_cast<std::int32_t>(0x80004005)), L"fuzz");
        bool parsed = true;
        vora::detail::AdvertisementRecord record;
        try {
            record = vora::detail::parse_advertisement(args);
        } catch (const winrt::hresult_error&) {
            parsed = false;
        }
        const bool fired = site && world.calls_of(site) > calls_before;
        if (site) world.clear_faults();
        const bool dropped = fired && fault < static_cast<int>(dropping_count);
        require(parsed == !dropped, dropped ? "an unreadable packet was parsed" : "a readable packet was dropped");
        if (dropped) continue;
        require(record.address == (address & 0xFFFFFFFFFFFFull), "the address keeps more than 48 bits");
        const bool address_type_read = second && !(fired && site == address_type_site);
        require(record.address_type == (address_type_read ? static_cast<std::int32_t>(packet.second.address_type) : -1),
                "address type differs");
        const bool flags_readable = second && !(fired && (site == flag_sites[0] || site == flag_sites[1]));
        merge(model, packet, flags_readable);

        const vora::detail::ReportRule rule{true, 1, &filter, now};
        const bool reported = vora::detail::merge_advertisement(seen, record, rule);
        bool due = filter.empty() || matches(model, filter_uuid);
        if (due && model.reported && model.name == model.reported_name)
            due = filter.empty() && now - model.reported_at >= 0.25;
        require(reported == due, reported ? "a report the rules hold back" : "a due report is missing");
        if (!reported) continue;
        check_report(seen, model);
        model.reported = true;
        model.reported_name = model.name;
        model.reported_at = now;
    }
    return 0;
}
