#include "notify_common.h"

#include <future>
#include <optional>

#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Storage.Streams.h>


namespace vora_bench {

namespace {

namespace wf = winrt::Windows::Foundation;
namespace bt = winrt::Windows::Devices::Bluetooth;
namespace gatt = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace streams = winrt::Windows::Storage::Streams;

// The result of an operation, or nothing when it failed or took longer than
// only a hang would.
template <class T>
std::optional<T> await_result(const wf::IAsyncOperation<T>& operation) {
    auto outcome = std::make_shared<std::promise<std::optional<T>>>();
    auto result = outcome->get_future();
    operation.Completed([outcome](const wf::IAsyncOperation<T>& done, wf::AsyncStatus status) {
        std::optional<T> value;
        try {
            if (status == wf::AsyncStatus::Completed) value = done.GetResults();
        } catch (...) {
            // Counts as no result.
        }
        outcome->set_value(std::move(value));
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

} // namespace

bool send_batch(const winrt_sim::Characteristic& characteristic, Arrivals& arrivals) {
    const auto target = arrivals.count() + notification_batch;
    for (std::size_t i = 0; i < notification_batch; ++i) characteristic.notify(stamped_value(now_ns()));
    return arrivals.wait_for(target);
}

bool send_one_by_one(const winrt_sim::Characteristic& characteristic, Arrivals& arrivals) {
    for (std::size_t i = 0; i < latency_samples; ++i) {
        const auto target = arrivals.count() + 1;
        characteristic.notify(stamped_value(now_ns()));
        if (!arrivals.wait_for(target)) return false;
    }
    return true;
}

BareSubscriber::BareSubscriber(const winrt_sim::Peripheral& sensor, LatencyLog* log) {
    const auto device = await_result(bt::BluetoothLEDevice::FromBluetoothAddressAsync(sensor.address()));
    if (!device || !*device) {
        error_ = "no device object";
        return;
    }
    device_ = *device;
    const auto services = await_result(device_.GetGattServicesAsync(bt::BluetoothCacheMode::Uncached));
    if (!services) {
        error_ = "no services";
        return;
    }
    for (const auto& service : services->Services()) {
        if (service.Uuid() != winrt_sim::uuid16(0x180D)) continue;
        const auto found = await_result(service.GetCharacteristicsAsync(bt::BluetoothCacheMode::Uncached));
        if (!found) break;
        for (const auto& characteristic : found->Characteristics())
            if (characteristic.Uuid() == winrt_sim::uuid16(0x2A37)) characteristic_ = characteristic;
    }
    if (!characteristic_) {
        error_ = "no measurement characteristic";
        return;
    }
    token_ = characteristic_.ValueChanged(
        [this, log](const gatt::GattCharacteristic&, const gatt::GattValueChangedEventArgs& args) {
            const auto reader = streams::DataReader::FromBuffer(args.CharacteristicValue());
            Bytes bytes(reader.UnconsumedBufferLength());
            reader.ReadBytes(bytes);
            if (log) log->record(now_ns() - stamp_of(bytes));
            arrivals_.bump();
        });
}

BareSubscriber::~BareSubscriber() {
    if (characteristic_) characteristic_.ValueChanged(token_);
    winrt_sim::world().drain();
    if (device_) device_.Close();
}

} // namespace vora_bench
