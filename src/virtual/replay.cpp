// A recording made into virtual peripherals: every device it saw, with
// what it advertised and the database it was discovered with; the values
// reads answered become the characteristics' values, and the advertisements
// and notifications play again at their recorded times.
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "core/ids.h"
#include "core/recording.h"
#include "virtual/world.h"

namespace vora::virtual_radio {

namespace {

using recording::Value;

std::vector<std::uint8_t> hex_field(const Value& line, const char* name) {
    std::vector<std::uint8_t> bytes;
    if (const Value* field = line.field(name)) recording::bytes_of_hex(field->text, bytes);
    return bytes;
}

Characteristic* find_characteristic(Peripheral& peripheral, const std::string& uuid) {
    for (auto& service : peripheral.services)
        for (auto& characteristic : service.characteristics)
            if (characteristic.uuid == uuid) return &characteristic;
    return nullptr;
}

// A line of the script's own requests rather than of what it received.
bool is_request(const recording::Entry& entry) {
    return entry.event == "scan_started" || entry.event == "scan_stopped" || entry.event == "op_requested";
}

// The operations the script asked for, by op id: what each was ("read",
// "subscribe", ...) and on which characteristic (normal form). Empty for a
// file of the first version, which did not keep them.
struct Requested {
    std::string op;
    std::string uuid;
};
using Requests = std::map<std::int64_t, Requested>;

Requests requests_of(const std::vector<recording::Entry>& entries) {
    Requests requests;
    for (const auto& entry : entries) {
        if (entry.event != "op_requested") continue;
        requests[static_cast<std::int64_t>(entry.line.field("op_id")->number)] =
            Requested{entry.line.field("op")->text, normalize_uuid(entry.line.field("char_uuid")->text)};
    }
    return requests;
}

// What an op_completed entry answered, if the file says.
const Requested* answered(const Requests& requests, const recording::Entry& entry) {
    const auto found = requests.find(static_cast<std::int64_t>(entry.line.field("op_id")->number));
    return found == requests.end() ? nullptr : &found->second;
}

// Whether the value of entries[i] answered a read: it comes right before
// its read's successful answer. A file that kept the requests says which
// answer is a read's. One that did not leaves a guess: a notification may
// come just before some other answer too (the last one before the
// unsubscribe's, often), so then a characteristic the discovery says cannot
// be read never answers one.
bool answers_read(const std::vector<recording::Entry>& entries, std::size_t i, const Characteristic* characteristic,
                  const Requests& requests) {
    // The script's requests come from its own thread and may stand between
    // a value and its answer.
    std::size_t next = i + 1;
    while (next < entries.size() && is_request(entries[next])) ++next;
    if (!(next < entries.size() && entries[next].event == "op_completed" && entries[next].id == entries[i].id &&
          entries[next].line.field("ok")->boolean))
        return false;
    if (!requests.empty()) {
        const Requested* op = answered(requests, entries[next]);
        return op && op->op == "read";
    }
    return !characteristic || (characteristic->bits & read_bit);
}

} // namespace

std::string load_recording(World& world, const std::string& path, double speed) {
    if (!(speed > 0)) return "the pace is a positive factor";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "can't open " + path;
    std::stringstream text;
    text << in.rdbuf();
    const recording::Parsed parsed = recording::parse(text.str());
    if (!parsed.error.empty()) return parsed.error;

    std::map<std::uint64_t, Peripheral> made;
    std::vector<World::Step> steps;
    // Notifications by characteristic, timed from the subscription's answer.
    std::map<std::pair<std::uint64_t, std::string>, std::vector<World::Step>> notified;
    std::map<std::pair<std::uint64_t, std::string>, double> stream_start;
    // By id: the time of the last answer that was not a read's, which a
    // stream starting next is timed from; where the file kept the requests,
    // the subscription's own answer, by characteristic.
    std::map<std::string, double> last_answer;
    std::map<std::pair<std::uint64_t, std::string>, double> subscribed_at;
    const Requests requests = requests_of(parsed.entries);
    bool read_answered = false;  // the value just before was a read's
    // The script's scans so far and when the latest began: a report is
    // timed from the start of the scan it was heard in.
    std::int64_t scans = -1;
    double scan_began = 0;
    const auto& entries = parsed.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const recording::Entry& entry = entries[i];
        if (entry.event == "scan_started") {
            ++scans;
            scan_began = entry.time;
        }
        if (is_request(entry)) continue;
        const bool after_read = std::exchange(read_answered, false);
        std::uint64_t address = 0;
        if (!parse_device_id(entry.id, address)) continue;
        Peripheral& peripheral = made[address];
        const Value& line = entry.line;
        if (entry.event == "device_found") {
            peripheral.name = line.field("name")->text;
            peripheral.rssi = static_cast<std::int32_t>(line.field("rssi")->number);
            peripheral.connectable = line.field("connectable")->boolean;
            peripheral.advertised.clear();
            for (const Value& uuid : line.field("service_uuids")->items) {
                const std::string normal = normalize_uuid(uuid.text);
                if (!normal.empty()) peripheral.advertised.push_back(normal);
            }
            const auto manufacturer = hex_field(line, "manufacturer_data");
            if (manufacturer.size() >= 2) {
                peripheral.company = static_cast<std::uint16_t>(manufacturer[0] | (manufacturer[1] << 8));
                peripheral.manufacturer.assign(manufacturer.begin() + 2, manufacturer.end());
            }
            peripheral.service_data.clear();
            for (const auto& [uuid, hex] : line.field("service_data")->fields) {
                std::vector<std::uint8_t> bytes;
                const std::string normal = normalize_uuid(uuid);
                if (!normal.empty() && recording::bytes_of_hex(hex.text, bytes)) peripheral.service_data[normal] = bytes;
            }
            steps.push_back({entry.time - (scans >= 0 ? scan_began : 0.0), address, {}, {}, scans,
                             std::make_shared<const Peripheral>(on_air(peripheral))});
        } else if (entry.event == "connection_changed" && line.field("connected")->boolean) {
            peripheral.known = true;  // connected in the recording: connectable without a sighting
        } else if (entry.event == "services_discovered" && peripheral.services.empty()) {
            for (const Value& service : line.field("services")->items) {
                const Value* uuid = service.field("uuid");
                const Value* characteristics = service.field("characteristics");
                if (!uuid || !characteristics) continue;
                Service made_service{normalize_uuid(uuid->text), {}};
                for (const Value& characteristic : characteristics->items) {
                    const Value* char_uuid = characteristic.field("uuid");
                    const Value* props = characteristic.field("props");
                    if (!char_uuid || !props) continue;
                    Characteristic c;
                    c.uuid = normalize_uuid(char_uuid->text);
                    for (const Value& prop : props->items) c.bits |= property_bit(prop.text);
                    made_service.characteristics.push_back(std::move(c));
                }
                peripheral.services.push_back(std::move(made_service));
            }
        } else if (entry.event == "op_completed") {
            if (!after_read) last_answer[entry.id] = entry.time;
            const Requested* op = answered(requests, entry);
            if (op && op->op == "subscribe" && line.field("ok")->boolean) subscribed_at[{address, op->uuid}] = entry.time;
        } else if (entry.event == "value_received") {
            const std::string uuid = normalize_uuid(line.field("char_uuid")->text);
            const auto bytes = hex_field(line, "bytes");
            Characteristic* characteristic = find_characteristic(peripheral, uuid);
            read_answered = answers_read(entries, i, characteristic, requests);
            if (read_answered) {
                if (characteristic) characteristic->value = bytes;
            } else {
                // Timed from the last answer before the stream's first
                // value that was not a read's: its subscription's.
                auto& stream = notified[{address, uuid}];
                if (stream.empty()) {
                    const auto subscribed = subscribed_at.find({address, uuid});
                    stream_start[{address, uuid}] = subscribed != subscribed_at.end() ? subscribed->second
                                                    : last_answer.count(entry.id)     ? last_answer[entry.id]
                                                                                      : entry.time;
                }
                stream.push_back({entry.time - stream_start[{address, uuid}], address, uuid, bytes});
            }
        }
    }
    for (auto& [address, peripheral] : made) {
        std::vector<Service> services = std::move(peripheral.services);
        peripheral.services.clear();
        world.add_peripheral(address, peripheral);
        for (auto& service : services) {
            world.add_service(address, service.uuid);
            for (auto& characteristic : service.characteristics)
                world.add_characteristic(address, service.uuid, std::move(characteristic));
        }
    }
    for (auto& [key, stream] : notified) world.play_on_subscribe(key.first, key.second, std::move(stream), speed);
    world.play(std::move(steps), speed);
    return {};
}

} // namespace vora::virtual_radio
