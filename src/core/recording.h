// Recordings: what a session saw, one JSON object a line (docs/recordings.md).
// The first line names the format and its version; every other line is one
// event with its time in seconds from the start. This unit writes lines and
// reads a whole file back, refusing it, with the line named, when it is
// truncated, of a newer version or malformed: a refused file gives nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"

namespace vora::recording {

// 2: the script's scans (scan_started, scan_stopped) and operations
// (op_requested) are recorded too.
constexpr std::int64_t format_version = 2;

// A JSON value, as much of it as the format uses.
struct Value {
    enum class Type { null, boolean, number, text, array, object } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> fields;

    const Value* field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? nullptr : &found->second;
    }
};

// One event of a recording.
struct Entry {
    double time = 0;
    std::string event;  // the Events operation: "device_found", "value_received", ...
    std::string id;     // the device, where the event has one
    Value line;         // the whole line
};

struct Parsed {
    std::vector<Entry> entries;
    std::string error;  // "line N: why", empty when the file was read
};

// The lines of a file of this format, each ending in '\n'.
std::string header_line();
std::string event_line(double time, const std::string& event, const std::vector<std::pair<std::string, std::string>>& json_fields);
std::string json_text(const std::string& text);
std::string hex_of(const std::vector<std::uint8_t>& bytes);
bool bytes_of_hex(const std::string& hex, std::vector<std::uint8_t>& bytes);

// Reads a whole file's text.
Parsed parse(std::string_view text);

} // namespace vora::recording

namespace vora::recording {

// An Events sink that passes every event on to `inner` and, while a
// recording runs, writes it to a spool file beside the recording's
// (`<path>.part`), so that a long session holds nothing in memory. The
// recording itself is written from the spool when it stops: only then is it
// known which devices the game connected, whose addresses the file keeps.
// Every other device's id is replaced by a made-up one, the same for all its
// lines, unless all addresses are asked for. start and stop run on any
// thread, the events on the backend's worker.
class Tap final : public Events {
public:
    explicit Tap(std::shared_ptr<Events> inner) : inner(std::move(inner)) {}

    // False when a recording runs already.
    bool start(const std::string& path, bool all_addresses);
    // Writes the file and removes the spool; "" or why it could not be
    // written. Nothing when no recording runs. A recording still running
    // when the tap goes is written then.
    std::string stop();
    ~Tap() override;

    void adapter_state_changed(std::int32_t state) override;
    void device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                      const AdvertData& adv) override;
    void connection_changed(const std::string& id, bool connected, const std::string& reason) override;
    void services_discovered(const std::string& id, const std::vector<ServiceInfo>& services) override;
    void value_received(const std::string& id, const std::string& char_uuid,
                        const std::vector<std::uint8_t>& bytes) override;
    void op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) override;
    void diagnostic(const std::string& text) override;

    // The script's own requests, which a replay reads what it plays by: its
    // scans, which the reports heard are timed from, and its operations,
    // which say whose answer a value was. `op` is "read", "write",
    // "write_no_response", "subscribe" or "unsubscribe".
    void scan_started(const std::vector<std::string>& service_uuids);
    void scan_stopped();
    void op_requested(const std::string& id, std::int32_t op_id, const char* op, const std::string& char_uuid);

private:
    void keep(const std::string& event, const std::string& id, std::vector<std::pair<std::string, std::string>> fields);

    const std::shared_ptr<Events> inner;
    // Read before an event is put into words, so that a session that never
    // records pays one load per event and nothing else.
    std::atomic<bool> recording{false};
    std::mutex mutex;
    bool running = false;
    bool all = false;
    std::string file;
    double started_at = 0;
    // One line an event: its time, its name, its id as JSON text ("" for
    // none) and its other fields as JSON, apart by tabs (JSON texts carry
    // none unescaped).
    std::ofstream spool;
    std::set<std::string> connected;  // ids the game connected during the recording, as JSON texts
};

} // namespace vora::recording
