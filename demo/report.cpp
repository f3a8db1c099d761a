/*
 * Turns engine values into readable text and prints the session's log to stdout. The free
 * functions do the conversion and know nothing of colour; the Report methods add the stamp, the
 * indent and, if enabled, the terminal colours. Report holds no state but the colour flag, so
 * lines appear in the order of the calls, and a detail or remark belongs to whatever stamped line
 * was printed before it.
 */
#include "report.h"

#include <cctype>
#include <cstdio>
#include <iostream>

namespace demo {

namespace {

constexpr const char* base_uuid_suffix = "-0000-1000-8000-00805f9b34fb";

// Fixed widths keep the columns straight: the stamp is 17 characters until the frame passes six
// digits or the time seven places.
std::string stamp(int frame, double time) {
    char text[32];
    std::snprintf(text, sizeof text, "%6d %7.2fs  ", frame, time);
    return text;
}

// Leaves at least one space after the text even when it fills or exceeds the width, so a long
// label never runs into its value.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

} // namespace

// The length is passed along so that a zero byte inside the string does not cut it short. The
// buffer is kept in a local because get_data points into it.
std::string text_of(const godot::String& value) {
    const godot::CharString bytes = value.utf8();
    return std::string(bytes.get_data(), static_cast<std::size_t>(bytes.length()));
}

std::string hex_of(const godot::PackedByteArray& bytes) {
    std::string text;
    // Room for a space, two digits and the terminator. Bytes 6 and 72 come out as "06 48", the
    // space being put before each pair but the first.
    char pair[4];
    for (int64_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string short_uuid(const std::string& uuid) {
    const std::string suffix = base_uuid_suffix;
    // Shortens 0000180d-0000-1000-8000-00805f9b34fb to 180D. The length test comes first because
    // compare throws if its start lies beyond the end. The suffix is matched in lower case, so a
    // UUID with capitals there is returned whole.
    if (uuid.size() == 36 && uuid.compare(0, 4, "0000") == 0 && uuid.compare(8, suffix.size(), suffix) == 0) {
        std::string digits = uuid.substr(4, 4);
        for (char& c : digits) {
            // toupper is undefined for negative values, which a plain char may hold; hence the
            // detour through unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return digits;
    }
    return uuid;
}

// Calls itself for the items of arrays and dictionaries, so nested values follow the same rules.
// Quotes inside a string are not escaped: the result is for reading, not for parsing back.
std::string show(const godot::Variant& value) {
    switch (value.get_type()) {
    case godot::Variant::BOOL:
        return bool(value) ? "true" : "false";
    case godot::Variant::INT:
        return std::to_string(int64_t(value));
    case godot::Variant::STRING:
        return "\"" + text_of(value) + "\"";
    case godot::Variant::PACKED_BYTE_ARRAY: {
        const godot::PackedByteArray bytes = value;
        return "[" + hex_of(bytes) + "]";
    }
    case godot::Variant::PACKED_STRING_ARRAY: {
        const godot::PackedStringArray items = value;
        std::string text = "[";
        for (int64_t i = 0; i < items.size(); ++i) {
            text += (i ? ", \"" : "\"") + text_of(items[i]) + "\"";
        }
        return text + "]";
    }
    case godot::Variant::ARRAY: {
        const godot::Array items = value;
        std::string text = "[";
        for (int64_t i = 0; i < items.size(); ++i) {
            text += (i ? ", " : "") + show(items[i]);
        }
        return text + "]";
    }
    case godot::Variant::DICTIONARY: {
        const godot::Dictionary entries = value;
        const godot::Array keys = entries.keys();
        std::string text = "{";
        for (int64_t i = 0; i < keys.size(); ++i) {
            text += (i ? ", " : "") + show(keys[i]) + ": " + show(entries[keys[i]]);
        }
        return text + "}";
    }
    default:
        return text_of(value.stringify());
    }
}

Report::Report(bool colour) : colour_(colour) {}

// The closing code resets all attributes, so painted pieces are placed side by side and not
// nested. Padding is done before painting, since the escape codes would count towards the width.
std::string Report::paint(const char* code, const std::string& text) const {
    return colour_ ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}

void Report::title(const std::string& text) const { std::cout << paint("1", text) << "\n"; }

void Report::line(const std::string& text) const { std::cout << text << "\n"; }

void Report::call(int frame, double time, const std::string& text, const std::string& note) const {
    std::cout << paint("2", stamp(frame, time)) << paint("33", "-> " + text);
    if (!note.empty()) {
        std::cout << "   " << paint("2", note);
    }
    std::cout << "\n";
}

void Report::signal(int frame, double time, const std::string& name, const std::string& args,
                    const std::string& note) const {
    // Wide enough for the longest signal name the session connects, 21 characters, so the
    // arguments line up.
    std::cout << paint("2", stamp(frame, time)) << paint("36", "<- " + padded(name, 23)) << args;
    if (!note.empty()) {
        std::cout << "   " << paint("1", note);
    }
    std::cout << "\n";
}

void Report::world(int frame, double time, const std::string& text) const {
    std::cout << paint("2", stamp(frame, time)) << paint("35", "~~ " + text) << "\n";
}

void Report::remark(const std::string& text) const {
    std::cout << std::string(22, ' ') << paint("1", text) << "\n";
}

// Values start after 41 characters, 22 of indent and 19 of label. An empty label keeps that
// column, which lets a list continue under its first entry.
void Report::detail(const std::string& label, const std::string& value) const {
    std::cout << std::string(22, ' ') << paint("2", padded(label, 19)) << value << "\n";
}

void Report::failure(const std::string& text) const { std::cout << paint("1;31", text) << "\n"; }

void Report::success(const std::string& text) const { std::cout << paint("1;32", text) << "\n"; }

} // namespace demo
