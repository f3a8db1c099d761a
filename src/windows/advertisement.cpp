#include "windows/advertisement.h"

#include <optional>

#include <winrt/base.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>
#include <winrt/Windows.Storage.Streams.h>

#include "windows/platform.h"

namespace vora::detail {

namespace btadv = winrt::Windows::Devices::Bluetooth::Advertisement;

namespace {

constexpr std::uint64_t address_mask = 0xFFFFFFFFFFFFull;  // 48-bit addresses

// ---- parsing (platform thread) ---------------------------------------------

// Bytes of the UUID that leads a service data section of this AD type, or 0
// when the section is not service data.
std::size_t section_uuid_length(std::uint8_t type) {
    switch (type) {
    case 0x16: return 2;
    case 0x20: return 4;
    case 0x21: return 16;
    default: return 0;
    }
}

std::int32_t connectable_of(btadv::BluetoothLEAdvertisementType type) {
    switch (type) {
    case btadv::BluetoothLEAdvertisementType::ConnectableUndirected:
    case btadv::BluetoothLEAdvertisementType::ConnectableDirected: return 1;
    case btadv::BluetoothLEAdvertisementType::ScannableUndirected:
    case btadv::BluetoothLEAdvertisementType::NonConnectableUndirected: return 0;
    default: return -1;
    }
}

// From the second event-args interface; a scan response says nothing about
// connectability.
std::optional<std::int32_t> connectable_from_flags(const btadv::IBluetoothLEAdvertisementReceivedEventArgs2& args) {
    try {
        if (args.IsScanResponse()) return -1;
        return args.IsConnectable() ? 1 : 0;
    } catch (const winrt::hresult_error&) {
        return std::nullopt;
    }
}

std::int32_t address_type_of(const btadv::IBluetoothLEAdvertisementReceivedEventArgs2& args) {
    try {
        return static_cast<std::int32_t>(args.BluetoothAddressType());
    } catch (const winrt::hresult_error&) {
        return -1;
    }
}

void read_manufacturer(const btadv::BluetoothLEAdvertisement& advertisement, AdvertisementRecord& record) {
    const auto entries = advertisement.ManufacturerData();
    if (entries.Size() == 0) return;
    // Only the first entry is reported; more are rare and would need a shape
    // the report does not have.
    const auto first = entries.GetAt(0);
    const std::uint16_t company = first.CompanyId();
    const auto buffer = first.Data();
    record.set_manufacturer(company, buffer_view(buffer));
}

void read_service_data(const btadv::BluetoothLEAdvertisement& advertisement, AdvertisementRecord& record) {
    for (const auto& section : advertisement.DataSections()) {
        const std::size_t length = section_uuid_length(section.DataType());
        if (length == 0) continue;
        const auto buffer = section.Data();
        const ByteView bytes = buffer_view(buffer);
        if (bytes.size < length) continue;  // truncated: no whole UUID to file it under
        record.add_section(length, bytes);
    }
}

} // namespace

AdvertisementRecord parse_advertisement(const btadv::BluetoothLEAdvertisementReceivedEventArgs& args) {
    AdvertisementRecord record;
    record.address = args.BluetoothAddress() & address_mask;
    record.rssi = args.RawSignalStrengthInDBm();
    // Systems before 19041 lack the second interface, and calling its
    // members through the class there crashes: ask for it first.
    std::optional<std::int32_t> flags;
    if (const auto args2 = args.try_as<btadv::IBluetoothLEAdvertisementReceivedEventArgs2>()) {
        record.address_type = address_type_of(args2);
        flags = connectable_from_flags(args2);
    }
    record.connectable = flags ? *flags : connectable_of(args.AdvertisementType());

    const auto advertisement = args.Advertisement();
    const winrt::hstring name = advertisement.LocalName();
    record.set_name(name.data(), name.size());
    for (const auto& platform_uuid : advertisement.ServiceUuids()) record.add_service_uuid(guid_of(platform_uuid));
    read_manufacturer(advertisement, record);
    read_service_data(advertisement, record);
    return record;
}

} // namespace vora::detail
