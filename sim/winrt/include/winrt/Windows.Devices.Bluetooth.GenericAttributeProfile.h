// Stand-in for the projection of Windows.Devices.Bluetooth.GenericAttributeProfile:
// the GATT session, services, characteristics and the results of their
// operations.
#pragma once

#include <cstdint>

#include <winrt/base.h>
#include <winrt/impl/Windows.Foundation.2.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/impl/Windows.Foundation.Collections.2.h>

namespace winrt::Windows::Storage::Streams {
struct IBuffer;
}

namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile {

enum class GattCommunicationStatus : std::int32_t { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };
enum class GattSessionStatus : std::int32_t { Closed = 0, Active = 1 };
enum class GattWriteOption : std::int32_t { WriteWithResponse = 0, WriteWithoutResponse = 1 };
enum class GattClientCharacteristicConfigurationDescriptorValue : std::int32_t { None = 0, Notify = 1, Indicate = 2 };

// Flags: the characteristic property bits of the Bluetooth Core Specification.
enum class GattCharacteristicProperties : std::uint32_t {
    None = 0,
    Broadcast = 0x1,
    Read = 0x2,
    WriteWithoutResponse = 0x4,
    Write = 0x8,
    Notify = 0x10,
    Indicate = 0x20,
    AuthenticatedSignedWrites = 0x40,
    ExtendedProperties = 0x80,
    ReliableWrites = 0x100,
    WritableAuxiliaries = 0x200,
};
constexpr GattCharacteristicProperties operator|(GattCharacteristicProperties a, GattCharacteristicProperties b) noexcept {
    return static_cast<GattCharacteristicProperties>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr GattCharacteristicProperties operator&(GattCharacteristicProperties a, GattCharacteristicProperties b) noexcept {
    return static_cast<GattCharacteristicProperties>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr GattCharacteristicProperties operator^(GattCharacteristicProperties a, GattCharacteristicProperties b) noexcept {
    return static_cast<GattCharacteristicProperties>(static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b));
}
constexpr GattCharacteristicProperties operator~(GattCharacteristicProperties a) noexcept {
    return static_cast<GattCharacteristicProperties>(~static_cast<std::uint32_t>(a));
}
constexpr GattCharacteristicProperties& operator|=(GattCharacteristicProperties& a, GattCharacteristicProperties b) noexcept {
    return a = a | b;
}
constexpr GattCharacteristicProperties& operator&=(GattCharacteristicProperties& a, GattCharacteristicProperties b) noexcept {
    return a = a & b;
}

struct GattSessionStatusChangedEventArgs : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattSessionStatusChangedEventArgs)
    GattSessionStatus Status() const;
    Bluetooth::BluetoothError Error() const;
};

struct GattSession : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattSession)
    // Completes with null when the system cannot open a session for the device.
    static Foundation::IAsyncOperation<GattSession> FromDeviceIdAsync(Bluetooth::BluetoothDeviceId const& deviceId);

    // Default false. While true the system keeps the link up and reconnects
    // whenever the device is in reach.
    bool MaintainConnection() const;
    void MaintainConnection(bool value) const;
    GattSessionStatus SessionStatus() const;
    event_token SessionStatusChanged(
        Foundation::TypedEventHandler<GattSession, GattSessionStatusChangedEventArgs> const& handler) const;
    void SessionStatusChanged(event_token const& token) const noexcept;
    // After Close every member but Close throws RO_E_CLOSED (0x80000013).
    void Close() const;
};

struct GattReadResult : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattReadResult)
    GattCommunicationStatus Status() const;
    // Null unless Status is Success.
    Storage::Streams::IBuffer Value() const;
    // The ATT error code; null unless Status is ProtocolError.
    Foundation::IReference<std::uint8_t> ProtocolError() const;
};

struct GattWriteResult : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattWriteResult)
    GattCommunicationStatus Status() const;
    Foundation::IReference<std::uint8_t> ProtocolError() const;
};

struct GattValueChangedEventArgs : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattValueChangedEventArgs)
    Storage::Streams::IBuffer CharacteristicValue() const;
};

struct GattCharacteristic : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattCharacteristic)
    guid Uuid() const;
    GattCharacteristicProperties CharacteristicProperties() const;
    // Without a cache mode it reads the system's cache.
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync() const;
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync(Bluetooth::BluetoothCacheMode cacheMode) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteValueWithResultAsync(Storage::Streams::IBuffer const& value) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteValueWithResultAsync(Storage::Streams::IBuffer const& value,
                                                                         GattWriteOption writeOption) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
        GattClientCharacteristicConfigurationDescriptorValue clientCharacteristicConfigurationDescriptorValue) const;
    event_token ValueChanged(Foundation::TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs> const& handler) const;
    void ValueChanged(event_token const& token) const noexcept;
};

struct GattCharacteristicsResult : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattCharacteristicsResult)
    GattCommunicationStatus Status() const;
    Foundation::IReference<std::uint8_t> ProtocolError() const;
    // Empty unless Status is Success.
    Foundation::Collections::IVectorView<GattCharacteristic> Characteristics() const;
};

struct GattDeviceService : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattDeviceService)
    guid Uuid() const;
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync() const;
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync(
        Bluetooth::BluetoothCacheMode cacheMode) const;
    // After Close every member but Close throws RO_E_CLOSED (0x80000013),
    // and so do the operations of its characteristics.
    void Close() const;
};

// The interface that carries GetCharacteristicsAsync (15063).
struct IGattDeviceService3 : Foundation::IInspectable {
    WINRT_SIM_HANDLE(IGattDeviceService3)
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync() const;
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync(
        Bluetooth::BluetoothCacheMode cacheMode) const;
};

struct GattDeviceServicesResult : Foundation::IInspectable {
    WINRT_SIM_HANDLE(GattDeviceServicesResult)
    GattCommunicationStatus Status() const;
    Foundation::IReference<std::uint8_t> ProtocolError() const;
    // Empty unless Status is Success.
    Foundation::Collections::IVectorView<GattDeviceService> Services() const;
};

} // namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile
