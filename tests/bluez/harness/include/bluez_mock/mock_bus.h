// A private D-Bus with a scripted bluetoothd on it, for tests of the Linux
// backend. See tests/bluez/mock/README.md for what the mock imitates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

struct sd_bus;

namespace vora::bluez_mock {

using Bytes = std::vector<std::uint8_t>;
using ManufacturerData = std::map<std::uint16_t, Bytes>;
using ServiceData = std::map<std::string, Bytes>;

// A property value for the control calls. Integers travel as int64 and the
// mock turns them into BlueZ's type for that property (RSSI int16, ...),
// refusing values out of its range.
class Value {
public:
    Value(bool v) : value_(v) {}
    Value(int v) : value_(std::int64_t{v}) {}
    Value(std::int64_t v) : value_(v) {}
    Value(const char* v) : value_(std::string(v)) {}
    Value(std::string v) : value_(std::move(v)) {}
    Value(std::vector<std::string> v) : value_(std::move(v)) {}
    Value(Bytes v) : value_(std::move(v)) {}
    Value(ManufacturerData v) : value_(std::move(v)) {}
    Value(ServiceData v) : value_(std::move(v)) {}

    using Variant = std::variant<bool, std::int64_t, std::string, std::vector<std::string>, Bytes,
                                 ManufacturerData, ServiceData>;
    const Variant& get() const { return value_; }

private:
    Variant value_;
};

using Props = std::map<std::string, Value>;

// One call the library made to org.bluez, as the mock logged it.
struct Call {
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;
    std::string args;     // the arguments as text, e.g. `[0x01], {"type": <"request">}`
    std::string outcome;  // "ok", "held", "pending" or the error name
};

// A D-Bus error from a control call (org.vora.BluezMock.Error for a bad
// request) or from the bus.
class ControlError : public std::runtime_error {
public:
    ControlError(std::string name, const std::string& message)
        : std::runtime_error(name + ": " + message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

struct Options {
    // false: only the bus runs, org.bluez has no owner.
    bool start_mock = true;
    // The bus policy refuses every message to org.bluez (AccessDenied).
    bool deny_bluez = false;
    // The BlueZ release the mock behaves as, "5.50" to "5.87" (Debian 12's
    // by default); docs/bluez.md lists what changes between them.
    std::string bluez_version = "5.66";
};

inline constexpr std::chrono::milliseconds default_bound{10000};

// Polls `condition` until it holds or `bound` has passed; returns its last
// value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = default_bound);

// "/org/bluez/hci0" + "AA:BB:CC:DD:EE:FF" -> ".../dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& adapter, const std::string& address);

// Starts dbus-daemon with its own configuration and the mock on it, and
// points DBUS_SYSTEM_BUS_ADDRESS at it until destroyed. Construct it before
// the object under test and destroy it after. Used from one thread.
class MockBus {
public:
    explicit MockBus(Options options = {});
    ~MockBus();
    MockBus(const MockBus&) = delete;
    MockBus& operator=(const MockBus&) = delete;

    const std::string& address() const { return address_; }

    // bluetoothd starting (again: empty), going away cleanly (Quit), or
    // crashing (SIGKILL). It starts as the release of the options, or as
    // `version` when one is given.
    void start_mock(const std::string& version = "");
    void stop_mock();
    void kill_mock();
    bool mock_running() const { return mock_pid_ > 0; }
    pid_t daemon_pid() const { return daemon_pid_; }
    pid_t mock_pid() const { return mock_pid_; }

    std::string add_adapter(const std::string& id, const Props& props = {});
    void remove_adapter(const std::string& adapter);
    void set_properties(const std::string& path, const std::string& interface, const Props& props);
    void set_adapter(const std::string& adapter, const Props& props);
    void invalidate_properties(const std::string& path, const std::string& interface,
                               const std::vector<std::string>& names);
    std::string add_device(const std::string& adapter, const std::string& address, const Props& props = {});
    // The device path, or "/" when the advertisement was not reported.
    std::string advertise(const std::string& adapter, const std::string& address, int rssi,
                          const Props& props = {});
    void set_behaviour(const std::string& path, const Props& options);
    std::string add_service(const std::string& device, const std::string& uuid, bool primary = true);
    std::string add_characteristic(const std::string& service, const std::string& uuid,
                                   const std::vector<std::string>& flags, const Bytes& value = {});
    void set_remote_value(const std::string& characteristic, const Bytes& value);
    void remove_object(const std::string& path);
    bool notify(const std::string& characteristic, const Bytes& value);
    void disconnect(const std::string& device, const std::string& reason = "org.bluez.Reason.Remote",
                    const std::string& message = "Connection terminated by remote user");
    void vanish(const std::string& device);
    void fail_next(const std::string& member, const std::string& path, const std::string& error,
                   const std::string& message);
    void hold_next(const std::string& member, const std::string& path = "");
    bool release(const std::string& member, const std::string& path = "", const std::string& error = "",
                 const std::string& message = "");
    std::vector<Call> call_log();
    void clear_call_log();

    // The calls of `member` (on `path`, "" for any) logged so far.
    std::vector<Call> calls(const std::string& member, const std::string& path = "");
    // Waits until at least `count` such calls are logged with an outcome
    // other than "pending".
    bool wait_for_calls(const std::string& member, std::size_t count = 1, const std::string& path = "",
                        std::chrono::milliseconds bound = default_bound);

private:
    void start_daemon();
    void teardown();
    void stop_process(pid_t& pid, std::chrono::milliseconds bound);
    void connect_control();
    void disconnect_control();

    Options options_;
    std::string dir_;
    std::string address_;
    std::string previous_address_;
    bool had_previous_address_ = false;
    pid_t daemon_pid_ = -1;
    pid_t mock_pid_ = -1;
    sd_bus* control_ = nullptr;
};

}  // namespace vora::bluez_mock
