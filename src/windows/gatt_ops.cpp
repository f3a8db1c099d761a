// Characteristic read, write and subscribe. Every accepted operation ends in
// exactly one op_completed: refused at once, answered by its own result
// through finish_op, or failed with "disconnected" by drop_device, whichever
// comes first; the others then find the id no longer pending.
#include "core/texts.h"
#include "windows/core.h"

namespace vora::detail {

namespace {

using Property = gatt::GattCharacteristicProperties;

// The write and descriptor-write outcome as one text, empty on success.
std::string write_error(const std::optional<gatt::GattWriteResult>& result, const std::string& failure) {
    try {
        return outcome_text(result, failure);
    } catch (...) {
        return current_failure_text();
    }
}

} // namespace

std::optional<AcceptedOp> Core::accept_op(const std::string& id, const std::string& uuid, std::int32_t op_id,
                                          gatt::GattCharacteristicProperties needed) {
    return admit_op<OpCharacteristic>(
        registry(), id, uuid, op_id,
        [needed](Device& record, const std::string& wanted, std::optional<OpCharacteristic>& found) -> std::string {
            try {
                // A UUID present in several services names the first one's.
                for (const auto& entry : record.characteristics) {
                    if (uuid_text(entry.first.Uuid()) != wanted) continue;
                    const auto properties = entry.first.CharacteristicProperties();
                    if ((properties & needed) == Property::None) return "not supported";
                    found = OpCharacteristic{entry.first, properties};
                    return "";
                }
                return "not found";
            } catch (...) {
                return current_failure_text();
            }
        });
}

void Core::cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, Property::Read);
    if (!op) return;
    try {
        // Reported in the characteristic's own form, not the script's
        // spelling, so a four-digit UUID comes back in full.
        const std::string char_uuid = uuid_text(op->characteristic.object.Uuid());
        // Uncached: the default would answer from the system's copy.
        then(op->characteristic.object.ReadValueAsync(bt::BluetoothCacheMode::Uncached),
             [this, id = op->id, generation = op->generation, op_id, char_uuid](
                 std::optional<gatt::GattReadResult> result, const std::string& failure) {
                 on_read_result(id, generation, op_id, char_uuid, std::move(result), failure);
             });
    } catch (...) {
        finish_op(devices, *events, op->id, op->generation, op_id, current_failure_text());
    }
}

void Core::on_read_result(const std::string& id, std::uint64_t generation, std::int32_t op_id,
                          const std::string& uuid, std::optional<gatt::GattReadResult> result,
                          const std::string& failure) {
    if (!op_pending(devices, id, generation, op_id)) return;
    std::string error;
    std::vector<std::uint8_t> bytes;
    try {
        error = outcome_text(result, failure);
        if (error.empty()) bytes = bytes_from_buffer(result->Value());
    } catch (...) {
        error = current_failure_text();
    }
    if (error.empty()) events->value_received(id, uuid, bytes);
    finish_op(devices, *events, id, generation, op_id, error);
}

void Core::cmd_write(const std::string& id, const std::string& uuid, const std::vector<std::uint8_t>& bytes,
                     bool with_response, std::int32_t op_id) {
    // No fallback between the two kinds: the script asked for one.
    const auto op = accept_op(id, uuid, op_id, with_response ? Property::Write : Property::WriteWithoutResponse);
    if (!op) return;
    try {
        const auto option = with_response ? gatt::GattWriteOption::WriteWithResponse
                                          : gatt::GattWriteOption::WriteWithoutResponse;
        then(op->characteristic.object.WriteValueWithResultAsync(buffer_from_bytes(bytes), option),
             [this, id = op->id, generation = op->generation, op_id](std::optional<gatt::GattWriteResult> result,
                                                                     const std::string& failure) {
                 on_write_result(id, generation, op_id, std::move(result), failure);
             });
    } catch (...) {
        finish_op(devices, *events, op->id, op->generation, op_id, current_failure_text());
    }
}

void Core::on_write_result(const std::string& id, std::uint64_t generation, std::int32_t op_id,
                           std::optional<gatt::GattWriteResult> result, const std::string& failure) {
    finish_op(devices, *events, id, generation, op_id, write_error(result, failure));
}

void Core::cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id) {
    // Unsubscribing from a characteristic that cannot notify is refused too.
    const auto op = accept_op(id, uuid, op_id, Property::Notify | Property::Indicate);
    if (!op) return;
    Device* record = find_record(devices, op->id);
    std::string char_uuid;
    try {
        char_uuid = uuid_text(op->characteristic.object.Uuid());
        auto value = gatt::GattClientCharacteristicConfigurationDescriptorValue::None;
        if (enable) {
            value = (op->characteristic.properties & Property::Notify) != Property::None
                ? gatt::GattClientCharacteristicConfigurationDescriptorValue::Notify
                : gatt::GattClientCharacteristicConfigurationDescriptorValue::Indicate;
            // One handler per characteristic however often it is enabled.
            auto subscription = record->subscriptions.find(char_uuid);
            if (subscription == record->subscriptions.end()) {
                Subscription fresh{value_registration(op->id, op->generation, op->characteristic.object, char_uuid), {}, false};
                subscription = record->subscriptions.emplace(char_uuid, std::move(fresh)).first;
            }
            subscription->second.unanswered.insert(op_id);
        } else {
            // Removed before the descriptor write, so values the device
            // still sends meanwhile are not delivered.
            record->subscriptions.erase(char_uuid);
        }
        then(op->characteristic.object.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(value),
             [this, id = op->id, generation = op->generation, op_id, char_uuid, enable](
                 std::optional<gatt::GattWriteResult> result, const std::string& failure) {
                 on_descriptor_result(id, generation, op_id, char_uuid, enable, std::move(result), failure);
             });
    } catch (...) {
        // A failed enable leaves no handler of its own behind.
        finish_subscribe(devices, *events, op->id, op->generation, op_id, char_uuid, enable, current_failure_text());
    }
}

Registration Core::value_registration(const std::string& id, std::uint64_t generation,
                                      const gatt::GattCharacteristic& characteristic, const std::string& char_uuid) {
    auto on_value = event_handler<gatt::GattCharacteristic, gatt::GattValueChangedEventArgs>(
        [](const gatt::GattCharacteristic&, const gatt::GattValueChangedEventArgs& args) {
            return bytes_from_buffer(args.CharacteristicValue());
        },
        [this, id, generation, char_uuid](const std::vector<std::uint8_t>& bytes) {
            on_value_changed(id, generation, char_uuid, bytes);
        });
    return Registration(characteristic, characteristic.ValueChanged(on_value),
                        [](const gatt::GattCharacteristic& source, winrt::event_token token) {
                            source.ValueChanged(token);
                        });
}

// A new discovery hands out new characteristic objects and the old ones go
// with their closed services, so a subscription's handler moves to the new
// object of its characteristic (the first of its UUID, as the operations
// choose); left on the old one it would never deliver again. A
// characteristic the device no longer offers takes its subscription along,
// and the script hears of it: it gets no values from there any more.
void Core::carry_subscriptions(const std::string& id, Device& record,
                               const std::vector<std::pair<gatt::GattCharacteristic, std::size_t>>& characteristics,
                               const std::vector<std::string>& uuids) {
    std::map<std::string, Subscription> carried;
    for (auto& entry : record.subscriptions) {
        const auto at = std::find(uuids.begin(), uuids.end(), entry.first);
        if (at == uuids.end()) {
            events->diagnostic(subscription_ended_text(id, entry.first));
            continue;
        }
        const auto& characteristic = characteristics[static_cast<std::size_t>(at - uuids.begin())].first;
        try {
            Subscription moved{value_registration(id, record.generation, characteristic, entry.first),
                               std::move(entry.second.unanswered), entry.second.confirmed};
            carried.emplace(entry.first, std::move(moved));
        } catch (const winrt::hresult_error& error) {
            events->diagnostic(subscription_lost_text(id, entry.first, platform_error_text(error)));
        }
    }
    // Revokes the old handlers while their objects are still held.
    record.subscriptions = std::move(carried);
}

void Core::on_descriptor_result(const std::string& id, std::uint64_t generation, std::int32_t op_id,
                                const std::string& uuid, bool enable, std::optional<gatt::GattWriteResult> result,
                                const std::string& failure) {
    finish_subscribe(devices, *events, id, generation, op_id, uuid, enable, write_error(result, failure));
}

void Core::on_value_changed(const std::string& id, std::uint64_t generation, const std::string& uuid,
                            const std::vector<std::uint8_t>& bytes) {
    // Values already on their way when the script unsubscribed, or from an
    // earlier connection, find no subscription and are dropped.
    Device* record = current_record(devices, id, generation);
    if (!record || record->stage != connected || record->subscriptions.count(uuid) == 0) return;
    events->value_received(id, uuid, bytes);
}

} // namespace vora::detail
