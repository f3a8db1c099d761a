// A byte string handed out by String::utf8(): its bytes and length, always
// followed by a terminating zero.
#pragma once

#include <cstdint>
#include <string>

namespace godot {

class CharString {
public:
    CharString() = default;
    explicit CharString(std::string bytes) : data_(std::move(bytes)) {}

    const char *get_data() const { return data_.c_str(); }
    const char *ptr() const { return data_.c_str(); }
    int64_t length() const { return static_cast<int64_t>(data_.size()); }
    int64_t size() const { return length() + 1; }

private:
    std::string data_;
};

} // namespace godot
