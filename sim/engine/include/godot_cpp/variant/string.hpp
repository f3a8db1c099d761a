// The engine's text type: a sequence of Unicode code points. Copies share
// their storage, which never changes once built, so copying a String
// anywhere is cheap and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/variant/char_string.hpp>

namespace godot {

class String {
public:
    String() = default;
    // Latin-1, as in the engine: each byte is one code point.
    String(const char *latin1);
    String(const char32_t *utf32);
    explicit String(std::u32string code_points);

    // Decodes UTF-8: `len` bytes, or all of them when negative, but never
    // past the first zero byte, as the engine's parser stops there.
    static String utf8(const char *utf8, int64_t len = -1);
    // ERR_INVALID_DATA when the bytes are not UTF-8; they decode with
    // U+FFFD in place of each bad sequence.
    Error parse_utf8(const char *utf8, int64_t len = -1);
    CharString utf8() const;

    int64_t length() const { return data_ ? static_cast<int64_t>(data_->size()) : 0; }
    bool is_empty() const { return length() == 0; }
    char32_t operator[](int64_t index) const { return (*data_)[static_cast<size_t>(index)]; }
    const char32_t *ptr() const;

    bool operator==(const String &other) const;
    bool operator!=(const String &other) const { return !(*this == other); }
    bool operator==(const char *latin1) const { return *this == String(latin1); }
    bool operator!=(const char *latin1) const { return !(*this == latin1); }
    bool operator<(const String &other) const;
    String operator+(const String &other) const;
    String &operator+=(const String &other);

private:
    const std::u32string &code_points() const;

    std::shared_ptr<const std::u32string> data_;
};

} // namespace godot
