// Stand-in for the projection of Windows.Devices.Bluetooth: the default
// adapter, the Low Energy device and the enumerations shared by the
// Bluetooth namespaces.
#pragma once

#include <cstdint>

#include <winrt/base.h>
#include <winrt/impl/Windows.Foundation.2.h>

namespace winrt::Windows::Devices::Radios {
struct Radio;
}
namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile {
struct GattDeviceServicesResult;
}

namespace winrt::Windows::Devices::Bluetooth {

enum class BluetoothConnectionStatus : std::int32_t { Disconnected = 0, Connected = 1 };
enum class BluetoothCacheMode : std::int32_t { Cached = 0, Uncached = 1 };
enum class BluetoothAddressType : std::int32_t { Public = 0, Random = 1, Unspecified = 2 };
enum class BluetoothError : std::int32_t {
    Success = 0,
    RadioNotAvailable = 1,
    ResourceInUse = 2,
    DeviceNotConnected = 3,
    OtherError = 4,
    DisabledByPolicy = 5,
    NotSupported = 6,
    DisabledByUser = 7,
    ConsentRequired = 8,
    TransportNotSupported = 9,
};

struct BluetoothAdapter : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothAdapter)
    // Completes with null when the system has no Bluetooth adapter.
    static Foundation::IAsyncOperation<BluetoothAdapter> GetDefaultAsync();
    bool IsLowEnergySupported() const;
    // Completes with null when the adapter has no radio the process can see.
    Foundation::IAsyncOperation<Radios::Radio> GetRadioAsync() const;
};

struct BluetoothDeviceId : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothDeviceId)
    hstring Id() const;
};

struct BluetoothLEDevice : Foundation::IInspectable {
    WINRT_SIM_HANDLE(BluetoothLEDevice)
    // Both complete with null, not an error, when the system neither has the
    // device paired nor has seen it advertise. Creating it does not connect.
    static Foundation::IAsyncOperation<BluetoothLEDevice> FromBluetoothAddressAsync(std::uint64_t bluetoothAddress);
    static Foundation::IAsyncOperation<BluetoothLEDevice> FromBluetoothAddressAsync(
        std::uint64_t bluetoothAddress, BluetoothAddressType bluetoothAddressType);

    BluetoothConnectionStatus ConnectionStatus() const;
    // The arguments are always null: read ConnectionStatus() again.
    event_token ConnectionStatusChanged(
        Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable> const& handler) const;
    void ConnectionStatusChanged(event_token const& token) const noexcept;
    // The arguments are always null.
    event_token GattServicesChanged(
        Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable> const& handler) const;
    void GattServicesChanged(event_token const& token) const noexcept;

    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync() const;
    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync(
        BluetoothCacheMode cacheMode) const;
    Bluetooth::BluetoothDeviceId BluetoothDeviceId() const;
    // After Close every member but Close throws RO_E_CLOSED (0x80000013).
    void Close() const;
};

// The interface that carries GetGattServicesAsync (15063).
struct IBluetoothLEDevice3 : Foundation::IInspectable {
    WINRT_SIM_HANDLE(IBluetoothLEDevice3)
    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync() const;
    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync(
        BluetoothCacheMode cacheMode) const;
};

} // namespace winrt::Windows::Devices::Bluetooth
