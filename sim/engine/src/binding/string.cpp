// String storage and its UTF-8 conversions.
#include <godot_cpp/variant/string.hpp>

#include <algorithm>
#include <cstring>

namespace godot {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one sequence at `in` (with `left` bytes available); returns its
// length, or 0 when it is not well-formed UTF-8.
size_t decode_one(const unsigned char *in, size_t left, char32_t &out) {
    const unsigned char lead = in[0];
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    size_t length;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, out = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, out = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, out = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(in[i])) return 0;
        out = (out << 6) | (in[i] & 0x3F);
    }
    if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return length;
}

void encode_one(char32_t code_point, std::string &out) {
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = replacement;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

} // namespace

String::String(const char *latin1) {
    if (!latin1 || !*latin1) return;
    std::u32string code_points;
    for (const char *p = latin1; *p; ++p) code_points.push_back(static_cast<unsigned char>(*p));
    data_ = std::make_shared<const std::u32string>(std::move(code_points));
}

String::String(const char32_t *utf32) {
    if (utf32 && *utf32) data_ = std::make_shared<const std::u32string>(utf32);
}

String::String(std::u32string code_points) {
    if (!code_points.empty()) data_ = std::make_shared<const std::u32string>(std::move(code_points));
}

String String::utf8(const char *utf8, int64_t len) {
    String out;
    out.parse_utf8(utf8, len);
    return out;
}

Error String::parse_utf8(const char *utf8, int64_t len) {
    data_.reset();
    if (!utf8) return OK;
    // The engine reads up to the first zero byte even when given a length,
    // so whatever follows an embedded NUL never reaches a String.
    const size_t given = len < 0 ? std::strlen(utf8) : static_cast<size_t>(len);
    const size_t size = static_cast<size_t>(std::find(utf8, utf8 + given, '\0') - utf8);
    const auto *in = reinterpret_cast<const unsigned char *>(utf8);
    std::u32string code_points;
    code_points.reserve(size);
    bool well_formed = true;
    for (size_t at = 0; at < size;) {
        char32_t code_point = 0;
        const size_t used = decode_one(in + at, size - at, code_point);
        if (used == 0) {
            well_formed = false;
            code_points.push_back(replacement);
            ++at;
            while (at < size && is_continuation(in[at])) ++at;
            continue;
        }
        code_points.push_back(code_point);
        at += used;
    }
    if (!code_points.empty()) data_ = std::make_shared<const std::u32string>(std::move(code_points));
    return well_formed ? OK : ERR_INVALID_DATA;
}

CharString String::utf8() const {
    std::string out;
    out.reserve(code_points().size());
    for (char32_t code_point : code_points()) encode_one(code_point, out);
    return CharString(std::move(out));
}

const char32_t *String::ptr() const { return code_points().c_str(); }

bool String::operator==(const String &other) const {
    return data_ == other.data_ || code_points() == other.code_points();
}

bool String::operator<(const String &other) const { return code_points() < other.code_points(); }

String String::operator+(const String &other) const {
    if (other.is_empty()) return *this;
    if (is_empty()) return other;
    return String(code_points() + other.code_points());
}

String &String::operator+=(const String &other) { return *this = *this + other; }

const std::u32string &String::code_points() const {
    static const std::u32string empty;
    return data_ ? *data_ : empty;
}

} // namespace godot
