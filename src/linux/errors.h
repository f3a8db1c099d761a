// What the backend tells a script about a failed BlueZ call or a dropped
// link, in the same words the other backend uses: one table from the error
// names and messages bluetoothd and the bus answer with to those texts.
#pragma once

#include <string>

#include "linux/bus.h"

namespace vora::detail {

// The text of a failed call: "unreachable", "att 0x0e unlikely error",
// "not supported", ..., or "platform <name>: <message>" for an error the
// table does not know.
std::string error_text(const BusError& error);

// Whether a StopNotify failed only because no notification session of this
// client was running, which leaves what the script asked for in place.
bool no_notify_session(const BusError& error);

// Whether a call failed because the method is not offered (an experimental
// BlueZ interface that is off, an older bluetoothd).
bool method_missing(const BusError& error);

// Whether the bus refused the call: the policy denies this process access.
bool access_denied(const BusError& error);

// Whether the call failed because nobody owns org.bluez: no bluetoothd.
bool service_missing(const BusError& error);

// What a user of this system is told, and what to do, when bluetoothd
// cannot be reached: no system bus (sd_bus_open_system's errno), bluetoothd
// not running, bluetoothd gone, the bus policy refusing this program.
std::string no_system_bus_text(const std::string& why);
extern const char* const bluetoothd_not_running_text;
extern const char* const bluetoothd_stopped_text;
extern const char* const bus_policy_denies_text;

// The reason of a link the device or the radio ended: "remote", or
// "remote (<why>)" from the reason of Device1's Disconnected signal.
std::string remote_reason(const std::string& reason_name);

} // namespace vora::detail
