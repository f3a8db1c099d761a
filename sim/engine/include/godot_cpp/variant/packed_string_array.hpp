// The engine's array of Strings: a value; copies are independent.
#pragma once

#include <cstdint>
#include <vector>

#include <godot_cpp/variant/string.hpp>

namespace godot {

class PackedStringArray {
public:
    PackedStringArray() = default;

    int64_t size() const { return static_cast<int64_t>(strings_.size()); }
    bool is_empty() const { return strings_.empty(); }
    void push_back(const String &value) { strings_.push_back(value); }
    String get(int64_t index) const { return strings_[static_cast<size_t>(index)]; }
    String &operator[](int64_t index) { return strings_[static_cast<size_t>(index)]; }
    const String &operator[](int64_t index) const { return strings_[static_cast<size_t>(index)]; }

    bool operator==(const PackedStringArray &other) const { return strings_ == other.strings_; }
    bool operator!=(const PackedStringArray &other) const { return !(*this == other); }

private:
    std::vector<String> strings_;
};

} // namespace godot
