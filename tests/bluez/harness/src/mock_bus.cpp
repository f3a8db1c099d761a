#include "bluez_mock/mock_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vora::bluez_mock {
namespace {

constexpr const char* control_name = "org.vora.BluezMock";
constexpr const char* control_path = "/org/vora/mock";
constexpr const char* control_interface = "org.vora.BluezMock";
constexpr const char* address_variable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr std::chrono::milliseconds start_bound{20000};
constexpr std::chrono::milliseconds stop_bound{10000};
constexpr std::uint64_t call_timeout_usec = 20'000'000;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("bluez mock: " + what); }

void check(int r, const char* what) {
    if (r < 0) {
        fail(std::string(what) + ": " + std::strerror(-r));
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail(std::string("pipe: ") + std::strerror(errno));
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// Runs argv with `fd` as its descriptor 3 and `stderr_path` (if any) as its
// standard error.
pid_t spawn(const std::vector<std::string>& argv, int fd, const std::string& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    if (!stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        fail("cannot run " + argv[0] + ": " + std::strerror(r));
    }
    return pid;
}

// The first line written to `fd`, within `bound`; empty if the writer went
// away first.
std::string read_line(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail("timed out waiting for a process to start");
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            continue;
        }
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) {
            return "";
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The bus configuration for `dir`, from the template beside the mock.
std::string bus_config(const std::string& dir, bool deny_bluez) {
    std::string text = file_text(VORA_BLUEZ_BUS_CONFIG);
    if (text.empty()) {
        fail(std::string("cannot read ") + VORA_BLUEZ_BUS_CONFIG);
    }
    replace_all(text, "@DIR@", dir);
    replace_all(text, "@UID@", std::to_string(getuid()));
    replace_all(text, "@DENY@", deny_bluez ? "<deny send_destination=\"org.bluez\"/>" : "");
    return text;
}

// --- building control calls

class Message {
public:
    Message(sd_bus* bus, const char* member) {
        check(sd_bus_message_new_method_call(bus, &m_, control_name, control_path, control_interface, member),
              member);
    }
    ~Message() { sd_bus_message_unref(m_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    Message& string(const std::string& s) {
        check(sd_bus_message_append_basic(m_, 's', s.c_str()), "append string");
        return *this;
    }
    Message& path(const std::string& s) {
        check(sd_bus_message_append_basic(m_, 'o', s.c_str()), "append path");
        return *this;
    }
    Message& boolean(bool b) {
        int v = b;
        check(sd_bus_message_append_basic(m_, 'b', &v), "append boolean");
        return *this;
    }
    Message& int16(std::int16_t v) {
        check(sd_bus_message_append_basic(m_, 'n', &v), "append int16");
        return *this;
    }
    Message& bytes(const Bytes& b) {
        check(sd_bus_message_append_array(m_, 'y', b.data(), b.size()), "append bytes");
        return *this;
    }
    Message& strings(const std::vector<std::string>& list) {
        check(sd_bus_message_open_container(m_, 'a', "s"), "open array");
        for (const auto& s : list) {
            string(s);
        }
        check(sd_bus_message_close_container(m_), "close array");
        return *this;
    }
    Message& props(const Props& props) {
        check(sd_bus_message_open_container(m_, 'a', "{sv}"), "open a{sv}");
        for (const auto& [name, value] : props) {
            check(sd_bus_message_open_container(m_, 'e', "sv"), "open entry");
            string(name);
            variant(value);
            check(sd_bus_message_close_container(m_), "close entry");
        }
        check(sd_bus_message_close_container(m_), "close a{sv}");
        return *this;
    }

    // Sends and returns the reply (unref'd by the caller through Reply).
    sd_bus_message* call(sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call(bus, m_, call_timeout_usec, &error, &reply);
        if (r < 0) {
            ControlError e(error.name ? error.name : "errno",
                           error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            throw e;
        }
        return reply;
    }

private:
    // A variant holding a{qv} or a{sv} whose values are variants of ay.
    template <typename Map, typename Key>
    void byte_map(const Map& map, const char* variant_type, const char* entry_type, Key key) {
        check(sd_bus_message_open_container(m_, 'v', variant_type), "open variant");
        check(sd_bus_message_open_container(m_, 'a', variant_type + 1), "open map");
        for (const auto& [k, v] : map) {
            check(sd_bus_message_open_container(m_, 'e', entry_type), "open map entry");
            key(k);
            check(sd_bus_message_open_container(m_, 'v', "ay"), "open variant");
            bytes(v);
            check(sd_bus_message_close_container(m_), "close variant");
            check(sd_bus_message_close_container(m_), "close map entry");
        }
        check(sd_bus_message_close_container(m_), "close map");
        check(sd_bus_message_close_container(m_), "close variant");
    }

    void variant(const Value& value) {
        const auto& v = value.get();
        if (const auto* b = std::get_if<bool>(&v)) {
            int x = *b;
            check(sd_bus_message_append(m_, "v", "b", x), "append variant");
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
            check(sd_bus_message_append(m_, "v", "x", *i), "append variant");
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            check(sd_bus_message_append(m_, "v", "s", s->c_str()), "append variant");
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
            check(sd_bus_message_open_container(m_, 'v', "as"), "open variant");
            strings(*list);
            check(sd_bus_message_close_container(m_), "close variant");
        } else if (const auto* data = std::get_if<Bytes>(&v)) {
            check(sd_bus_message_open_container(m_, 'v', "ay"), "open variant");
            bytes(*data);
            check(sd_bus_message_close_container(m_), "close variant");
        } else if (const auto* md = std::get_if<ManufacturerData>(&v)) {
            byte_map(*md, "a{qv}", "qv", [this](std::uint16_t k) {
                check(sd_bus_message_append_basic(m_, 'q', &k), "append key");
            });
        } else if (const auto* sd = std::get_if<ServiceData>(&v)) {
            byte_map(*sd, "a{sv}", "sv", [this](const std::string& k) { string(k); });
        }
    }

    sd_bus_message* m_ = nullptr;
};

class Reply {
public:
    explicit Reply(sd_bus_message* m) : m_(m) {}
    ~Reply() { sd_bus_message_unref(m_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    sd_bus_message* get() const { return m_; }

    std::string path() {
        const char* p = nullptr;
        check(sd_bus_message_read_basic(m_, 'o', &p), "read path");
        return p;
    }
    bool boolean() {
        int b = 0;
        check(sd_bus_message_read_basic(m_, 'b', &b), "read boolean");
        return b != 0;
    }

private:
    sd_bus_message* m_;
};

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::string device_path(const std::string& adapter, const std::string& address) {
    std::string tail = address;
    for (char& c : tail) {
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return adapter + "/dev_" + tail;
}

MockBus::MockBus(Options options) : options_(options) {
    char pattern[] = "/tmp/vora-bluez-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    }
    dir_ = pattern;
    try {
        start_daemon();
        if (const char* previous = std::getenv(address_variable)) {
            had_previous_address_ = true;
            previous_address_ = previous;
        }
        setenv(address_variable, address_.c_str(), 1);
        connect_control();
        if (options_.start_mock) {
            start_mock();
        }
    } catch (...) {
        teardown();
        throw;
    }
}

MockBus::~MockBus() { teardown(); }

void MockBus::teardown() {
    disconnect_control();
    stop_process(mock_pid_, stop_bound);
    stop_process(daemon_pid_, stop_bound);
    if (!address_.empty()) {
        if (had_previous_address_) {
            setenv(address_variable, previous_address_.c_str(), 1);
        } else {
            unsetenv(address_variable);
        }
        address_.clear();
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

void MockBus::start_daemon() {
    const std::string config = dir_ + "/bus.conf";
    {
        std::ofstream out(config);
        out << bus_config(dir_, options_.deny_bluez);
        if (!out) {
            fail("cannot write " + config);
        }
    }
    Pipe ready;
    const std::string log = dir_ + "/dbus-daemon.log";
    daemon_pid_ = spawn({VORA_DBUS_DAEMON, "--config-file=" + config, "--nofork", "--nopidfile",
                         "--print-address=3"},
                        ready.write, log);
    ready.close_write();
    address_ = read_line(ready.read, start_bound);
    if (address_.empty()) {
        fail("dbus-daemon did not start: " + file_text(log));
    }
}

void MockBus::start_mock(const std::string& version) {
    if (mock_pid_ > 0) {
        fail("the mock is running already");
    }
    Pipe ready;
    mock_pid_ = spawn({VORA_PYTHON3, VORA_BLUEZ_MOCK_SCRIPT, "--address", address_, "--ready-fd", "3", "--version",
                       version.empty() ? options_.bluez_version : version},
                      ready.write, "");
    ready.close_write();
    if (read_line(ready.read, start_bound) != "ready") {
        stop_process(mock_pid_, stop_bound);
        fail("the mock did not start (its error is above)");
    }
}

void MockBus::stop_mock() {
    if (mock_pid_ <= 0) {
        return;
    }
    Reply(Message(control_, "Quit").call(control_));
    stop_process(mock_pid_, stop_bound);
}

void MockBus::kill_mock() {
    if (mock_pid_ <= 0) {
        return;
    }
    ::kill(mock_pid_, SIGKILL);
    stop_process(mock_pid_, stop_bound);
}

// SIGTERM unless it has exited already, SIGKILL after `bound`; reaped.
void MockBus::stop_process(pid_t& pid, std::chrono::milliseconds bound) {
    if (pid <= 0) {
        return;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        const bool gone = wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, bound);
        if (!gone) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    pid = -1;
}

void MockBus::connect_control() {
    check(sd_bus_new(&control_), "sd_bus_new");
    check(sd_bus_set_address(control_, address_.c_str()), "sd_bus_set_address");
    check(sd_bus_set_bus_client(control_, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(control_), "sd_bus_start");
}

void MockBus::disconnect_control() {
    if (control_ != nullptr) {
        sd_bus_flush_close_unref(control_);
        control_ = nullptr;
    }
}

std::string MockBus::add_adapter(const std::string& id, const Props& props) {
    Message m(control_, "AddAdapter");
    m.string(id).props(props);
    return Reply(m.call(control_)).path();
}

void MockBus::remove_adapter(const std::string& adapter) {
    Message m(control_, "RemoveAdapter");
    m.path(adapter);
    Reply(m.call(control_));
}

void MockBus::set_properties(const std::string& path, const std::string& interface, const Props& props) {
    Message m(control_, "SetProperties");
    m.path(path).string(interface).props(props);
    Reply(m.call(control_));
}

void MockBus::set_adapter(const std::string& adapter, const Props& props) {
    set_properties(adapter, "org.bluez.Adapter1", props);
}

void MockBus::invalidate_properties(const std::string& path, const std::string& interface,
                                    const std::vector<std::string>& names) {
    Message m(control_, "InvalidateProperties");
    m.path(path).string(interface).strings(names);
    Reply(m.call(control_));
}

std::string MockBus::add_device(const std::string& adapter, const std::string& address, const Props& props) {
    Message m(control_, "AddDevice");
    m.path(adapter).string(address).props(props);
    return Reply(m.call(control_)).path();
}

std::string MockBus::advertise(const std::string& adapter, const std::string& address, int rssi,
                               const Props& props) {
    if (rssi < INT16_MIN || rssi > INT16_MAX) {
        fail("RSSI out of range");
    }
    Message m(control_, "Advertise");
    m.path(adapter).string(address).int16(static_cast<std::int16_t>(rssi)).props(props);
    return Reply(m.call(control_)).path();
}

void MockBus::set_behaviour(const std::string& path, const Props& options) {
    Message m(control_, "SetBehaviour");
    m.path(path).props(options);
    Reply(m.call(control_));
}

std::string MockBus::add_service(const std::string& device, const std::string& uuid, bool primary) {
    Message m(control_, "AddService");
    m.path(device).string(uuid).boolean(primary);
    return Reply(m.call(control_)).path();
}

std::string MockBus::add_characteristic(const std::string& service, const std::string& uuid,
                                        const std::vector<std::string>& flags, const Bytes& value) {
    Message m(control_, "AddCharacteristic");
    m.path(service).string(uuid).strings(flags).bytes(value);
    return Reply(m.call(control_)).path();
}

void MockBus::set_remote_value(const std::string& characteristic, const Bytes& value) {
    Message m(control_, "SetRemoteValue");
    m.path(characteristic).bytes(value);
    Reply(m.call(control_));
}

void MockBus::remove_object(const std::string& path) {
    Message m(control_, "RemoveObject");
    m.path(path);
    Reply(m.call(control_));
}

bool MockBus::notify(const std::string& characteristic, const Bytes& value) {
    Message m(control_, "Notify");
    m.path(characteristic).bytes(value);
    return Reply(m.call(control_)).boolean();
}

void MockBus::disconnect(const std::string& device, const std::string& reason, const std::string& message) {
    Message m(control_, "Disconnect");
    m.path(device).string(reason).string(message);
    Reply(m.call(control_));
}

void MockBus::vanish(const std::string& device) {
    Message m(control_, "Vanish");
    m.path(device);
    Reply(m.call(control_));
}

void MockBus::fail_next(const std::string& member, const std::string& path, const std::string& error,
                        const std::string& message) {
    Message m(control_, "FailNext");
    m.string(member).string(path).string(error).string(message);
    Reply(m.call(control_));
}

void MockBus::hold_next(const std::string& member, const std::string& path) {
    Message m(control_, "HoldNext");
    m.string(member).string(path);
    Reply(m.call(control_));
}

bool MockBus::release(const std::string& member, const std::string& path, const std::string& error,
                      const std::string& message) {
    Message m(control_, "Release");
    m.string(member).string(path).string(error).string(message);
    return Reply(m.call(control_)).boolean();
}

std::vector<Call> MockBus::call_log() {
    Reply reply(Message(control_, "CallLog").call(control_));
    std::vector<Call> out;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(osssss)"), "read call log");
    const char* f[6] = {};
    int r;
    while ((r = sd_bus_message_read(reply.get(), "(osssss)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5])) > 0) {
        out.push_back(Call{f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    check(r, "read call log entry");
    check(sd_bus_message_exit_container(reply.get()), "read call log");
    return out;
}

void MockBus::clear_call_log() { Reply(Message(control_, "ClearCallLog").call(control_)); }

std::vector<Call> MockBus::calls(const std::string& member, const std::string& path) {
    std::vector<Call> out;
    for (auto& c : call_log()) {
        if (c.member == member && (path.empty() || c.path == path)) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

bool MockBus::wait_for_calls(const std::string& member, std::size_t count, const std::string& path,
                             std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            std::size_t done = 0;
            for (const auto& c : calls(member, path)) {
                done += c.outcome != "pending";
            }
            return done >= count;
        },
        bound);
}

}  // namespace vora::bluez_mock
