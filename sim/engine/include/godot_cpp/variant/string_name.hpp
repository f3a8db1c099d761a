// An engine name: methods, signals, classes. The engine interns them; here a
// StringName is a String that compares by value.
#pragma once

#include <godot_cpp/variant/string.hpp>

namespace godot {

class StringName {
public:
    StringName() = default;
    StringName(const char *latin1) : text_(latin1) {}
    StringName(const String &text) : text_(text) {}

    operator String() const { return text_; }
    bool is_empty() const { return text_.is_empty(); }

    bool operator==(const StringName &other) const { return text_ == other.text_; }
    bool operator!=(const StringName &other) const { return !(*this == other); }
    bool operator<(const StringName &other) const { return text_ < other.text_; }

private:
    String text_;
};

} // namespace godot
