// Characteristic read, write and subscribe. Every accepted operation ends in
// exactly one op_completed: refused at once, answered by its own reply
// through finish_op, or failed with "disconnected" by drop_device, whichever
// comes first; the others then find the id no longer pending.
#include <algorithm>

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
        [needed](Device& record, const std::string& wanted, std::optional<CharacteristicRef>& found) -> std::string {
            // A UUID present in several services names the first one's.
            for (const auto& ref : record.characteristics) {
                if (ref.uuid != wanted) continue;
                if ((ref.bits & needed) == 0) return "not supported";
                found = ref;
                return "";
            }
            return "not found";
        });
}

void Core::cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id) {
    const auto op = accept_op(id, uuid, op_id, read_bit);
    if (!op) return;
    call(op->characteristic.path, characteristic_interface, "ReadValue", append_no_options,
         [this, op = *op, op_id](sd_bus_message* reply, const BusError& error) {
             on_read_reply(op, op_id, reply, error);
         });
}

void Core::on_read_reply(const AcceptedOp& op, std::int32_t op_id, sd_bus_message* reply, const BusError& error) {
    if (!op_pending(devices, op.id, op.generation, op_id)) return;
    std::string text = error ? error_text(error) : std::string();
    std::vector<std::uint8_t> bytes;
    if (text.empty() && read_bytes(reply, bytes) < 0) text = "failed";
    if (text.empty()) {
        find_record(devices, op.id)->read_echoes[op.characteristic.path].push_back(bytes);
        events->value_received(op.id, op.characteristic.uuid, bytes);
    }
    finish_op(devices, *events, op.id, op.generation, op_id, text);
}

void Core::cmd_write(const std::string& id, const std::string& uuid, const std::vector<std::uint8_t>& bytes,
                     bool with_response, std::int32_t op_id) {
    // No fallback between the two kinds: the script asked for one.
    const auto op = accept_op(id, uuid, op_id, with_response ? write_bit : write_no_response_bit);
    if (!op) return;
    const char* type = with_response ? "request" : "command";
    call(op->characteristic.path, characteristic_interface, "WriteValue",
         [&bytes, type](sd_bus_message* m) {
             int r = sd_bus_message_append_array(m, SD_BUS_TYPE_BYTE, bytes.data(), bytes.size());
             if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", type);
             return r;
         },
         [this, id = op->id, generation = op->generation, op_id](sd_bus_message*, const BusError& error) {
             finish_op(devices, *events, id, generation, op_id, error ? error_text(error) : std::string());
         });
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
    call(op->characteristic.path, characteristic_interface, enable ? "StartNotify" : "StopNotify", nullptr,
         [this, id = op->id, generation = op->generation, op_id, char_uuid, enable](sd_bus_message*,
                                                                                   const BusError& error) {
             // Stopping what was not running leaves the characteristic as asked.
             const std::string text = !error || (!enable && no_notify_session(error)) ? std::string() : error_text(error);
             finish_subscribe(devices, *events, id, generation, op_id, char_uuid, enable, text);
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
    const auto echoes = record->read_echoes.find(path);
    if (echoes != record->read_echoes.end()) {
        const bool echo = echoes->second.front() == bytes;
        echoes->second.pop_front();
        if (echoes->second.empty()) record->read_echoes.erase(echoes);
        if (echo) return;
    }
    deliver_value(id, *record, path, bytes);
}

void Core::deliver_value(const std::string& id, Device& record, const std::string& path,
                         const std::vector<std::uint8_t>& bytes) {
    for (const auto& entry : record.subscriptions) {
        if (entry.second.path == path) {
            events->value_received(id, entry.first, bytes);
            return;
        }
    }
}

} // namespace vora::detail
