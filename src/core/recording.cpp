/*
 * Turns Bluetooth session events into lines of JSON and reads such lines back into checked
 * entries. Reading runs from parse, which cuts the text at newlines, through the recursive Reader,
 * which builds a Value, to check_event, which holds that Value against a table of fields. Writing
 * goes through a spool: Tap's event methods hand their fields to keep, which appends a
 * tab-separated line under the mutex, and stop rewrites the spool as the final file. The atomic
 * flag is a quick gate ahead of that; running, read under the mutex, decides whether a line is
 * kept. json_text escapes tabs and newlines, which is what lets the spool use both as separators.
 */
#include "core/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace vora::recording {

namespace {

// Bounds of what a line may hold, so that a hostile file cannot make the
// reader recurse or allocate without limit.
constexpr int max_depth = 16;
// 1,048,576 bytes, the newline not counted. parse checks it before a Reader sees the line.
constexpr std::size_t max_line = 1 << 20;

// A recursive-descent reader over one line. Every method moves the shared position `at` forward
// and returns false on failure, which callers pass straight up; after a failure `at` and the
// output are left half way and only `error` is of use. It keeps a view, so the text must outlive
// it.
class Reader {
public:
    explicit Reader(std::string_view text) : text(text) {}

    // Picks the reader by the first character; what starts no other kind goes to number, which
    // refuses it if it has no digits. The outermost value has depth 0 and each object or array
    // adds one for what it holds, so the 1 in {"a":{"b":1}} is read at depth 2. A value at depth
    // 16 still passes and one at 17 fails, plain values included.
    bool value(Value& out, int depth = 0) {
        skip_space();
        if (depth > max_depth) return fail("nested too deeply");
        if (at >= text.size()) return fail("a value is missing");
        const char c = text[at];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = Value::Type::text;
            return string(out.text);
        }
        if (c == 't' || c == 'f' || c == 'n') return word(out);
        return number(out);
    }

    // value stops right after the value it read, so the caller needs this to notice trailing text,
    // as in {} {}.
    bool at_end() {
        skip_space();
        return at == text.size();
    }

    std::string error;

private:
    // Only the first reason is kept. It always returns false, so that a caller can report and
    // leave in one statement.
    bool fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }
    // A carriage return counts as space, so lines ending in "\r\n" read too; '\n' need not,
    // because parse has already cut the text there.
    void skip_space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    }
    // Skips spaces even when the character is not there, and consumes the character only on a
    // match.
    bool take(char c) {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool object(Value& out, int depth) {
        out.type = Value::Type::object;
        ++at;
        // The empty object is settled here, because the loop below demands a name on every turn.
        // That also refuses a trailing comma: after {"a":1, the next turn finds '}' where a name
        // must start.
        if (take('}')) return true;
        do {
            skip_space();
            std::string name;
            if (at >= text.size() || text[at] != '"') return fail("a field name is missing");
            if (!string(name)) return false;
            if (!take(':')) return fail("':' is missing after \"" + name + "\"");
            Value item;
            if (!value(item, depth + 1)) return false;
            // emplace leaves an existing field alone and reports it, so a repeated name is refused
            // and neither value silently wins.
            if (!out.fields.emplace(name, std::move(item)).second) return fail("\"" + name + "\" is given twice");
        } while (take(','));
        return take('}') || fail("'}' is missing");
    }
    bool array(Value& out, int depth) {
        out.type = Value::Type::array;
        ++at;
        if (take(']')) return true;
        do {
            Value item;
            // After a trailing comma, as in [1,], value meets ']' and fails, so no empty item can
            // slip in.
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
        } while (take(','));
        return take(']') || fail("']' is missing");
    }
    // Expects `at` on the opening quote and appends to `out`, so callers pass an empty string. On
    // success `at` is just past the closing quote.
    bool string(std::string& out) {
        ++at;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of 0x80 and up, which carry UTF-8,
            // would otherwise be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unclosed
            // string, without a read past the end.
            if (at >= text.size()) break;
            const char e = text[at++];
            switch (e) {
                case '"': case '\\': case '/': out.push_back(e); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // `at` is already past the 'u' here, so the four digits must fit between it
                    // and the end of the line.
                    if (at + 4 > text.size()) return fail("a \\u escape is cut short");
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text[at++];
                        // Each digit pushes the earlier ones up four bits: "00e9" ends as 0xE9.
                        code <<= 4;
                        if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
                        else return fail("a \\u escape is not hexadecimal");
                    }
                    // UTF-8 of the code unit; a lone surrogate is kept as its three bytes.
                    if (code < 0x80) {
                        out.push_back(static_cast<char>(code));
                    } else if (code < 0x800) {
                        // Two bytes, the upper five bits and then the lower six: 0xE9 gives C3 A9.
                        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                    } else {
                        // Three bytes of four, six and six bits: 0x20AC gives E2 82 AC.
                        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                    }
                    break;
                }
                default: return fail("an unknown escape in a string");
            }
        }
        return fail("a string is not closed");
    }
    bool word(Value& out) {
        // substr clamps at the end of the text, so a word cut short, such as "tru", compares
        // unequal and nothing is read out of bounds.
        const auto next = [&](std::string_view w) { return text.substr(at, w.size()) == w; };
        if (next("true")) {
            out.type = Value::Type::boolean;
            out.boolean = true;
            at += 4;
        } else if (next("false")) {
            // `boolean` is not set because it starts out false; this counts on `out` being a fresh
            // Value, as parse, object and array make it.
            out.type = Value::Type::boolean;
            at += 5;
        } else if (next("null")) {
            out.type = Value::Type::null;
            at += 4;
        } else {
            return fail("an unknown word");
        }
        return true;
    }
    // Walks over sign, digits, fraction and exponent first and converts only the span that
    // matched. This keeps out forms that strtod would take by itself, such as "inf" or
    // hexadecimal.
    bool number(Value& out) {
        const std::size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        const std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return fail("a value is not JSON");
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t fraction = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == fraction) return fail("a number has no digits after '.'");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            const std::size_t exponent = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == exponent) return fail("a number has no exponent digits");
        }
        out.type = Value::Type::number;
        // The copy gives strtod the terminating zero that a string_view does not promise.
        out.number = std::strtod(std::string(text.substr(start, at - start)).c_str(), nullptr);
        // A number too large for a double, such as 1e999, becomes infinity in strtod and is
        // refused here, so later checks can count on finite values.
        if (!std::isfinite(out.number)) return fail("a number is out of range");
        return true;
    }

    std::string_view text;
    std::size_t at = 0;
};

using Type = Value::Type;

// What each event carries: its fields and their types.
const std::map<std::string, std::vector<std::pair<std::string, Type>>>& event_fields() {
    // Built on the first call and kept to the end of the program, so the reference handed out
    // stays valid.
    static const std::map<std::string, std::vector<std::pair<std::string, Type>>> table = {
        {"adapter_state_changed", {{"state", Type::number}}},
        {"device_found", {{"id", Type::text}, {"name", Type::text}, {"rssi", Type::number},
                          {"service_uuids", Type::array}, {"service_data", Type::object},
                          {"manufacturer_data", Type::text}, {"connectable", Type::boolean}}},
        {"connection_changed", {{"id", Type::text}, {"connected", Type::boolean}, {"reason", Type::text}}},
        {"services_discovered", {{"id", Type::text}, {"services", Type::array}}},
        {"value_received", {{"id", Type::text}, {"char_uuid", Type::text}, {"bytes", Type::text}}},
        {"op_completed", {{"id", Type::text}, {"op_id", Type::number}, {"ok", Type::boolean}, {"error", Type::text}}},
        {"diagnostic", {{"text", Type::text}}},
        {"scan_started", {{"service_uuids", Type::array}}},
        {"scan_stopped", {}},
        {"op_requested", {{"id", Type::text}, {"op_id", Type::number}, {"op", Type::text}, {"char_uuid", Type::text}}},
    };
    return table;
}

std::string line_error(std::size_t line, const std::string& why) { return "line " + std::to_string(line) + ": " + why; }

// The checks of one event line beyond its JSON; "" when it is well formed.
std::string check_event(const Value& line, Entry& entry) {
    if (line.type != Type::object) return "not a JSON object";
    const Value* time = line.field("t");
    // A fraction is fine and zero is allowed; that times do not run backwards from line to line is
    // checked in parse, which knows the previous entry.
    if (!time || time->type != Type::number || time->number < 0) return "\"t\" is not a time in seconds";
    const Value* event = line.field("event");
    if (!event || event->type != Type::text) return "\"event\" is missing";
    const auto kind = event_fields().find(event->text);
    if (kind == event_fields().end()) return "\"" + event->text + "\" is not an event";
    for (const auto& [name, type] : kind->second) {
        // Only the listed fields are demanded. A field the table does not name is no error and
        // stays reachable through Entry::line.
        const Value* field = line.field(name);
        if (!field || field->type != type) return "\"" + name + "\" of " + event->text + " is missing or of the wrong type";
    }
    // Scratch space: only whether the text decodes matters here, and the decoded bytes are
    // dropped. An empty text passes as zero bytes.
    std::vector<std::uint8_t> bytes;
    for (const char* hex : {"bytes", "manufacturer_data"})
        if (const Value* field = line.field(hex); field && !bytes_of_hex(field->text, bytes))
            return std::string("\"") + hex + "\" is not hexadecimal bytes";
    entry.time = time->number;
    entry.event = event->text;
    // For an event without an id, such as scan_stopped, Entry::id stays empty.
    if (const Value* id = line.field("id")) entry.id = id->text;
    return {};
}

} // namespace

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Taken as unsigned so that UTF-8 bytes do not compare as negative and end up escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            // An escape takes six characters and the terminating zero, so eight is enough.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Two lower-case digits a byte, high half first: 0x3F gives "3f". No bytes give "".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// The reverse of hex_of, taking upper-case digits too. An odd length leaves `bytes` untouched, but
// a bad digit further on leaves the bytes decoded before it, so use them only when this returns
// true.
bool bytes_of_hex(const std::string& hex, std::vector<std::uint8_t>& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char h = hex[j];
            // Both digits shift into one value: "3f" gives 3, then 3 * 16 + 15 = 63.
            value <<= 4;
            if (h >= '0' && h <= '9') value |= h - '0';
            else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
            else return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// The format name must stay equal to the one parse compares with, or files written here would be
// refused.
std::string header_line() {
    return "{\"format\":\"vora_ble_recording\",\"version\":" + std::to_string(format_version) + "}\n";
}

// The second of each pair must already be JSON, because it goes in as it stands; only the names
// and the event are quoted here. Time 1.5, event "scan_started" and {"service_uuids", "[]"} give
// {"t":1.500000,"event":"scan_started","service_uuids":[]}.
std::string event_line(double time, const std::string& event,
                       const std::vector<std::pair<std::string, std::string>>& json_fields) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f", time < 0 ? 0.0 : time);
    std::string out = std::string("{\"t\":") + stamp + ",\"event\":" + json_text(event);
    for (const auto& [name, json] : json_fields) out += "," + json_text(name) + ":" + json;
    return out + "}\n";
}

Parsed parse(std::string_view text) {
    Parsed parsed;
    std::size_t line_number = 0;
    std::size_t at = 0;
    // Takes back the entries gathered so far, so a fault on the last line still gives the caller
    // none. It reads line_number when called and so names the current line.
    const auto refuse = [&](const std::string& why) {
        parsed.entries.clear();
        parsed.error = line_error(line_number, why);
        return parsed;
    };
    while (at < text.size()) {
        ++line_number;
        const std::size_t end = text.find('\n', at);
        // The last line needs its '\n' as well, which is how a file cut off in the middle of a
        // line is noticed.
        if (end == std::string_view::npos) return refuse("truncated: the line has no end");
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > max_line) return refuse("longer than " + std::to_string(max_line) + " bytes");
        Reader reader(line);
        Value value;
        if (!reader.value(value)) return refuse("not JSON: " + reader.error);
        if (!reader.at_end()) return refuse("not JSON: text after the object");
        if (line_number == 1) {
            // Looking fields up before the type check is harmless: a Value that is no object has
            // no fields and gives null.
            const Value* format = value.field("format");
            const Value* version = value.field("version");
            if (value.type != Type::object || !format || format->type != Type::text || format->text != "vora_ble_recording")
                return refuse("not a Vora BLE recording (no \"format\":\"vora_ble_recording\")");
            // Whole numbers from 1 up go on: 0 and 2.5 are refused here, while 3 passes and is
            // refused below as newer. Version 1 files are read by the same code as version 2.
            if (!version || version->type != Type::number || version->number < 1 ||
                version->number != std::floor(version->number))
                return refuse("\"version\" is not a version number");
            if (version->number > static_cast<double>(format_version)) {
                // Any size of number a file may hold, so printed as a double.
                char named[32];
                // A number such as 1e300 has far more digits than fit; snprintf then cuts the text
                // to 31 characters.
                std::snprintf(named, sizeof named, "%.0f", version->number);
                return refuse(std::string("version ") + named + " is newer than this library reads (" +
                              std::to_string(format_version) + ")");
            }
            continue;
        }
        Entry entry;
        const std::string why = check_event(value, entry);
        if (!why.empty()) return refuse(why);
        // Equal times are allowed, since two events can fall within the same microsecond of the
        // written stamp.
        if (!parsed.entries.empty() && entry.time < parsed.entries.back().time) return refuse("\"t\" goes back in time");
        // Moved only after check_event has copied time, event and id out of it.
        entry.line = std::move(value);
        parsed.entries.push_back(std::move(entry));
    }
    // An empty text never enters the loop; the number is set so that the message still names a
    // line, the first.
    if (line_number == 0) {
        line_number = 1;
        return refuse("empty: the format line is missing");
    }
    return parsed;
}

} // namespace vora::recording

#include <chrono>
#include <fstream>

namespace vora::recording {

namespace {

// The steady clock has no meaning as a date, but differences between two readings are not
// disturbed when the system time is changed.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

std::string json_texts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + json_text(texts[i]);
    return out + "]";
}

} // namespace

std::string spool_path(const std::string& path) { return path + ".part"; }

// A recording the game did not stop is written when its object goes.
Tap::~Tap() {
    // An exception leaving a destructor would end the program, so it is dropped here, and the
    // outcome stop returns goes unseen.
    try {
        stop();
    } catch (...) {
    }
}

// Sets up everything under the mutex. An event that already sees `recording` as true waits in keep
// until the spool is open and the start time is set. `connected` starts empty for each recording.
bool Tap::start(const std::string& path, bool all_addresses) {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) return false;
    running = true;
    recording.store(true, std::memory_order_release);
    all = all_addresses;
    file = path;
    started_at = now_seconds();
    connected.clear();
    // A spool that cannot be opened is told at the stop, as a file that
    // cannot be written would be.
    spool.open(spool_path(path), std::ios::binary | std::ios::trunc);
    return true;
}

// Takes what it needs out of the shared state under the lock, then does the file work on local
// copies, so that events arriving meanwhile are not held up by the copying.
std::string Tap::stop() {
    std::set<std::string> kept_ids;
    std::string path;
    bool every = false;
    bool spooled = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return {};
        running = false;
        recording.store(false, std::memory_order_release);
        // Flushed before the state is read, so that a write still in the buffer that fails is
        // counted too. The state also shows a spool that never opened.
        spool.flush();
        spooled = static_cast<bool>(spool);
        spool.close();
        kept_ids.swap(connected);
        path = file;
        every = all;
    }
    const std::string part = spool_path(path);
    // Every way out from here on goes through this, so the spool is removed after failures as
    // well.
    const auto finish = [&part](std::string outcome) {
        std::remove(part.c_str());
        return outcome;
    };
    if (!spooled) return finish("can't write " + part);
    std::ifstream in(part, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!in) return finish("can't read " + part);
    if (!out) return finish("can't open " + path);
    out << header_line();
    std::map<std::string, std::string> made_up;  // by the id's JSON text
    std::string line;
    while (std::getline(in, line)) {
        // The first three tabs part time, event, id and the remaining fields. If one is missing,
        // the search after it starts again from the beginning, so the results are tested together
        // below before any is used.
        const std::size_t event_at = line.find('\t');
        const std::size_t id_at = line.find('\t', event_at + 1);
        const std::size_t fields_at = line.find('\t', id_at + 1);
        if (event_at == std::string::npos || id_at == std::string::npos || fields_at == std::string::npos)
            return finish("can't read " + part);
        std::string id = line.substr(id_at + 1, fields_at - id_at - 1);
        // Ids are compared as JSON texts, the form in which both the spool and connection_changed
        // hold them. An event without an id has an empty one here and is left without.
        if (!id.empty() && !every && kept_ids.count(id) == 0) {
            // The lookup itself adds the entry, so size() below already counts this device: the
            // first gets F0:00:00:00:00:01 and the 300th F0:00:00:00:01:2C. Later lines with the
            // same id find the alias filled in.
            auto& alias = made_up[id];
            if (alias.empty()) {
                char text[18];
                std::snprintf(text, sizeof text, "F0:00:00:00:%02X:%02X", static_cast<unsigned>(made_up.size() >> 8) & 0xFF,
                              static_cast<unsigned>(made_up.size()) & 0xFF);
                alias = json_text(text);
            }
            id = alias;
        }
        out << "{\"t\":" << std::string_view(line).substr(0, event_at)
            << ",\"event\":" << std::string_view(line).substr(event_at + 1, id_at - event_at - 1);
        if (!id.empty()) out << ",\"id\":" << id;
        // The fields already begin with a comma, or are empty, so they can follow directly. A
        // spooled scan_stopped ends up as just its time and event.
        out << std::string_view(line).substr(fields_at + 1) << "}\n";
    }
    // Brings out write errors still waiting in the buffer before the stream's state decides the
    // result.
    out.flush();
    return finish(out ? std::string() : "can't write " + path);
}

// Appends one line to the spool. The values in `fields` must already be JSON; the event, the id
// and the field names are quoted here.
void Tap::keep(const std::string& event, const std::string& id, std::vector<std::pair<std::string, std::string>> fields) {
    std::lock_guard<std::mutex> lock(mutex);
    // The caller looked at the flag without the lock, so stop may have come in between; such an
    // event is left out. Nothing is written either once the spool has failed.
    if (!running || !spool) return;
    char stamp[32];
    // Read while the mutex is held, so stamps follow the order of the lines, as parse requires of
    // the finished file.
    std::snprintf(stamp, sizeof stamp, "%.6f", std::max(0.0, now_seconds() - started_at));
    spool << stamp << '\t' << json_text(event) << '\t' << (id.empty() ? std::string() : json_text(id)) << '\t';
    for (const auto& [name, json] : fields) spool << ',' << json_text(name) << ':' << json;
    spool << '\n';
}

void Tap::adapter_state_changed(std::int32_t state) {
    if (recording.load(std::memory_order_acquire)) keep("adapter_state_changed", "", {{"state", std::to_string(state)}});
    inner->adapter_state_changed(state);
}

void Tap::device_found(const std::string& id, const std::string& name, std::int32_t rssi, const AdvertData& adv) {
    // Without a recording the event goes straight on and none of the text below is built.
    if (!recording.load(std::memory_order_acquire)) return inner->device_found(id, name, rssi, adv);
    // Built by hand as an object from service uuid to its data in hex; with no service data it
    // stays {}.
    std::string service_data = "{";
    for (std::size_t i = 0; i < adv.service_data.size(); ++i)
        service_data += (i ? "," : "") + json_text(adv.service_data[i].uuid) + ":" + json_text(hex_of(adv.service_data[i].data));
    keep("device_found", id,
         {{"name", json_text(name)}, {"rssi", std::to_string(rssi)}, {"service_uuids", json_texts(adv.service_uuids)},
          {"service_data", service_data + "}"}, {"manufacturer_data", json_text(hex_of(adv.manufacturer_data))},
          {"connectable", json_bool(adv.connectable)}});
    inner->device_found(id, name, rssi, adv);
}

void Tap::connection_changed(const std::string& id, bool is_connected, const std::string& reason) {
    if (!recording.load(std::memory_order_acquire)) return inner->connection_changed(id, is_connected, reason);
    {
        // This block must end before keep is called, because keep locks the same mutex and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex);
        // Ids are only ever added: a device that disconnects again still counts as connected when
        // stop decides whose address to keep.
        if (running && is_connected) connected.insert(json_text(id));
    }
    keep("connection_changed", id, {{"connected", json_bool(is_connected)}, {"reason", json_text(reason)}});
    inner->connection_changed(id, is_connected, reason);
}

void Tap::services_discovered(const std::string& id, const std::vector<ServiceInfo>& services) {
    if (!recording.load(std::memory_order_acquire)) return inner->services_discovered(id, services);
    // One object a service, its characteristics nested inside, for example
    // [{"uuid":"180d","characteristics":[{"uuid":"2a37","props":["notify"]}]}]. Without services
    // the list is [].
    std::string list = "[";
    for (std::size_t i = 0; i < services.size(); ++i) {
        list += std::string(i ? "," : "") + "{\"uuid\":" + json_text(services[i].uuid) + ",\"characteristics\":[";
        for (std::size_t j = 0; j < services[i].characteristics.size(); ++j) {
            const auto& c = services[i].characteristics[j];
            list += std::string(j ? "," : "") + "{\"uuid\":" + json_text(c.uuid) + ",\"props\":" + json_texts(c.props) + "}";
        }
        list += "]}";
    }
    keep("services_discovered", id, {{"services", list + "]"}});
    inner->services_discovered(id, services);
}

void Tap::value_received(const std::string& id, const std::string& char_uuid, const std::vector<std::uint8_t>& bytes) {
    if (recording.load(std::memory_order_acquire)) keep("value_received", id, {{"char_uuid", json_text(char_uuid)}, {"bytes", json_text(hex_of(bytes))}});
    inner->value_received(id, char_uuid, bytes);
}

void Tap::op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) {
    if (recording.load(std::memory_order_acquire)) keep("op_completed", id,
         {{"op_id", std::to_string(op_id)}, {"ok", json_bool(ok)}, {"error", json_text(error)}});
    inner->op_completed(id, op_id, ok, error);
}

// This and the other two script requests are recorded only; unlike the event methods they pass
// nothing on to `inner`.
void Tap::scan_started(const std::vector<std::string>& service_uuids) {
    if (recording.load(std::memory_order_acquire)) keep("scan_started", "", {{"service_uuids", json_texts(service_uuids)}});
}

void Tap::scan_stopped() {
    if (recording.load(std::memory_order_acquire)) keep("scan_stopped", "", {});
}

void Tap::op_requested(const std::string& id, std::int32_t op_id, const char* op, const std::string& char_uuid) {
    if (recording.load(std::memory_order_acquire))
        keep("op_requested", id, {{"op_id", std::to_string(op_id)}, {"op", json_text(op)}, {"char_uuid", json_text(char_uuid)}});
}

void Tap::diagnostic(const std::string& text) {
    if (recording.load(std::memory_order_acquire)) keep("diagnostic", "", {{"text", json_text(text)}});
    inner->diagnostic(text);
}

} // namespace vora::recording
