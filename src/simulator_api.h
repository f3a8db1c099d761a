// The script API of a simulator class, bound the same way for every class
// that offers it: the shipped one over the virtual radio, and the one the
// simulated test flavour drives its stand-in world with. A script written
// against one runs against the other.
#pragma once

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

namespace vora {

// Exposes the methods of T to scripts under one fixed set of names, arguments and defaults. T
// needs no common base: each &T::name is resolved when the template is instantiated, so a class
// lacking one of them, or overloading it, fails to compile. The quoted names are what scripts
// call, so renaming one breaks scripts even though the C++ still builds. Call it while T is being
// registered, from its _bind_methods.
template <class T>
void bind_simulator_api() {
    using godot::ClassDB;
    using godot::D_METHOD;

    ClassDB::bind_method(D_METHOD("activate"), &T::activate);
    ClassDB::bind_method(D_METHOD("deactivate"), &T::deactivate);
    ClassDB::bind_method(D_METHOD("is_active"), &T::is_active);
    ClassDB::bind_method(D_METHOD("reset"), &T::reset);
    // Defaults fill parameters from the right: five values for six names leave only id required. A
    // script's add_peripheral("a", "b") thus arrives with no services, rssi -60, "public" and
    // known false. A new parameter without a default can't follow these.
    ClassDB::bind_method(D_METHOD("add_peripheral", "id", "name", "services", "rssi", "address_type", "known"),
                         &T::add_peripheral, DEFVAL(godot::String()), DEFVAL(godot::PackedStringArray()),
                         DEFVAL(-60), DEFVAL(godot::String("public")), DEFVAL(false));
    ClassDB::bind_method(D_METHOD("add_service", "id", "service"), &T::add_service);
    // The one default belongs to value, the last parameter; left out, it arrives as an empty byte
    // array.
    ClassDB::bind_method(D_METHOD("add_characteristic", "id", "service", "characteristic", "properties", "value"),
                         &T::add_characteristic, DEFVAL(godot::PackedByteArray()));
    ClassDB::bind_method(D_METHOD("set_value", "id", "characteristic", "value"), &T::set_value);
    ClassDB::bind_method(D_METHOD("get_value", "id", "characteristic"), &T::get_value);
    ClassDB::bind_method(D_METHOD("get_writes", "id", "characteristic"), &T::get_writes);
    ClassDB::bind_method(D_METHOD("subscribers", "id", "characteristic"), &T::subscribers);
    ClassDB::bind_method(D_METHOD("advertise", "id"), &T::advertise);
    // Left out, per_second is 10.
    ClassDB::bind_method(D_METHOD("start_advertising", "id", "per_second"), &T::start_advertising,
                         DEFVAL(10));
    ClassDB::bind_method(D_METHOD("stop_advertising", "id"), &T::stop_advertising);
    ClassDB::bind_method(D_METHOD("set_connect_mode", "id", "mode"), &T::set_connect_mode);
    ClassDB::bind_method(D_METHOD("link_up", "id"), &T::link_up);
    ClassDB::bind_method(D_METHOD("drop_link", "id"), &T::drop_link);
    ClassDB::bind_method(D_METHOD("connections", "id"), &T::connections);
    ClassDB::bind_method(D_METHOD("notify", "id", "characteristic", "value"), &T::notify);
    // Unlike start_advertising, nothing is defaulted here: value comes after per_second, so a
    // default for the rate alone would land on value.
    ClassDB::bind_method(D_METHOD("start_notifying", "id", "characteristic", "per_second", "value"),
                         &T::start_notifying);
    ClassDB::bind_method(D_METHOD("stop_notifying", "id", "characteristic"), &T::stop_notifying);
    ClassDB::bind_method(D_METHOD("set_radio_on", "on"), &T::set_radio_on);
    // Without its last argument the call passes refuse as true; a script has to pass false
    // explicitly.
    ClassDB::bind_method(D_METHOD("refuse_access", "id", "characteristic", "refuse"), &T::refuse_access,
                         DEFVAL(true));
    // always is false unless given, here and for fail_completion, so both calls read alike in a
    // script.
    ClassDB::bind_method(D_METHOD("fail_call", "site", "always"), &T::fail_call, DEFVAL(false));
    ClassDB::bind_method(D_METHOD("fail_completion", "site", "always"), &T::fail_completion,
                         DEFVAL(false));
    ClassDB::bind_method(D_METHOD("hold_call_site", "site"), &T::hold_call_site);
    ClassDB::bind_method(D_METHOD("release_call_site", "site"), &T::release_call_site);
    ClassDB::bind_method(D_METHOD("hold_operations", "hold"), &T::hold_operations);
    ClassDB::bind_method(D_METHOD("release_operations"), &T::release_operations);
    ClassDB::bind_method(D_METHOD("held_operations"), &T::held_operations);
    ClassDB::bind_method(D_METHOD("calls_of", "site"), &T::calls_of);
    ClassDB::bind_method(D_METHOD("call_sites"), &T::call_sites);
    ClassDB::bind_method(D_METHOD("clear_faults"), &T::clear_faults);
    // Without an argument timeout_ms is 10000, that is 10 seconds.
    ClassDB::bind_method(D_METHOD("wait_until_quiet", "timeout_ms"), &T::wait_until_quiet,
                         DEFVAL(10000));
}

} // namespace vora
