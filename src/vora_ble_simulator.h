// VoraBleSimulator: the virtual radio, driven from GDScript. Build and test
// a game without Bluetooth hardware, or in a headless CI run: make the
// devices it should find, say how they behave, and every VoraBle made while
// the simulator is active talks to them as it would to real ones.
//
//     var sim := VoraBleSimulator.new()
//     sim.activate()
//     sim.add_peripheral("A1:B2:C3:D4:E5:F6", "Vora HR", PackedStringArray(["180D"]))
//     sim.add_service("A1:B2:C3:D4:E5:F6", "180D")
//     sim.add_characteristic("A1:B2:C3:D4:E5:F6", "180D", "2A37",
//             PackedStringArray(["notify"]), PackedByteArray([0, 72]))
//     sim.start_advertising("A1:B2:C3:D4:E5:F6", 10)
//     var ble := VoraBle.new()        # talks to the virtual radio
//
// There is one virtual world per process, made by the first activate() and
// ended by deactivate(): its streams and advertisers stop then, and VoraBle
// objects made afterwards talk to the system's Bluetooth again. One made
// before keeps the radio it was made with. While no simulator is active
// nothing of it runs or is allocated, and every other method refuses.
//
// Devices are named by the ids VoraBle reports, services and
// characteristics by any UUID form VoraBle accepts, properties by the names
// VoraBle reports in "props". The call sites of fail_call, hold_call_site
// and calls_of are the operations: "connect", "discover", "read", "write",
// "subscribe".
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

namespace vora {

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
    godot::String load_recording(const godot::String &path, std::int64_t speed);

protected:
    static void _bind_methods();

private:
    // The streams and advertisers this object started, stopped when it goes.
    std::set<std::pair<std::uint64_t, std::string>> started;
};

} // namespace vora
