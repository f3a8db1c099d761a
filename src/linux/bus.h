// The backend's side of sd-bus: owning handles, reading the values BlueZ
// sends (property dictionaries, object trees) and making method calls whose
// replies come back as callables. Everything here runs on the worker, the
// only thread that touches the bus.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "core/byte_view.h"

namespace vora::detail {

// A D-Bus error as it arrived: its name and message, both possibly empty.
struct BusError {
    std::string name;
    std::string message;
    explicit operator bool() const { return !name.empty(); }
};

// The error of a reply, or none for a method return.
BusError error_of(sd_bus_message* reply);

// A failed sd-bus call's negative errno as a BusError of its own.
BusError errno_error(int negative_errno);

// One service data or manufacturer entry as the property holds it.
template <class Key>
struct KeyedBytes {
    Key key;
    std::vector<std::uint8_t> bytes;
};

// The same entry as the message holds it: the key and the bytes point into
// the message read.
template <class Key>
struct KeyedView {
    Key key;
    ByteView bytes;
};

// `kept` made the entries of `read`, in their order. A device sends the same
// data advertisement after advertisement: while it does, nothing is copied.
template <class Key, class ViewKey>
void keep_entries(std::vector<KeyedBytes<Key>>& kept, const std::vector<KeyedView<ViewKey>>& read) {
    kept.resize(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        KeyedBytes<Key>& entry = kept[i];
        const ByteView bytes = read[i].bytes;
        if (entry.key != read[i].key) entry.key = Key(read[i].key);
        if (entry.bytes.size() != bytes.size ||
            (bytes.size && std::memcmp(entry.bytes.data(), bytes.data, bytes.size) != 0))
            entry.bytes.assign(bytes.data, bytes.data + bytes.size);
    }
}

// The properties of one interface that the backend reads; each is set
// only when the dictionary carried it. `invalidated` lists the names a
// change signal declared gone. Service and manufacturer data are views into
// the message they were read from, valid only as long as it is: a record
// is used while its message is handled and then dropped.
struct Properties {
    // Adapter1
    std::optional<bool> powered;
    std::optional<std::string> power_state;
    std::optional<std::vector<std::string>> roles;
    // Device1
    std::optional<std::string> address;
    std::optional<std::string> address_type;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::optional<std::vector<std::string>> uuids;
    std::optional<std::vector<KeyedView<std::string_view>>> service_data;
    std::optional<std::vector<KeyedView<std::uint16_t>>> manufacturer_data;
    std::optional<bool> connected;
    std::optional<bool> services_resolved;
    std::optional<std::string> adapter;  // object path
    // GattService1 / GattCharacteristic1
    std::optional<std::string> uuid;
    std::optional<std::string> device;   // object path
    std::optional<std::string> service;  // object path
    std::optional<std::vector<std::string>> flags;
    std::optional<std::vector<std::uint8_t>> value;
    std::optional<bool> notifying;

    std::vector<std::string> invalidated;

    bool was_invalidated(const char* name) const;
};

// The interfaces of one object with their properties, by interface name.
using Interfaces = std::map<std::string, Properties>;

// Readers, each at the message's current position; a negative errno when
// the message does not have the expected shape.
int read_properties(sd_bus_message* m, Properties& out);            // a{sv}
int read_interfaces(sd_bus_message* m, Interfaces& out);            // a{sa{sv}}
int read_interface_names(sd_bus_message* m, std::vector<std::string>& out);  // as
int read_bytes(sd_bus_message* m, std::vector<std::uint8_t>& out);  // ay

// A message reference that unrefs itself.
class Message {
public:
    Message() = default;
    explicit Message(sd_bus_message* m) : m_(m) {}
    Message(Message&& other) noexcept : m_(other.m_) { other.m_ = nullptr; }
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { sd_bus_message_unref(m_); }
    sd_bus_message* get() const { return m_; }
    sd_bus_message** out() { return &m_; }

private:
    sd_bus_message* m_ = nullptr;
};

using ReplyHandler = std::function<void(sd_bus_message* reply)>;

// Sends `call` and hands its reply (or the error the bus made up for it: a
// timeout, a vanished peer, the connection gone) to `on_reply` while the bus
// is processed. The handler lives in a slot the bus owns and is destroyed
// with it, so no reply comes after the bus is closed.
int call_async(sd_bus* bus, sd_bus_message* call, ReplyHandler on_reply);

// A method call on org.bluez, for the caller to append arguments to.
int new_call(sd_bus* bus, Message& out, const std::string& path, const char* interface, const char* member);

} // namespace vora::detail
