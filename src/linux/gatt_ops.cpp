// Characteristic read, write and subscribe. Every accepted operation ends in
// exactly one op_completed: refused at once, answered by its own reply
// through finish_op, or failed with "disconnected" by drop_device, whichever
// comes first; the others then find the id no longer pending. Those on one
// characteristic object go to bluetoothd one at a time (OpQueue), so none is
// refused for another of ours and their answers keep the script's order.
#include <algorithm>

#include "core/texts.h"
#include "linux/core.h"
#include "linux/errors.h"

namespace vora::detail {

namespace {

constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";
constexpr std::uint32_t read_bit = 0x02;
constexpr std::uint32_t write_no_response_bit = 0x04;
constexpr std::uint32_t write_bit = 0x08;
constexpr std::uint32_t notify_bits = 0x10 | 0x20;

int append_no_options(sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }

} // namespace

std::optional<AcceptedOp> Core::accept_op(const std::string& id, const std::string& uuid, std::int32_t op_id,
                                          std::uint32_t needed) {
    return admit_op<CharacteristicRef>(
        registry(), id, uuid, op_id,
        [needed](Device& record, const std::string& wanted, std::optional<CharacteristicRef>& found) {
            return first_characteristic(record.characteristics, wanted, needed, found);
        });
}

// Starts `start` once every operation asked before it on the same
// characteristic object has been answered.
void Core::queue_op(const AcceptedOp& op, Task start) {
    Device* record = current_record(devices, op.id, op.generation);
    if (!record) return;
    OpQueue& queue = record->op_queues[op.characteristic.path];
    queue.waiting.push_back(std::move(start));
    if (!queue.busy) start_next_op(op.id, op.generation, op.characteristic.path);
}

void Core::start_next_op(const std::string& id, std::uint64_t generation, const std::string& path) {
    Device* record = current_record(devices, id, generation);
    if (!record) return;
    const auto found = record->op_queues.find(path);
    if (found == record->op_queues.end()) return;
    if (found->second.waiting.empty()) {
        record->op_queues.erase(found);
        return;
    }
    Task start = std::move(found->second.waiting.front());
    found->second.waiting.pop_front();
    found->second.busy = true;
    start();  // may answer at once, and start the next one in turn
}

void Core::op_answered(const std::string& id, std::uint64_t generation, const std::string& path) {
    Device* record = current_record(devices, id, generation);
    if (!record) return;
    const auto found = record->op_queues.find(path);
    if (found == record->op_queues.end()) return;
    found->second.busy = false;
    found->second.reading = false;
    start_next_op(id, generation, path);
}

void Core::cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, read_bit);
    if (!op) return;
    queue_op(*op, [this, op = *op, op_id] {
        current_record(devices, op.id, op.generation)->op_queues[op.characteristic.path].reading = true;
        call(op.characteristic.path, characteristic_interface, "ReadValue", append_no_options,
             [this, op, op_id](sd_bus_message* reply, const BusError& error) { on_read_reply(op, op_id, reply, error); });
    });
}

void Core::on_read_reply(const AcceptedOp& op, std::int32_t op_id, sd_bus_message* reply, const BusError& error) {
    Device* record = current_record(devices, op.id, op.generation);
    if (!record || !record->pending_ops.pending(op_id)) return;
    const std::string& path = op.characteristic.path;
    std::vector<std::vector<std::uint8_t>> held;
    held.swap(record->op_queues[path].held);
    std::string text = error ? error_text(error) : std::string();
    std::vector<std::uint8_t> bytes;
    if (text.empty() && read_bytes(reply, bytes) < 0) text = "failed";
    // bluetoothd stored what it read and announced it, flushed, before it
    // answered: the last value held is the read's own.
    if (text.empty() && !held.empty() && held.back() == bytes) held.pop_back();
    for (const auto& value : held) deliver_value(op.id, *record, path, value);
    if (text.empty()) events->value_received(op.id, op.characteristic.uuid, bytes);
    finish_op(devices, *events, op.id, op.generation, op_id, text);
    op_answered(op.id, op.generation, path);
}

void Core::cmd_write(const std::string& id, const std::string& uuid, const std::vector<std::uint8_t>& bytes,
                     bool with_response, std::int32_t op_id) {
    // No fallback between the two kinds: the script asked for one.
    const auto op = accept_op(id, uuid, op_id, with_response ? write_bit : write_no_response_bit);
    if (!op) return;
    queue_op(*op, [this, op = *op, bytes, with_response, op_id] {
        const char* type = with_response ? "request" : "command";
        call(op.characteristic.path, characteristic_interface, "WriteValue",
             [&bytes, type](sd_bus_message* m) {
                 int r = sd_bus_message_append_array(m, SD_BUS_TYPE_BYTE, bytes.data(), bytes.size());
                 if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", type);
                 return r;
             },
             [this, op, op_id](sd_bus_message*, const BusError& error) {
                 finish_op(devices, *events, op.id, op.generation, op_id, write_error_text(op, error));
                 op_answered(op.id, op.generation, op.characteristic.path);
             });
    });
}

// From 5.80 bluetoothd exports the services its own profiles claim, and
// refuses writes to them with the NotAuthorized the peer's 0x08 comes as.
std::string Core::write_error_text(const AcceptedOp& op, const BusError& error) const {
    if (!error) return {};
    if (error.name == "org.bluez.Error.NotAuthorized") {
        const auto characteristic = characteristics.find(op.characteristic.path);
        const auto service =
            characteristic == characteristics.end() ? services.end() : services.find(characteristic->second.service);
        if (service != services.end() && claimed_by_bluetoothd(service->second.uuid))
            return "access denied (bluetoothd keeps this service read-only)";
    }
    return error_text(error);
}

void Core::cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, notify_bits);
    if (!op) return;
    Device* record = find_record(devices, op->id);
    const std::string char_uuid = op->characteristic.uuid;
    if (enable) {
        Subscription& subscription = record->subscriptions[char_uuid];
        subscription.path = op->characteristic.path;
        subscription.unanswered.insert(op_id);
    } else {
        // Removed before the call, so values still on their way are not delivered.
        record->subscriptions.erase(char_uuid);
    }
    queue_op(*op, [this, op = *op, op_id, enable] {
        call(op.characteristic.path, characteristic_interface, enable ? "StartNotify" : "StopNotify", nullptr,
             [this, op, op_id, enable](sd_bus_message*, const BusError& error) {
                 // Stopping what was not running leaves the characteristic as asked.
                 const std::string text =
                     !error || (!enable && no_notify_session(error)) ? std::string() : error_text(error);
                 finish_subscribe(devices, *events, op.id, op.generation, op_id, op.characteristic.uuid, enable, text);
                 op_answered(op.id, op.generation, op.characteristic.path);
             });
    });
}

void Core::enable_carried(const AcceptedOp& op) {
    queue_op(op, [this, op] {
        call(op.characteristic.path, characteristic_interface, "StartNotify", nullptr,
             [this, op](sd_bus_message*, const BusError& error) {
                 Device* record = current_record(devices, op.id, op.generation);
                 if (!record) return;
                 const auto subscription = record->subscriptions.find(op.characteristic.uuid);
                 if (subscription != record->subscriptions.end() &&
                     subscription->second.path == op.characteristic.path) {
                     if (!error) {
                         subscription->second.confirmed = true;
                     } else {
                         events->diagnostic(subscription_lost_text(op.id, op.characteristic.uuid, error_text(error)));
                         record->subscriptions.erase(subscription);
                     }
                 }
                 op_answered(op.id, op.generation, op.characteristic.path);
             });
    });
}

void Core::value_changed(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const auto characteristic = characteristics.find(path);
    if (characteristic == characteristics.end()) return;
    const auto service = services.find(characteristic->second.service);
    if (service == services.end()) return;
    std::string id;
    Device* record = device_at(service->second.device, id);
    if (!record || record->stage != connected) return;
    const auto queue = record->op_queues.find(path);
    if (queue != record->op_queues.end() && queue->second.reading) {
        queue->second.held.push_back(bytes);
        return;
    }
    deliver_value(id, *record, path, bytes);
}

void Core::deliver_value(const std::string& id, Device& record, const std::string& path,
                         const std::vector<std::uint8_t>& bytes) {
    // Only a subscription bluetoothd confirmed on this object delivers: the
    // values of another client's session, or of one of ours not answered
    // yet or failed, are not the script's.
    for (const auto& entry : record.subscriptions) {
        if (entry.second.path == path && entry.second.confirmed) {
            events->value_received(id, entry.first, bytes);
            return;
        }
    }
}

} // namespace vora::detail
