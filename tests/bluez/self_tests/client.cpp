#include "client.h"

#include <cstring>
#include <stdexcept>

namespace vora::bluez_mock::testing {
namespace {

constexpr std::uint64_t timeout_usec = 30'000'000;

void check(int r, const char* what) {
    if (r < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
    }
}

std::string render_basic(sd_bus_message* m, char type) {
    union {
        int b;
        std::uint8_t y;
        std::int16_t n;
        std::uint16_t q;
        std::int32_t i;
        std::uint32_t u;
        std::int64_t x;
        std::uint64_t t;
        double d;
        const char* s;
    } v;
    check(sd_bus_message_read_basic(m, type, &v), "read basic");
    switch (type) {
        case 'b': return v.b ? "true" : "false";
        case 'y': {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x", v.y);
            return buf;
        }
        case 'n': return std::to_string(v.n);
        case 'q': return std::to_string(v.q);
        case 'i': return std::to_string(v.i);
        case 'u': return std::to_string(v.u);
        case 'x': return std::to_string(v.x);
        case 't': return std::to_string(v.t);
        case 'd': return std::to_string(v.d);
        case 's': return std::string("\"") + v.s + "\"";
        default: return v.s;  // o, g
    }
}

// One complete value at the read position.
std::string render_one(sd_bus_message* m) {
    char type;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, &type, &contents), "peek");
    if (type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_VARIANT || type == SD_BUS_TYPE_STRUCT ||
        type == SD_BUS_TYPE_DICT_ENTRY) {
        check(sd_bus_message_enter_container(m, type, contents), "enter");
        std::string inner;
        bool first = true;
        while (sd_bus_message_at_end(m, false) == 0) {
            if (!first) {
                inner += type == SD_BUS_TYPE_DICT_ENTRY ? ": " : ", ";
            }
            first = false;
            inner += render_one(m);
        }
        check(sd_bus_message_exit_container(m), "exit");
        switch (type) {
            case SD_BUS_TYPE_VARIANT: return "<" + inner + ">";
            case SD_BUS_TYPE_STRUCT: return "(" + inner + ")";
            case SD_BUS_TYPE_DICT_ENTRY: return inner;
            default: return (contents[0] == '{' ? "{" : "[") + inner + (contents[0] == '{' ? "}" : "]");
        }
    }
    return render_basic(m, type);
}

}  // namespace

std::string render(sd_bus_message* m) {
    std::string out;
    while (sd_bus_message_at_end(m, false) == 0) {
        if (!out.empty()) {
            out += " ";
        }
        out += render_one(m);
    }
    return out;
}

Client::Client(const std::string& address) {
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address.c_str()), "set address");
    check(sd_bus_set_bus_client(bus_, 1), "bus client");
    check(sd_bus_start(bus_), "start");
    check(sd_bus_add_match(bus_, &match_, "type='signal',sender='org.bluez'", &Client::on_signal, this), "match");
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), "unique name");
    unique_name_ = unique;
}

Client::~Client() {
    sd_bus_slot_unref(match_);
    sd_bus_flush_close_unref(bus_);
}

int Client::on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* client = static_cast<Client*>(self);
    client->signals.push_back(Signal{sd_bus_message_get_path(m), sd_bus_message_get_member(m), render(m)});
    return 0;
}

Outcome Client::call(const std::string& path, const std::string& interface, const std::string& member,
                     const Build& build, const Read& read) {
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_method_call(bus_, &m, "org.bluez", path.c_str(), interface.c_str(), member.c_str()),
          "new call");
    if (build) {
        build(m);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus_, m, timeout_usec, &error, &reply);
    sd_bus_message_unref(m);
    Outcome out;
    out.answered = true;
    if (r < 0) {
        out.error = error.name ? error.name : "errno";
        out.message = error.message ? error.message : std::strerror(-r);
    } else if (read) {
        read(reply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return out;
}

std::shared_ptr<Outcome> Client::start(const std::string& path, const std::string& interface,
                                       const std::string& member, const Build& build) {
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_method_call(bus_, &m, "org.bluez", path.c_str(), interface.c_str(), member.c_str()),
          "new call");
    if (build) {
        build(m);
    }
    auto out = std::make_shared<Outcome>();
    struct Holder {
        std::shared_ptr<Outcome> out;
        const Client* client;
    };
    // The slot is floating: it lives until the answer (or the connection).
    auto* holder = new Holder{out, this};
    const int r = sd_bus_call_async(
        bus_, nullptr, m,
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
            auto* h = static_cast<Holder*>(data);
            h->out->answered = true;
            h->out->signals_before = h->client->signals.size();
            if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
                h->out->error = e->name;
                h->out->message = e->message ? e->message : "";
            }
            delete h;
            return 0;
        },
        holder, timeout_usec);
    sd_bus_message_unref(m);
    if (r < 0) {
        delete holder;
        check(r, "call async");
    }
    return out;
}

bool Client::pump_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        check(r, "process");
        if (condition()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        check(sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count())), "wait");
    }
}

void Client::settle() {
    // bluetoothd's signals are sent before its reply to a later call; a
    // Ping to it comes back after them.
    check(sd_bus_call_method(bus_, "org.bluez", "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, ""),
          "ping");
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    check(r, "process");
}

std::vector<std::string> Client::texts(const std::string& member, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& s : signals) {
        if (s.member == member && (path.empty() || s.path == path)) {
            out.push_back(s.text);
        }
    }
    return out;
}

std::string Client::get_string(const std::string& path, const std::string& interface, const std::string& name) {
    std::string value;
    const auto out = call(path, "org.freedesktop.DBus.Properties", "Get",
                          [&](sd_bus_message* m) { check(sd_bus_message_append(m, "ss", interface.c_str(),
                                                                               name.c_str()), "append"); },
                          [&](sd_bus_message* m) { value = render(m); });
    if (!out.error.empty()) {
        throw std::runtime_error(out.error + ": " + out.message);
    }
    return value;
}

bool Client::get_bool(const std::string& path, const std::string& interface, const std::string& name) {
    const std::string v = get_string(path, interface, name);
    if (v != "<true>" && v != "<false>") {
        throw std::runtime_error("not a boolean: " + v);
    }
    return v == "<true>";
}

Build options(const std::vector<std::pair<std::string, std::string>>& string_options) {
    return [string_options](sd_bus_message* m) {
        check(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
        for (const auto& [k, v] : string_options) {
            check(sd_bus_message_append(m, "{sv}", k.c_str(), "s", v.c_str()), "append");
        }
        check(sd_bus_message_close_container(m), "close");
    };
}

Build discovery_filter(bool rssi_as_int16) {
    return [rssi_as_int16](sd_bus_message* m) {
        check(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
        check(sd_bus_message_append(m, "{sv}", "Transport", "s", "le"), "append");
        check(sd_bus_message_append(m, "{sv}", "DuplicateData", "b", 1), "append");
        if (rssi_as_int16) {
            check(sd_bus_message_append(m, "{sv}", "RSSI", "n", std::int16_t{-90}), "append");
        } else {
            check(sd_bus_message_append(m, "{sv}", "RSSI", "i", std::int32_t{-90}), "append");
        }
        check(sd_bus_message_close_container(m), "close");
    };
}

Build bytes_and_type(const Bytes& value, const std::string& type) {
    return [value, type](sd_bus_message* m) {
        check(sd_bus_message_append_array(m, 'y', value.data(), value.size()), "append");
        options({{"type", type}})(m);
    };
}

Read read_bytes(Bytes& out) {
    return [&out](sd_bus_message* m) {
        const void* data = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read_array(m, 'y', &data, &size), "read bytes");
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.assign(p, p + size);
    };
}

}  // namespace vora::bluez_mock::testing
