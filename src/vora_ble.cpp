#include "vora_ble.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/object.hpp>

#include "virtual/world.h"

namespace vora {


VoraBle::VoraBle() {
    emitter = std::make_shared<Emitter>();
    emitter->object_id = get_instance_id();
    // While a simulator is active, a new object talks to the virtual radio.
    tap = std::make_shared<recording::Tap>(make_godot_events(emitter));
    std::shared_ptr<Events> events = tap;
    if (auto world = virtual_radio::active_world()) {
        backend = virtual_radio::make_virtual_backend(std::move(world), std::move(events));
    } else {
        backend = make_backend(std::move(events));
    }
}

VoraBle::~VoraBle() {
    emitter->detach();
    // Destroying the backend only stops it: its teardown goes on in the
    // background, where a platform call that hangs freezes nothing, and it
    // can no longer reach this object through the emitter.
    backend.reset();
    emitter.reset();
}

// The engine announces the end before it starts freeing the object, and
// from then on treats it as gone. Waiting for the destructor would leave a
// window in which the worker still queues signals for a dying object.
void VoraBle::_notification(int what) {
    if (what == NOTIFICATION_PREDELETE) emitter->detach();
}

void VoraBle::request_permission() {
    guarded([&] { backend->request_permission(); });
}

std::int32_t VoraBle::get_state() const {
    std::int32_t state = STATE_UNKNOWN;
    guarded([&] { state = backend->state(); });
    return state;
}

godot::String VoraBle::get_state_name() const {
    godot::String name;
    guarded([&] { name = to_engine(backend->state_name()); });
    return name;
}

godot::String VoraBle::get_authorization() const {
    godot::String authorization;
    guarded([&] { authorization = to_engine(backend->authorization()); });
    return authorization;
}

void VoraBle::start_scan(const godot::PackedStringArray &service_uuids) {
    guarded([&] {
        const auto uuids = to_texts(service_uuids);
        tap->scan_started(uuids);
        backend->start_scan(uuids);
    });
}

void VoraBle::stop_scan() {
    guarded([&] {
        tap->scan_stopped();
        backend->stop_scan();
    });
}

bool VoraBle::start_recording(const godot::String &path, bool all_addresses) {
    return tap->start(to_text(path), all_addresses);
}

godot::String VoraBle::stop_recording() { return to_engine(tap->stop()); }

void VoraBle::connect_device(const godot::String &id) {
    guarded([&] { backend->connect(to_text(id)); });
}

void VoraBle::disconnect_device(const godot::String &id) {
    guarded([&] { backend->disconnect(to_text(id)); });
}

void VoraBle::discover(const godot::String &id) {
    guarded([&] { backend->discover(to_text(id)); });
}

std::int32_t VoraBle::read(const godot::String &id, const godot::String &char_uuid) {
    const std::int32_t op_id = draw_op_id();
    guarded([&] {
        const std::string device = to_text(id), uuid = to_text(char_uuid);
        tap->op_requested(device, op_id, "read", uuid);
        backend->read(device, uuid, op_id);
    });
    return op_id;
}

std::int32_t VoraBle::write(const godot::String &id, const godot::String &char_uuid,
                            const godot::PackedByteArray &bytes, bool with_response) {
    const std::int32_t op_id = draw_op_id();
    guarded([&] {
        const std::string device = to_text(id), uuid = to_text(char_uuid);
        tap->op_requested(device, op_id, with_response ? "write" : "write_no_response", uuid);
        backend->write(device, uuid, to_bytes(bytes), with_response, op_id);
    });
    return op_id;
}

std::int32_t VoraBle::subscribe(const godot::String &id, const godot::String &char_uuid, bool enable) {
    const std::int32_t op_id = draw_op_id();
    guarded([&] {
        const std::string device = to_text(id), uuid = to_text(char_uuid);
        tap->op_requested(device, op_id, enable ? "subscribe" : "unsubscribe", uuid);
        backend->subscribe(device, uuid, enable, op_id);
    });
    return op_id;
}

// The counter starts at 1 and hands out the value after the increment, so
// the first id is 2. It wraps rather than overflows after 2^31 requests.
std::int32_t VoraBle::draw_op_id() {
    const auto previous = static_cast<std::uint32_t>(next_op_id.fetch_add(1));
    return static_cast<std::int32_t>(previous + 1u);
}

// The backend's only failure that reaches a caller is the worker thread not
// starting; the request is lost then. The diagnostic takes the object's own
// signal path, so it is dropped like any event once the object is going.
void VoraBle::report_failure(std::exception_ptr failure) const noexcept {
    try {
        std::string text = "Bluetooth: unexpected error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::system_error &error) {
            text = std::string("Bluetooth: can't start the worker thread (") + error.what() + ")";
        } catch (...) {
        }
        make_godot_events(emitter)->diagnostic(text);
    } catch (...) {
    }
}

void VoraBle::_bind_methods() {
    using godot::ClassDB;
    using godot::D_METHOD;
    using godot::MethodInfo;
    using godot::PropertyInfo;
    using godot::Variant;

    ClassDB::bind_method(D_METHOD("request_permission"), &VoraBle::request_permission);
    ClassDB::bind_method(D_METHOD("get_state"), &VoraBle::get_state);
    ClassDB::bind_method(D_METHOD("get_state_name"), &VoraBle::get_state_name);
    ClassDB::bind_method(D_METHOD("get_authorization"), &VoraBle::get_authorization);
    ClassDB::bind_method(D_METHOD("start_scan", "service_uuids"), &VoraBle::start_scan);
    ClassDB::bind_method(D_METHOD("stop_scan"), &VoraBle::stop_scan);
    ClassDB::bind_method(D_METHOD("connect_device", "id"), &VoraBle::connect_device);
    ClassDB::bind_method(D_METHOD("disconnect_device", "id"), &VoraBle::disconnect_device);
    ClassDB::bind_method(D_METHOD("discover", "id"), &VoraBle::discover);
    ClassDB::bind_method(D_METHOD("read", "id", "char_uuid"), &VoraBle::read);
    ClassDB::bind_method(D_METHOD("write", "id", "char_uuid", "bytes", "with_response"), &VoraBle::write);
    ClassDB::bind_method(D_METHOD("subscribe", "id", "char_uuid", "enable"), &VoraBle::subscribe);
    ClassDB::bind_method(D_METHOD("start_recording", "path", "all_addresses"), &VoraBle::start_recording);
    ClassDB::bind_method(D_METHOD("stop_recording"), &VoraBle::stop_recording);

    ADD_SIGNAL(MethodInfo("adapter_state_changed", PropertyInfo(Variant::INT, "state")));
    ADD_SIGNAL(MethodInfo("device_found", PropertyInfo(Variant::STRING, "id"), PropertyInfo(Variant::STRING, "name"),
                          PropertyInfo(Variant::INT, "rssi"), PropertyInfo(Variant::DICTIONARY, "adv")));
    ADD_SIGNAL(MethodInfo("connection_changed", PropertyInfo(Variant::STRING, "id"),
                          PropertyInfo(Variant::BOOL, "connected"), PropertyInfo(Variant::STRING, "reason")));
    ADD_SIGNAL(MethodInfo("services_discovered", PropertyInfo(Variant::STRING, "id"),
                          PropertyInfo(Variant::ARRAY, "services")));
    ADD_SIGNAL(MethodInfo("value_received", PropertyInfo(Variant::STRING, "id"),
                          PropertyInfo(Variant::STRING, "char_uuid"), PropertyInfo(Variant::PACKED_BYTE_ARRAY, "bytes")));
    ADD_SIGNAL(MethodInfo("op_completed", PropertyInfo(Variant::STRING, "id"), PropertyInfo(Variant::INT, "op_id"),
                          PropertyInfo(Variant::BOOL, "ok"), PropertyInfo(Variant::STRING, "error")));
    ADD_SIGNAL(MethodInfo("diagnostic", PropertyInfo(Variant::STRING, "text")));

    BIND_CONSTANT(STATE_UNKNOWN);
    BIND_CONSTANT(STATE_OFF);
    BIND_CONSTANT(STATE_UNAUTHORIZED);
    BIND_CONSTANT(STATE_READY);
}

} // namespace vora
