// What the demo prints: one line per call and per signal, stamped with the
// frame and the time, the advertisement fields laid out under a device's
// first report, and the summary at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <godot_cpp/variant/variant.hpp>

namespace demo {

std::string text_of(const godot::String& value);
std::string hex_of(const godot::PackedByteArray& bytes);
// "180D" for a UUID on the Bluetooth base, the full text otherwise.
std::string short_uuid(const std::string& uuid);
// A signal argument as a script would print it: strings quoted, bytes in hex,
// arrays and dictionaries in brackets.
std::string show(const godot::Variant& value);

class Report {
public:
    explicit Report(bool colour);

    void title(const std::string& text) const;
    void line(const std::string& text) const;
    // The stamp starts each line of the session.
    void call(int frame, double time, const std::string& text, const std::string& note = {}) const;
    void signal(int frame, double time, const std::string& name, const std::string& args,
                const std::string& note = {}) const;
    void world(int frame, double time, const std::string& text) const;
    // What the script itself prints, under the last stamped line.
    void remark(const std::string& text) const;
    // Indented lines under the last stamped line.
    void detail(const std::string& label, const std::string& value) const;
    void failure(const std::string& text) const;
    void success(const std::string& text) const;

private:
    std::string paint(const char* code, const std::string& text) const;

    bool colour_;
};

} // namespace demo
