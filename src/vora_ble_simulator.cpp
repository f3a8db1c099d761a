#include "vora_ble_simulator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include "core/ids.h"
#include "godot_events.h"
#include "simulator_api.h"
#include "virtual/world.h"

namespace vora {

namespace {

namespace vr = virtual_radio;

// Misuse is the game developer's to see, in the engine's error output.
template <class T>
T refuse(const std::string &what, T result) {
    godot::UtilityFunctions::push_error(to_engine("VoraBleSimulator: " + what));
    return result;
}

std::shared_ptr<vr::World> world_or_refuse() {
    auto world = vr::active_world();
    if (!world) refuse("not active (activate() first)", 0);
    return world;
}

std::optional<std::uint64_t> address_named(const godot::String &id) {
    std::uint64_t address = 0;
    if (!parse_device_id(to_text(id), address))
        return refuse("'" + to_text(id) + "' is not a device id (AA:BB:CC:DD:EE:FF)", std::nullopt);
    return address;
}

std::optional<std::string> uuid_named(const godot::String &uuid) {
    const std::string normal = normalize_uuid(to_text(uuid));
    if (normal.empty()) return refuse("'" + to_text(uuid) + "' is not a UUID", std::nullopt);
    return normal;
}

// The world and a device of it.
struct Device {
    std::shared_ptr<vr::World> world;
    std::uint64_t address = 0;
};

std::optional<Device> device_named(const godot::String &id) {
    auto world = world_or_refuse();
    if (!world) return std::nullopt;
    const auto address = address_named(id);
    if (!address) return std::nullopt;
    if (!world->has_peripheral(*address))
        return refuse("no device " + to_text(id) + " (add_peripheral first)", std::nullopt);
    return Device{std::move(world), *address};
}

// The world, a device of it and one of its characteristics.
struct Named {
    Device device;
    std::string uuid;
};

std::optional<Named> characteristic_named(const godot::String &id, const godot::String &characteristic) {
    auto device = device_named(id);
    if (!device) return std::nullopt;
    const auto uuid = uuid_named(characteristic);
    if (!uuid) return std::nullopt;
    if (!device->world->has_characteristic(device->address, *uuid))
        return refuse("device " + to_text(id) + " has no characteristic " + to_text(characteristic), std::nullopt);
    return Named{std::move(*device), *uuid};
}

std::optional<std::uint32_t> properties_named(const godot::PackedStringArray &names) {
    std::uint32_t bits = 0;
    for (const std::string &name : to_texts(names)) {
        const std::uint32_t bit = property_bit(name);
        if (bit == 0) return refuse("'" + name + "' is not a characteristic property", std::nullopt);
        bits |= bit;
    }
    return bits;
}

std::optional<std::shared_ptr<vr::World>> site_named(const godot::String &site, std::string &name) {
    auto world = world_or_refuse();
    if (!world) return std::nullopt;
    name = to_text(site);
    const auto &sites = vr::World::call_sites();
    if (std::find(sites.begin(), sites.end(), name) == sites.end())
        return refuse("'" + name + "' is not a call site (call_sites() lists them)", std::nullopt);
    return world;
}

godot::PackedStringArray to_engine_texts(const std::vector<std::string> &texts) {
    godot::PackedStringArray out;
    for (const auto &text : texts) out.push_back(to_engine(text));
    return out;
}

} // namespace

VoraBleSimulator::VoraBleSimulator() = default;

// What this object started ends with it.
VoraBleSimulator::~VoraBleSimulator() {
    const auto world = vr::active_world();
    if (!world) return;
    for (const auto &entry : started) {
        if (entry.second.empty()) {
            world->stop_advertising(entry.first);
        } else {
            world->stop_notifying(entry.first, entry.second);
        }
    }
}

void VoraBleSimulator::activate() { vr::activate(); }

void VoraBleSimulator::deactivate() {
    started.clear();
    vr::deactivate();
}

bool VoraBleSimulator::is_active() const { return vr::active_world() != nullptr; }

void VoraBleSimulator::reset() {
    if (const auto world = world_or_refuse()) world->reset();
    started.clear();
}

bool VoraBleSimulator::add_peripheral(const godot::String &id, const godot::String &name,
                                      const godot::PackedStringArray &services, std::int64_t rssi,
                                      const godot::String &address_type, bool known) {
    const auto world = world_or_refuse();
    if (!world) return false;
    const auto address = address_named(id);
    if (!address) return false;
    vr::Peripheral peripheral;
    for (int64_t i = 0; i < services.size(); ++i) {
        const auto uuid = uuid_named(services[i]);
        if (!uuid) return false;
        if (std::find(peripheral.advertised.begin(), peripheral.advertised.end(), *uuid) == peripheral.advertised.end())
            peripheral.advertised.push_back(*uuid);
    }
    const std::string type = to_text(address_type);
    if (type != "public" && type != "random") return refuse("address_type is \"public\" or \"random\"", false);
    if (rssi < -127 || rssi > 20) return refuse("rssi is between -127 and 20 dBm", false);
    peripheral.name = to_text(name);
    peripheral.rssi = static_cast<std::int32_t>(rssi);
    peripheral.random_address = type == "random";
    peripheral.known = known;
    return world->add_peripheral(*address, std::move(peripheral));
}

bool VoraBleSimulator::add_service(const godot::String &id, const godot::String &service) {
    const auto device = device_named(id);
    if (!device) return false;
    const auto uuid = uuid_named(service);
    return uuid && device->world->add_service(device->address, *uuid);
}

bool VoraBleSimulator::add_characteristic(const godot::String &id, const godot::String &service,
                                          const godot::String &characteristic,
                                          const godot::PackedStringArray &properties,
                                          const godot::PackedByteArray &value) {
    const auto device = device_named(id);
    if (!device) return false;
    const auto service_uuid = uuid_named(service);
    const auto uuid = uuid_named(characteristic);
    const auto bits = properties_named(properties);
    if (!service_uuid || !uuid || !bits) return false;
    vr::Characteristic made;
    made.uuid = *uuid;
    made.bits = *bits;
    made.value = to_bytes(value);
    if (!device->world->add_characteristic(device->address, *service_uuid, std::move(made)))
        return refuse("device " + to_text(id) + " has no service " + to_text(service) + " (add_service first)", false);
    return true;
}

bool VoraBleSimulator::set_value(const godot::String &id, const godot::String &characteristic,
                                 const godot::PackedByteArray &value) {
    const auto found = characteristic_named(id, characteristic);
    return found && found->device.world->set_value(found->device.address, found->uuid, to_bytes(value));
}

godot::PackedByteArray VoraBleSimulator::get_value(const godot::String &id,
                                                   const godot::String &characteristic) const {
    const auto found = characteristic_named(id, characteristic);
    if (!found) return {};
    return to_engine(found->device.world->value(found->device.address, found->uuid).value_or(vr::Bytes{}));
}

godot::Array VoraBleSimulator::get_writes(const godot::String &id, const godot::String &characteristic) const {
    godot::Array out;
    if (const auto found = characteristic_named(id, characteristic))
        for (const auto &write : found->device.world->writes(found->device.address, found->uuid))
            out.push_back(to_engine(write));
    return out;
}

std::int64_t VoraBleSimulator::subscribers(const godot::String &id, const godot::String &characteristic) const {
    const auto found = characteristic_named(id, characteristic);
    return found ? found->device.world->subscribers(found->device.address, found->uuid) : 0;
}

std::int64_t VoraBleSimulator::advertise(const godot::String &id) {
    const auto device = device_named(id);
    return device ? device->world->advertise(device->address) : 0;
}

bool VoraBleSimulator::start_advertising(const godot::String &id, std::int64_t per_second) {
    const auto device = device_named(id);
    if (!device) return false;
    if (per_second < 1 || per_second > 1000) return refuse("advertising runs 1 to 1000 times a second", false);
    device->world->start_advertising(device->address, per_second);
    started.insert({device->address, std::string()});
    return true;
}

void VoraBleSimulator::stop_advertising(const godot::String &id) {
    if (const auto device = device_named(id)) {
        device->world->stop_advertising(device->address);
        started.erase({device->address, std::string()});
    }
}

bool VoraBleSimulator::set_connect_mode(const godot::String &id, const godot::String &mode) {
    const auto device = device_named(id);
    if (!device) return false;
    const std::string name = to_text(mode);
    vr::ConnectMode chosen = vr::ConnectMode::on_request;
    if (name == "immediate") {
        chosen = vr::ConnectMode::immediate;
    } else if (name == "manual") {
        chosen = vr::ConnectMode::manual;
    } else if (name != "on_request") {
        return refuse("connect mode is \"on_request\", \"immediate\" or \"manual\"", false);
    }
    return device->world->set_connect_mode(device->address, chosen);
}

void VoraBleSimulator::link_up(const godot::String &id) {
    if (const auto device = device_named(id)) device->world->link_up(device->address);
}

void VoraBleSimulator::drop_link(const godot::String &id) {
    if (const auto device = device_named(id)) device->world->drop_link(device->address);
}

std::int64_t VoraBleSimulator::connections(const godot::String &id) const {
    const auto device = device_named(id);
    return device ? device->world->links(device->address) : 0;
}

bool VoraBleSimulator::notify(const godot::String &id, const godot::String &characteristic,
                              const godot::PackedByteArray &value) {
    const auto found = characteristic_named(id, characteristic);
    return found && found->device.world->notify(found->device.address, found->uuid, to_bytes(value));
}

bool VoraBleSimulator::start_notifying(const godot::String &id, const godot::String &characteristic,
                                       std::int64_t per_second, const godot::PackedByteArray &value) {
    const auto found = characteristic_named(id, characteristic);
    if (!found) return false;
    if (per_second < 1 || per_second > 1000) return refuse("a stream notifies 1 to 1000 times a second", false);
    found->device.world->start_notifying(found->device.address, found->uuid, per_second, to_bytes(value));
    started.insert({found->device.address, found->uuid});
    return true;
}

void VoraBleSimulator::stop_notifying(const godot::String &id, const godot::String &characteristic) {
    if (const auto found = characteristic_named(id, characteristic)) {
        found->device.world->stop_notifying(found->device.address, found->uuid);
        started.erase({found->device.address, found->uuid});
    }
}

void VoraBleSimulator::set_radio_on(bool on) {
    if (const auto world = world_or_refuse()) world->set_radio_on(on);
}

bool VoraBleSimulator::refuse_access(const godot::String &id, const godot::String &characteristic, bool refuse) {
    const auto found = characteristic_named(id, characteristic);
    return found && found->device.world->set_refused(found->device.address, found->uuid, refuse);
}

bool VoraBleSimulator::fail_call(const godot::String &site, bool always) {
    std::string name;
    const auto world = site_named(site, name);
    if (!world) return false;
    (*world)->fail_next(name, "failed", always);
    return true;
}

// The virtual radio answers every operation from its own side, so a call
// that fails and an operation that ends in an error look alike to a script.
bool VoraBleSimulator::fail_completion(const godot::String &site, bool always) { return fail_call(site, always); }

bool VoraBleSimulator::hold_call_site(const godot::String &site) {
    std::string name;
    const auto world = site_named(site, name);
    if (!world) return false;
    (*world)->hold_kind(name, true);
    return true;
}

bool VoraBleSimulator::release_call_site(const godot::String &site) {
    std::string name;
    const auto world = site_named(site, name);
    if (!world) return false;
    (*world)->hold_kind(name, false);
    (*world)->release_operations();
    return true;
}

void VoraBleSimulator::hold_operations(bool hold) {
    if (const auto world = world_or_refuse()) world->hold_operations(hold);
}

std::int64_t VoraBleSimulator::release_operations() {
    const auto world = world_or_refuse();
    return world ? world->release_operations() : 0;
}

godot::PackedStringArray VoraBleSimulator::held_operations() const {
    const auto world = world_or_refuse();
    return world ? to_engine_texts(world->held_operations()) : godot::PackedStringArray();
}

std::int64_t VoraBleSimulator::calls_of(const godot::String &site) const {
    std::string name;
    const auto world = site_named(site, name);
    return world ? (*world)->calls_of(name) : 0;
}

godot::PackedStringArray VoraBleSimulator::call_sites() const { return to_engine_texts(vr::World::call_sites()); }

void VoraBleSimulator::clear_faults() {
    if (const auto world = world_or_refuse()) world->clear_faults();
}

bool VoraBleSimulator::wait_until_quiet(std::int64_t timeout_ms) {
    const auto world = world_or_refuse();
    if (!world) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
    while (!world->quiet()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

godot::String VoraBleSimulator::load_recording(const godot::String &path, std::int64_t speed) {
    const auto world = world_or_refuse();
    if (!world) return to_engine("not active");
    const std::string error = vr::load_recording(*world, to_text(path), static_cast<double>(speed));
    if (!error.empty()) refuse(to_text(path) + ": " + error, 0);
    return to_engine(error);
}

void VoraBleSimulator::_bind_methods() {
    bind_simulator_api<VoraBleSimulator>();
    godot::ClassDB::bind_method(godot::D_METHOD("load_recording", "path", "speed"), &VoraBleSimulator::load_recording,
                                DEFVAL(1));
}

} // namespace vora
