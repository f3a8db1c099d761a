// VoraBleSimulator: the simulated radio world that the simulated flavour of
// the extension runs on, driven from GDScript. Build and test a game without
// Bluetooth hardware: make the devices it should find, say how they behave,
// and let VoraBle talk to them as it would to real ones.
//
//     var sim := VoraBleSimulator.new()
//     sim.reset()
//     sim.add_peripheral("A1:B2:C3:D4:E5:F6", "Vora HR", PackedStringArray(["180D"]))
//     sim.add_service("A1:B2:C3:D4:E5:F6", "180D")
//     sim.add_characteristic("A1:B2:C3:D4:E5:F6", "180D", "2A37",
//             PackedStringArray(["notify"]), PackedByteArray([0, 72]))
//     sim.start_advertising("A1:B2:C3:D4:E5:F6", 10)   # ten packets a second
//     ... VoraBle scans, connects, subscribes ...
//     sim.notify("A1:B2:C3:D4:E5:F6", "2A37", PackedByteArray([0, 75]))
//     sim.drop_link("A1:B2:C3:D4:E5:F6")                # the strap walks away
//
// There is one world per process: every simulator object drives the same
// one, and every VoraBle object talks to it. Devices are named by the ids
// VoraBle reports ("AA:BB:CC:DD:EE:FF"); services and characteristics by
// any UUID form VoraBle accepts ("180D", "2a37", the full 36 characters).
// Characteristic properties are the names VoraBle reports in "props":
// "read", "write", "write_no_response", "notify", "indicate".
//
// Devices
//   add_peripheral(id, name = "", services = [], rssi = -60,
//                  address_type = "public", known = false) -> bool
//       A device and what it advertises: its name, the services it lists
//       and how strong it is heard. address_type is "public" or "random".
//       A known device (paired earlier) can be connected without a scan.
//   add_service(id, service) -> bool
//   add_characteristic(id, service, characteristic, properties, value = []) -> bool
//   set_value(id, characteristic, value) -> bool      what reads answer
//   get_value(id, characteristic) -> PackedByteArray  what the last write left
//   get_writes(id, characteristic) -> Array           every write, oldest first
//   subscribers(id, characteristic) -> int            value handlers attached now
//
// Advertising
//   advertise(id) -> int        one packet; returns how many scans heard it
//   start_advertising(id, per_second = 10) / stop_advertising(id)
//
// Connections
//   set_connect_mode(id, mode) -> bool
//       "on_request" (the default: the link comes up when VoraBle asks for
//       it), "immediate" (it is up at once) or "manual" (only link_up and
//       drop_link move it: a device that never answers).
//   link_up(id)
//   drop_link(id)               the device goes out of range
//   connections(id) -> int      connections that hold its link up now
//
// Values
//   notify(id, characteristic, value)
//   start_notifying(id, characteristic, per_second, value) / stop_notifying(id, characteristic)
//       A stream from the device's own thread, as fast as a real one
//       notifies; it stops when stopped, at reset() and when the simulator
//       object that started it goes.
//
// The radio and its faults
//   set_radio_on(on)            Bluetooth switched off or on
//   refuse_access(id, characteristic, refuse = true)
//       reads, writes and subscriptions of the characteristic are refused
//   fail_call(site, always = false) / fail_completion(site, always = false)
//       the next (or every) call of a platform call site fails, or the
//       operations it starts end in an error; call_sites() lists the sites
//   hold_call_site(site) / release_call_site(site)
//       calls of the site wait until released, as a hanging driver does
//   hold_operations(hold)       operations started from now on wait ...
//   release_operations() -> int ... until released; returns how many
//   held_operations() -> PackedStringArray   the call site of each one held
//   calls_of(site) -> int       how often the library called the site
//   clear_faults()
//   reset()                     back to an empty world with the radio on
//   wait_until_quiet(timeout_ms = 10000) -> bool
//       waits until every platform event raised so far has been handled
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

namespace vora::simulator {

class Repeater;

class VoraBleSimulator : public godot::RefCounted {
    GDCLASS(VoraBleSimulator, godot::RefCounted)

public:
    VoraBleSimulator();
    ~VoraBleSimulator() override;

    void activate();
    void deactivate();
    bool is_active() const;
    void reset();

    bool add_peripheral(const godot::String &id, const godot::String &name, const godot::PackedStringArray &services,
                        std::int64_t rssi, const godot::String &address_type, bool known);
    bool add_service(const godot::String &id, const godot::String &service);
    bool add_characteristic(const godot::String &id, const godot::String &service, const godot::String &characteristic,
                            const godot::PackedStringArray &properties, const godot::PackedByteArray &value);
    bool set_value(const godot::String &id, const godot::String &characteristic, const godot::PackedByteArray &value);
    godot::PackedByteArray get_value(const godot::String &id, const godot::String &characteristic) const;
    godot::Array get_writes(const godot::String &id, const godot::String &characteristic) const;
    std::int64_t subscribers(const godot::String &id, const godot::String &characteristic) const;

    std::int64_t advertise(const godot::String &id);
    bool start_advertising(const godot::String &id, std::int64_t per_second);
    void stop_advertising(const godot::String &id);

    bool set_connect_mode(const godot::String &id, const godot::String &mode);
    void link_up(const godot::String &id);
    void drop_link(const godot::String &id);
    std::int64_t connections(const godot::String &id) const;

    bool notify(const godot::String &id, const godot::String &characteristic, const godot::PackedByteArray &value);
    bool start_notifying(const godot::String &id, const godot::String &characteristic, std::int64_t per_second,
                         const godot::PackedByteArray &value);
    void stop_notifying(const godot::String &id, const godot::String &characteristic);

    void set_radio_on(bool on);
    bool refuse_access(const godot::String &id, const godot::String &characteristic, bool refuse);
    bool fail_call(const godot::String &site, bool always);
    bool fail_completion(const godot::String &site, bool always);
    bool hold_call_site(const godot::String &site);
    bool release_call_site(const godot::String &site);
    void hold_operations(bool hold);
    std::int64_t release_operations();
    godot::PackedStringArray held_operations() const;
    std::int64_t calls_of(const godot::String &site) const;
    godot::PackedStringArray call_sites() const;
    void clear_faults();
    bool wait_until_quiet(std::int64_t timeout_ms);

protected:
    static void _bind_methods();

private:
    // Streams and advertisers this object started, by what they repeat.
    std::map<std::string, std::unique_ptr<Repeater>> repeaters;

    void stop_repeater(const std::string &key);
    void stop_repeaters();
};

} // namespace vora::simulator

namespace vora {

// Called by the extension's entry in the simulated flavour.
void register_simulator_class();

} // namespace vora
