#include "godot_events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace vora {

godot::String to_engine(const std::string &text) {
    return godot::String::utf8(text.data(), static_cast<int64_t>(text.size()));
}

namespace {

// The overloads below convert the records; text goes through the one above.
using vora::to_engine;

godot::PackedByteArray to_engine(const std::vector<std::uint8_t> &bytes) {
    godot::PackedByteArray out;
    out.resize(static_cast<int64_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(out.ptrw(), bytes.data(), bytes.size());
    return out;
}

godot::Array to_engine(const std::vector<std::string> &texts) {
    godot::Array out;
    for (const auto &text : texts) out.push_back(to_engine(text));
    return out;
}

godot::Dictionary to_engine(const AdvertData &adv) {
    godot::Dictionary service_data;
    for (const auto &section : adv.service_data) service_data[to_engine(section.uuid)] = to_engine(section.data);

    godot::Dictionary out;
    out[godot::String("service_uuids")] = to_engine(adv.service_uuids);
    out[godot::String("service_data")] = service_data;
    out[godot::String("manufacturer_data")] = to_engine(adv.manufacturer_data);
    out[godot::String("connectable")] = adv.connectable;
    return out;
}

godot::Dictionary to_engine(const CharacteristicInfo &characteristic) {
    godot::Dictionary out;
    out[godot::String("uuid")] = to_engine(characteristic.uuid);
    out[godot::String("props")] = to_engine(characteristic.props);
    return out;
}

godot::Array to_engine(const std::vector<ServiceInfo> &services) {
    godot::Array out;
    for (const auto &service : services) {
        godot::Array characteristics;
        for (const auto &characteristic : service.characteristics) characteristics.push_back(to_engine(characteristic));
        godot::Dictionary entry;
        entry[godot::String("uuid")] = to_engine(service.uuid);
        entry[godot::String("characteristics")] = characteristics;
        out.push_back(entry);
    }
    return out;
}

class GodotEvents final : public Events {
public:
    explicit GodotEvents(std::shared_ptr<Emitter> emitter) : emitter(std::move(emitter)) {}

    void adapter_state_changed(std::int32_t state) override {
        emit_deferred(names.adapter_state_changed, std::int64_t{state});
    }
    void device_found(const std::string &id, const std::string &name, std::int32_t rssi,
                      const AdvertData &adv) override {
        emit_deferred(names.device_found, to_engine(id), to_engine(name), std::int64_t{rssi}, to_engine(adv));
    }
    void connection_changed(const std::string &id, bool connected, const std::string &reason) override {
        emit_deferred(names.connection_changed, to_engine(id), connected, to_engine(reason));
    }
    void services_discovered(const std::string &id, const std::vector<ServiceInfo> &services) override {
        emit_deferred(names.services_discovered, to_engine(id), to_engine(services));
    }
    void value_received(const std::string &id, const std::string &char_uuid,
                        const std::vector<std::uint8_t> &bytes) override {
        const Subject &subject = subjects.of(id, char_uuid);
        emit_deferred(names.value_received, subject.id, subject.char_uuid, to_engine(bytes));
    }
    void op_completed(const std::string &id, std::int32_t op_id, bool ok, const std::string &error) override {
        emit_deferred(names.op_completed, to_engine(id), std::int64_t{op_id}, ok, to_engine(error));
    }
    void diagnostic(const std::string &text) override { emit_deferred(names.diagnostic, to_engine(text)); }

private:
    // The values arrive converted, so the lock covers only the lookup and the
    // queuing. Holding it across both is what keeps the object alive: its
    // destructor cannot get past clearing object_id while we are here.
    template <class... Values>
    void emit_deferred(const godot::StringName &signal, const Values &...values) {
        std::lock_guard<std::mutex> lock(emitter->mutex);
        if (emitter->object_id == 0) return;
        godot::Object *object = godot::ObjectDB::get_instance(emitter->object_id);
        if (!object) return;
        object->call_deferred(names.emit_signal, signal, values...);
    }

    // A characteristic's values come by the thousand a second, each with
    // the same device id and UUID. Their engine strings are made the first
    // time a pair is seen and shared by every later value (an engine string
    // is a reference to its text), so a value costs two comparisons of short
    // texts instead of two conversions from UTF-8. Kept for the last few
    // pairs: enough for every subscription of a busy session, and a pair
    // that comes back after being pushed out is simply converted again.
    struct Subject {
        std::string id_text;
        std::string char_uuid_text;
        godot::String id;
        godot::String char_uuid;
    };
    class Subjects {
    public:
        const Subject &of(const std::string &id, const std::string &char_uuid) {
            for (std::size_t i = 0; i < used; ++i) {
                const Subject &known = kept[(newest + kept.size() - i) % kept.size()];
                if (known.char_uuid_text == char_uuid && known.id_text == id) return known;
            }
            newest = (newest + 1) % kept.size();
            used = std::min(used + 1, kept.size());
            kept[newest] = Subject{id, char_uuid, to_engine(id), to_engine(char_uuid)};
            return kept[newest];
        }

    private:
        std::array<Subject, 8> kept;
        std::size_t newest = 0;
        std::size_t used = 0;
    };

    std::shared_ptr<Emitter> emitter;
    // Only the worker calls a sink, one call at a time, so this needs no lock.
    Subjects subjects;
    // Made once per sink: a string name is built through the engine's name
    // table, a cost every event would otherwise pay twice.
    const struct Names {
        godot::StringName emit_signal{"emit_signal"};
        godot::StringName adapter_state_changed{"adapter_state_changed"};
        godot::StringName device_found{"device_found"};
        godot::StringName connection_changed{"connection_changed"};
        godot::StringName services_discovered{"services_discovered"};
        godot::StringName value_received{"value_received"};
        godot::StringName op_completed{"op_completed"};
        godot::StringName diagnostic{"diagnostic"};
    } names;
};

} // namespace

std::shared_ptr<Events> make_godot_events(std::shared_ptr<Emitter> emitter) {
    return std::make_shared<GodotEvents>(std::move(emitter));
}

} // namespace vora
