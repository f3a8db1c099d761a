#include "godot_events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/callable_custom.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace vora {

godot::String to_engine(const std::string &text) {
    return godot::String::utf8(text.data(), static_cast<int64_t>(text.size()));
}

godot::PackedByteArray to_engine(const std::vector<std::uint8_t> &bytes) {
    godot::PackedByteArray out;
    out.resize(static_cast<int64_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(out.ptrw(), bytes.data(), bytes.size());
    return out;
}

std::string to_text(const godot::String &value) {
    const godot::CharString bytes = value.utf8();
    return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
}

std::vector<std::string> to_texts(const godot::PackedStringArray &values) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(values.size()));
    for (int64_t i = 0; i < values.size(); ++i) out.push_back(to_text(values[i]));
    return out;
}

std::vector<std::uint8_t> to_bytes(const godot::PackedByteArray &values) {
    return std::vector<std::uint8_t>(values.ptr(), values.ptr() + values.size());
}

namespace {

// The overloads below convert the records; text and bytes go through the
// ones above.
using vora::to_engine;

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

// Made once per sink: a string name is built through the engine's name
// table, a cost every event would otherwise pay twice.
struct SignalNames {
    godot::StringName adapter_state_changed{"adapter_state_changed"};
    godot::StringName device_found{"device_found"};
    godot::StringName connection_changed{"connection_changed"};
    godot::StringName services_discovered{"services_discovered"};
    godot::StringName value_received{"value_received"};
    godot::StringName op_completed{"op_completed"};
    godot::StringName diagnostic{"diagnostic"};
};

// The deferred call that empties an object's queue on the main thread. It
// belongs to the object, so the engine drops it once the object is gone.
class SignalFlush final : public godot::CallableCustom {
public:
    SignalFlush(std::shared_ptr<Emitter> emitter, std::uint64_t object_id)
        : emitter(std::move(emitter)), object_id(object_id) {}

    std::uint32_t hash() const override {
        return static_cast<std::uint32_t>(object_id ^ (object_id >> 32));
    }
    godot::String get_as_text() const override { return "VoraBle::(pending signals)"; }
    CompareEqualFunc get_compare_equal_func() const override { return &same; }
    CompareLessFunc get_compare_less_func() const override { return &before; }
    godot::ObjectID get_object() const override { return godot::ObjectID(object_id); }
    void call(const godot::Variant **, int, godot::Variant &, GDExtensionCallError &call_error) const override {
        call_error.error = GDEXTENSION_CALL_OK;
        deliver();
    }

private:
    static bool same(const godot::CallableCustom *a, const godot::CallableCustom *b) { return a == b; }
    static bool before(const godot::CallableCustom *a, const godot::CallableCustom *b) { return a < b; }

    // Takes the batch under the lock and emits it without: a handler may
    // call the object's methods, drop the last reference to it or make new
    // objects. Before each emission the object is looked for again and held,
    // so that its destruction, begun by a handler or on another thread, ends
    // the batch instead of meeting it. What is left of the batch goes with
    // the object.
    void deliver() const {
        detail::PendingBatch batch;
        {
            std::lock_guard<std::mutex> lock(emitter->mutex);
            if (emitter->object_id == 0 || !godot::ObjectDB::get_instance(emitter->object_id)) return;
            batch = emitter->pending.take();
            for (std::size_t i = subject_strings.size(); i < emitter->subjects.size(); ++i) {
                subject_strings.push_back(
                    {to_engine(emitter->subjects[i].id), to_engine(emitter->subjects[i].char_uuid)});
            }
        }
        if (batch.dropped != 0) {
            godot::Ref<godot::RefCounted> keep;
            godot::Object *object = hold(keep);
            if (!object) return;
            object->emit_signal(names.diagnostic, to_engine(std::to_string(batch.dropped) +
                                                            " values dropped while the main thread was busy"));
        }
        auto kept = batch.kept.begin();
        auto bounded = batch.bounded.begin();
        for (;;) {
            while (bounded != batch.bounded.end() && !bounded->live) ++bounded;
            const bool kept_left = kept != batch.kept.end();
            const bool bounded_left = bounded != batch.bounded.end();
            if (!kept_left && !bounded_left) return;
            const bool take_kept = kept_left && (!bounded_left || kept->order < bounded->order);
            const detail::PendingEvent &event = take_kept ? *kept++ : *bounded++;
            godot::Ref<godot::RefCounted> keep;
            godot::Object *object = hold(keep);
            if (!object) return;
            emit(object, event);
        }
    }

    // The object, with a reference held, while it is still attached and
    // known to the engine; null once its destruction has begun. Under the
    // lock the object cannot get past its detach.
    godot::Object *hold(godot::Ref<godot::RefCounted> &keep) const {
        std::lock_guard<std::mutex> lock(emitter->mutex);
        if (emitter->object_id == 0) return nullptr;
        godot::Object *object = godot::ObjectDB::get_instance(emitter->object_id);
        if (!object) return nullptr;
        keep = godot::Ref<godot::RefCounted>(static_cast<godot::RefCounted *>(object));
        return keep.is_valid() ? object : nullptr;
    }

    void emit(godot::Object *object, const detail::PendingEvent &event) const {
        using detail::SignalKind;
        const detail::EventDetails *details = event.details.get();
        switch (event.kind) {
        case SignalKind::adapter_state_changed:
            object->emit_signal(names.adapter_state_changed, std::int64_t{event.number});
            break;
        case SignalKind::device_found:
            object->emit_signal(names.device_found, to_engine(details->id), to_engine(details->text),
                                std::int64_t{event.number}, to_engine(details->adv));
            break;
        case SignalKind::connection_changed:
            object->emit_signal(names.connection_changed, to_engine(details->id), event.flag,
                                to_engine(details->text));
            break;
        case SignalKind::services_discovered:
            object->emit_signal(names.services_discovered, to_engine(details->id), to_engine(details->services));
            break;
        case SignalKind::value_received: {
            const auto &subject = subject_strings[event.subject];
            object->emit_signal(names.value_received, subject[0], subject[1], to_engine(event.bytes));
            break;
        }
        case SignalKind::op_completed:
            object->emit_signal(names.op_completed, to_engine(details->id), std::int64_t{event.number}, event.flag,
                                to_engine(details->text));
            break;
        case SignalKind::diagnostic:
            object->emit_signal(names.diagnostic, to_engine(details->text));
            break;
        }
    }

    const std::shared_ptr<Emitter> emitter;
    const std::uint64_t object_id;
    const SignalNames names;
    // Main thread only: the engine strings of each subject, made the first
    // time one of its values is emitted and shared by every later one (an
    // engine string is a reference to its text).
    mutable std::vector<std::array<godot::String, 2>> subject_strings;
};

class GodotEvents final : public Events {
public:
    explicit GodotEvents(std::shared_ptr<Emitter> emitter) : emitter(std::move(emitter)) {}

    void adapter_state_changed(std::int32_t state) override {
        detail::PendingEvent event;
        event.kind = detail::SignalKind::adapter_state_changed;
        event.number = state;
        queue(std::move(event));
    }
    void device_found(const std::string &id, const std::string &name, std::int32_t rssi,
                      const AdvertData &adv) override {
        detail::PendingEvent event = with_details(detail::SignalKind::device_found, id, name);
        event.number = rssi;
        event.details->adv = adv;
        queue(std::move(event));
    }
    void connection_changed(const std::string &id, bool connected, const std::string &reason) override {
        detail::PendingEvent event = with_details(detail::SignalKind::connection_changed, id, reason);
        event.flag = connected;
        queue(std::move(event));
    }
    void services_discovered(const std::string &id, const std::vector<ServiceInfo> &services) override {
        detail::PendingEvent event = with_details(detail::SignalKind::services_discovered, id, {});
        event.details->services = services;
        queue(std::move(event));
    }
    void value_received(const std::string &id, const std::string &char_uuid,
                        const std::vector<std::uint8_t> &bytes) override {
        detail::PendingEvent event;
        event.kind = detail::SignalKind::value_received;
        event.bytes = bytes;
        bool new_subject = false;
        event.subject = subjects.of(id, char_uuid, new_subject);
        if (!new_subject) return queue(std::move(event));
        const detail::Subject subject{id, char_uuid};
        queue(std::move(event), &subject);
    }
    void op_completed(const std::string &id, std::int32_t op_id, bool ok, const std::string &error) override {
        detail::PendingEvent event = with_details(detail::SignalKind::op_completed, id, error);
        event.number = op_id;
        event.flag = ok;
        queue(std::move(event));
    }
    void diagnostic(const std::string &text) override {
        queue(with_details(detail::SignalKind::diagnostic, {}, text));
    }

private:
    static detail::PendingEvent with_details(detail::SignalKind kind, const std::string &id, const std::string &text) {
        detail::PendingEvent event;
        event.kind = kind;
        event.details = std::make_unique<detail::EventDetails>();
        event.details->id = id;
        event.details->text = text;
        return event;
    }

    // The event is made before the lock is taken, so the lock covers only
    // the queuing and, when the queue was empty, the request for a flush.
    // Holding it while asking keeps the request ahead of the object's
    // detach: no request is made for an object whose destruction has begun.
    void queue(detail::PendingEvent event, const detail::Subject *new_subject = nullptr) {
        std::lock_guard<std::mutex> lock(emitter->mutex);
        if (emitter->object_id == 0) return;
        if (new_subject) emitter->subjects.push_back(*new_subject);
        const auto now = emitter->pending.flush_asked() ? detail::PendingSignals::Clock::now()
                                                        : detail::PendingSignals::Clock::time_point{};
        if (!emitter->pending.add(std::move(event), now)) return;
        // An object the engine no longer knows gets no flush, and nothing
        // waits for it.
        if (!godot::ObjectDB::get_instance(emitter->object_id)) {
            emitter->pending.clear();
            return;
        }
        if (flush.is_null()) flush = godot::Callable(memnew(SignalFlush(emitter, emitter->object_id)));
        flush.call_deferred();
    }

    // A characteristic's values come by the thousand a second, each with
    // the same device id and UUID. Each pair gets an index the first time
    // it is seen; the last few pairs are looked up by two comparisons of
    // short texts, any other in the table of all of them.
    class Subjects {
    public:
        std::uint32_t of(const std::string &id, const std::string &char_uuid, bool &is_new) {
            for (std::size_t i = 0; i < used; ++i) {
                const Recent &known = recent[(newest + recent.size() - i) % recent.size()];
                if (known.char_uuid == char_uuid && known.id == id) return known.index;
            }
            auto [found, inserted] = all.try_emplace(id + '\n' + char_uuid, static_cast<std::uint32_t>(all.size()));
            is_new = inserted;
            newest = (newest + 1) % recent.size();
            used = std::min(used + 1, recent.size());
            recent[newest] = Recent{id, char_uuid, found->second};
            return found->second;
        }

    private:
        struct Recent {
            std::string id;
            std::string char_uuid;
            std::uint32_t index = 0;
        };
        std::array<Recent, 8> recent;
        std::size_t newest = 0;
        std::size_t used = 0;
        std::unordered_map<std::string, std::uint32_t> all;
    };

    std::shared_ptr<Emitter> emitter;
    // Only the worker calls a sink, one call at a time, so these need no lock.
    Subjects subjects;
    godot::Callable flush;
};

} // namespace

std::shared_ptr<Events> make_godot_events(std::shared_ptr<Emitter> emitter) {
    return std::make_shared<GodotEvents>(std::move(emitter));
}

namespace detail {

bool PendingSignals::add(PendingEvent event, Clock::time_point now) {
    const bool ask = !asked_ || now - asked_at_ >= ask_again_after;
    if (ask) {
        asked_ = true;
        asked_at_ = now == Clock::time_point{} ? Clock::now() : now;
    }
    event.order = next_order_++;
    if (event.kind != SignalKind::value_received && event.kind != SignalKind::device_found) {
        kept_.push_back(std::move(event));
        return ask;
    }
    if (event.kind == SignalKind::device_found) {
        auto [waiting, first] = reports_.try_emplace(event.details->id, event.order);
        if (!first) {
            supersede_report(event.details->id);
            waiting->second = event.order;
        }
    }
    bounded_.push_back(std::move(event));
    ++live_bounded_;
    while (live_bounded_ > max_bounded) {
        PendingEvent &oldest = bounded_.front();
        if (oldest.live) {
            --live_bounded_;
            ++dropped_;
            if (oldest.kind == SignalKind::device_found) {
                auto waiting = reports_.find(oldest.details->id);
                if (waiting != reports_.end() && waiting->second == oldest.order) reports_.erase(waiting);
            }
        }
        bounded_.pop_front();
    }
    return ask;
}

// The older report leaves a gap where it was; gaps are squeezed out once
// they outnumber the live entries, so a device that advertises fast while
// the main thread is busy costs no more room than one report.
void PendingSignals::supersede_report(const std::string &device) {
    const std::uint64_t order = reports_[device];
    auto older = std::lower_bound(bounded_.begin(), bounded_.end(), order,
                                  [](const PendingEvent &event, std::uint64_t value) { return event.order < value; });
    if (older == bounded_.end() || older->order != order || !older->live) return;
    older->live = false;
    older->details.reset();
    --live_bounded_;
    if (bounded_.size() > 2 * live_bounded_ + 64) compact();
}

void PendingSignals::compact() {
    bounded_.erase(std::remove_if(bounded_.begin(), bounded_.end(), [](const PendingEvent &event) { return !event.live; }),
                   bounded_.end());
}

PendingBatch PendingSignals::take() {
    PendingBatch batch;
    batch.dropped = dropped_;
    batch.kept.swap(kept_);
    batch.bounded.swap(bounded_);
    clear();
    return batch;
}

void PendingSignals::clear() {
    kept_.clear();
    bounded_.clear();
    live_bounded_ = 0;
    dropped_ = 0;
    reports_.clear();
    asked_ = false;
}

} // namespace detail

} // namespace vora
