// A plain sd-bus client of org.bluez for the fixture's own checks: calls
// (blocking or answered later), and the signals bluetoothd sends, as text.
#pragma once

#include <bluez_mock/mock_bus.h>

#include <functional>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace vora::bluez_mock::testing {

struct Signal {
    std::string path;
    std::string member;  // PropertiesChanged, InterfacesAdded, InterfacesRemoved, Disconnected, ...
    std::string text;    // e.g. `org.bluez.Device1 {Connected: true} []`, `/org/... [org.bluez.Device1]`
};

// What a call returned: the error name ("" on success) and message, or the
// reply read by the caller's reader.
struct Outcome {
    bool answered = false;
    std::string error;
    std::string message;
    std::size_t signals_before = 0;  // of a started call: how many signals came before its answer
};

using Build = std::function<void(sd_bus_message*)>;
using Read = std::function<void(sd_bus_message*)>;

class Client {
public:
    explicit Client(const std::string& address);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& unique_name() const { return unique_name_; }

    // Blocking call to org.bluez.
    Outcome call(const std::string& path, const std::string& interface, const std::string& member,
                 const Build& build = {}, const Read& read = {});
    // A call whose answer arrives while pumping.
    std::shared_ptr<Outcome> start(const std::string& path, const std::string& interface, const std::string& member,
                                   const Build& build = {});

    // Dispatches incoming messages until `condition` holds or `bound` passed.
    bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = default_bound);
    // Dispatches what has arrived by the time a round trip to the bus
    // returns (everything sent before it).
    void settle();

    std::vector<Signal> signals;
    // The signals of `member` on `path` ("" for any), as text.
    std::vector<std::string> texts(const std::string& member, const std::string& path = "") const;

    std::string get_string(const std::string& path, const std::string& interface, const std::string& name);
    bool get_bool(const std::string& path, const std::string& interface, const std::string& name);

private:
    static int on_signal(sd_bus_message* m, void* self, sd_bus_error*);
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    std::string unique_name_;
};

// Builders and readers for the common argument shapes.
Build options(const std::vector<std::pair<std::string, std::string>>& string_options);
Build discovery_filter(bool rssi_as_int16);
Build bytes_and_type(const Bytes& value, const std::string& type);
Read read_bytes(Bytes& out);

// The body of a message rendered as text (basic types, arrays, dicts,
// variants), from the current read position.
std::string render(sd_bus_message* m);

}  // namespace vora::bluez_mock::testing
