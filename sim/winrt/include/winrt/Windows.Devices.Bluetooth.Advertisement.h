// Stand-in for the projection of Windows.Devices.Bluetooth.Advertisement: the
// advertisement watcher and what it receives.
//
// Start() moves a watcher to Started at once, or to Aborted (then Stopped is
// raised with the error). Stop() moves it to Stopping and then Stopped, and
// raises Stopped with Success; calling it again does nothing. In Active mode
// each scan response is a Received event of its own.
#pragma once

#include <cstdint>

#include <winrt/base.h>
#include <winrt/impl/Windows.Foundation.2.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/impl/Windows.Foundation.Collections.2.h>

namespace winrt::Windows::Storage::Streams {
struct IBuffer;
}

namespace winrt::Windows::Devices::Bluetooth::Advertisement {

enum class BluetoothLEScanningMode : std::int32_t { Passive = 0, Active = 1, None = 2 };
enum class BluetoothLEAdvertisementWatcherStatus : std::int32_t {
    Created = 0,
    Started = 1,
    Stopping = 2,
    Stopped = 3,
    Aborted = 4,
};
enum class BluetoothLEAdvertisementType : std::int32_t {
    ConnectableUndirected = 0,
    ConnectableDirected = 1,
    ScannableUndirected = 2,
    NonConnectableUndirected = 3,
    ScanResponse = 4,
    Extended = 5,
};

struct BluetoothLEManufacturerData : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEManufacturerData)
    std::uint16_t CompanyId() const;
    Storage::Streams::IBuffer Data() const;
};

struct BluetoothLEAdvertisementDataSection : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEAdvertisementDataSection)
    std::uint8_t DataType() const;
    Storage::Streams::IBuffer Data() const;
};

struct BluetoothLEAdvertisement : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEAdvertisement)
    // Empty when the advertisement carries no name.
    hstring LocalName() const;
    Foundation::Collections::IVector<guid> ServiceUuids() const;
    Foundation::Collections::IVector<BluetoothLEManufacturerData> ManufacturerData() const;
    Foundation::Collections::IVector<BluetoothLEAdvertisementDataSection> DataSections() const;
};

struct BluetoothLEAdvertisementReceivedEventArgs : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEAdvertisementReceivedEventArgs)
    std::uint64_t BluetoothAddress() const;
    std::int16_t RawSignalStrengthInDBm() const;
    BluetoothLEAdvertisementType AdvertisementType() const;
    BluetoothLEAdvertisement Advertisement() const;
    // Members of the second interface (19041). Called on arguments that lack
    // it they crash the process, as on Windows: ask with
    // try_as<IBluetoothLEAdvertisementReceivedEventArgs2>() first.
    Bluetooth::BluetoothAddressType BluetoothAddressType() const;
    bool IsConnectable() const;
    bool IsScanResponse() const;
};

struct IBluetoothLEAdvertisementReceivedEventArgs2 : Foundation::IInspectable {
    WINRT_SIM_HANDLE(IBluetoothLEAdvertisementReceivedEventArgs2)
    Bluetooth::BluetoothAddressType BluetoothAddressType() const;
    bool IsConnectable() const;
    bool IsScanResponse() const;
};

struct BluetoothLEAdvertisementWatcherStoppedEventArgs : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEAdvertisementWatcherStoppedEventArgs)
    Bluetooth::BluetoothError Error() const;
};

struct BluetoothLEAdvertisementWatcher : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEAdvertisementWatcher)
    BluetoothLEAdvertisementWatcher();

    BluetoothLEScanningMode ScanningMode() const;
    void ScanningMode(BluetoothLEScanningMode value) const;
    // Members of the second interface (19041). Called on a system that lacks
    // it they crash the process, as on Windows: ask with
    // try_as<IBluetoothLEAdvertisementWatcher2>() first.
    bool AllowExtendedAdvertisements() const;
    void AllowExtendedAdvertisements(bool value) const;

    BluetoothLEAdvertisementWatcherStatus Status() const;
    void Start() const;
    void Stop() const;

    event_token Received(Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher,
                                                       BluetoothLEAdvertisementReceivedEventArgs> const& handler) const;
    void Received(event_token const& token) const noexcept;
    event_token Stopped(Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher,
                                                      BluetoothLEAdvertisementWatcherStoppedEventArgs> const& handler) const;
    void Stopped(event_token const& token) const noexcept;
};

struct IBluetoothLEAdvertisementWatcher2 : Foundation::IInspectable {
    WINRT_SIM_HANDLE(IBluetoothLEAdvertisementWatcher2)
    bool AllowExtendedAdvertisements() const;
    void AllowExtendedAdvertisements(bool value) const;
};

} // namespace winrt::Windows::Devices::Bluetooth::Advertisement
