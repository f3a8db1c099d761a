// Characteristic read, write and subscribe on the virtual radio. Every
// accepted operation ends in exactly one op_completed: refused at once,
// answered through the world, or failed with "disconnected" when its record
// goes, whichever comes first; the others find it no longer pending.
#include "virtual/core.h"

namespace vora::virtual_radio::detail {

std::optional<Accepted<CharacteristicRef>> Core::accept_op(const std::string& id, const std::string& uuid,
                                                           std::int32_t op_id, std::uint32_t needed) {
    return admit_op<CharacteristicRef>(
        registry(), id, uuid, op_id,
        [needed](Device& record, const std::string& wanted, std::optional<CharacteristicRef>& found) {
            return first_characteristic(record.characteristics, wanted, needed, found);
        });
}

void Core::cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, read_bit);
    if (!op) return;
    Bytes value;
    const std::string error = world->read(find_record(devices, op->id)->address, op->characteristic.uuid, value);
    answer_later("read", [this, op = *op, op_id, error, value] {
        if (!op_pending(devices, op.id, op.generation, op_id)) return;
        if (error.empty()) events->value_received(op.id, op.characteristic.uuid, value);
        finish_op(devices, *events, op.id, op.generation, op_id, error);
    });
}

void Core::cmd_write(const std::string& id, const std::string& uuid, const Bytes& bytes, bool with_response,
                     std::int32_t op_id) {
    // No fallback between the two kinds: the script asked for one.
    const auto op = accept_op(id, uuid, op_id, with_response ? write_bit : write_no_response_bit);
    if (!op) return;
    const std::string error = world->write(find_record(devices, op->id)->address, op->characteristic.uuid, bytes);
    answer_later("write", [this, id = op->id, generation = op->generation, op_id, error] {
        finish_op(devices, *events, id, generation, op_id, error);
    });
}

void Core::cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, notify_bit | indicate_bit);
    if (!op) return;
    Device* record = find_record(devices, op->id);
    const std::string char_uuid = op->characteristic.uuid;
    if (enable) {
        record->subscriptions[char_uuid].unanswered.insert(op_id);
    } else {
        // Removed before the answer, so values still on their way are not delivered.
        record->subscriptions.erase(char_uuid);
    }
    const std::string error = world->subscribe(record->address, char_uuid, enable);
    answer_later("subscribe", [this, id = op->id, generation = op->generation, op_id, char_uuid, enable, error] {
        finish_subscribe(devices, *events, id, generation, op_id, char_uuid, enable, error);
    });
}

void Core::notified(std::uint64_t address, const std::string& uuid, const Bytes& value) {
    post([this, address, uuid, value] { on_notified(address, uuid, value); });
}

void Core::on_notified(std::uint64_t address, const std::string& uuid, const Bytes& value) {
    const std::string id = format_device_id(address);
    Device* record = find_record(devices, id);
    if (!record || record->stage != connected || record->subscriptions.count(uuid) == 0) return;
    events->value_received(id, uuid, value);
}

} // namespace vora::virtual_radio::detail
