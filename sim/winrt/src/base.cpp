// Errors, strings and GUIDs of the base header.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <tuple>

#include "internal.h"

namespace winrt_sim::detail {

// Gives strings, GUIDs and errors their Windows behaviour even where wchar_t is wider than 16
// bits. Wide text is split into UTF-16 units held one per wchar_t, and to_string joins surrogate
// pairs again to write UTF-8. Malformed UTF-8 and unpaired surrogates become U+FFFD in conversion,
// whereas GUID parsing throws on a wrong layout. Error codes go through throw_error, which picks
// the exception type, and message falls back on the system table when an error has no text of its
// own.
Object::~Object() = default;

// Doesn't return, so callers may use the handle straight after their null check.
void null_call(char const* what) noexcept {
    std::fprintf(stderr, "winrt stand-in: %s called through a null handle\n", what);
    std::abort();
}

namespace {

void append_unit(std::wstring& out, std::uint32_t code_point) {
    // Above 0xFFFF a code point needs a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper
    // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (code_point > 0xFFFF && code_point <= 0x10FFFF) {
        code_point -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (code_point >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
        // Surrogate values pass unchanged, so text that is already UTF-16 keeps its pairs.
        out.push_back(static_cast<wchar_t>(code_point > 0x10FFFF ? 0xFFFD : code_point));
    }
}

std::wstring units_of(wchar_t const* value, std::size_t size) {
    std::wstring units;
    // A lower bound only, as one wide character may become two units.
    units.reserve(size);
    for (std::size_t i = 0; i < size; ++i) append_unit(units, static_cast<std::uint32_t>(value[i]));
    return units;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits give 3, the lower six give 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F600 becomes F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One code point from UTF-8 at `i`, advancing it; U+FFFD for a malformed
// sequence, which consumes one byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    auto const byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t const lead = byte(i);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes. It lets the check at the end refuse
    // overlong forms, such as C0 80 for zero.
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07u, minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text. Only its lead byte is consumed, so E2 82 at the
    // end yields two U+FFFD, one for each byte.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Stepping over the lead byte alone lets a valid character that follows it still be
        // decoded.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates, which UTF-8 may not encode.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

struct SystemMessage {
    std::uint32_t code;
    char16_t const* text;
};

// A few entries of the system message table, worded and terminated as
// FormatMessage gives them.
constexpr SystemMessage system_messages[] = {
    {0x80004001u, u"Not implemented\r\n"},
    {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},
    {0x80004005u, u"Unspecified error\r\n"},
    {0x8000000Bu, u"The operation attempted to access data outside the valid range\r\n"},
    {0x8000000Cu, u"A concurrent or interleaved operation changed the state of the object, invalidating this operation.\r\n"},
    {0x8000000Du, u"An illegal state change was requested.\r\n"},
    {0x8000000Eu, u"A method was called at an unexpected time.\r\n"},
    {0x80000013u, u"The object has been closed.\r\n"},
    {0x80000018u, u"A delegate was assigned when not allowed.\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n"},
    {0x80010106u, u"Cannot change thread mode after it is set.\r\n"},
    {0x8001010Eu, u"The application called an interface that was marshalled for a different thread.\r\n"},
    {0x80040111u, u"ClassFactory cannot supply requested class\r\n"},
    {0x80040154u, u"Class not registered\r\n"},
    {0x80070005u, u"Access is denied.\r\n"},
    {0x8007000Eu, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057u, u"The parameter is incorrect.\r\n"},
    {0x8007048Fu, u"The device is not connected.\r\n"},
    {0x80070490u, u"Element not found.\r\n"},
    {0x800704C7u, u"The operation was canceled by the user.\r\n"},
    {0x800705B4u, u"This operation returned because the timeout period expired.\r\n"},
};

winrt::hstring trimmed(std::wstring_view text) {
    // Text made up only of these characters comes out empty.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    return winrt::hstring(text);
}

winrt::hstring system_message(winrt::hresult code) {
    for (auto const& entry : system_messages) {
        if (entry.code != static_cast<std::uint32_t>(code.value)) continue;
        return trimmed(winrt::hstring(std::u16string(entry.text)));
    }
    // A code that isn't in the table has an empty message.
    return {};
}

// Accepts both cases and gives -1 for a character that isn't a hex digit, which the caller must
// test before doing arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Turns a code into the exception class that callers catch. Never returns.
void throw_error(winrt::hresult_error const& error) {
    switch (static_cast<std::uint32_t>(error.code().value)) {
    // The one code that leaves the hresult_error family, so a handler for hresult_error won't
    // catch it and its message is lost.
    case 0x8007000Eu: throw std::bad_alloc();
    case 0x80070005u: throw winrt::hresult_access_denied(take, error);
    case 0x8001010Eu: throw winrt::hresult_wrong_thread(take, error);
    case 0x80004001u: throw winrt::hresult_not_implemented(take, error);
    case 0x80070057u: throw winrt::hresult_invalid_argument(take, error);
    case 0x8000000Bu: throw winrt::hresult_out_of_bounds(take, error);
    case 0x80004002u: throw winrt::hresult_no_interface(take, error);
    case 0x80040111u: throw winrt::hresult_class_not_available(take, error);
    case 0x80040154u: throw winrt::hresult_class_not_registered(take, error);
    case 0x8000000Cu: throw winrt::hresult_changed_state(take, error);
    case 0x8000000Eu: throw winrt::hresult_illegal_method_call(take, error);
    case 0x8000000Du: throw winrt::hresult_illegal_state_change(take, error);
    case 0x80000018u: throw winrt::hresult_illegal_delegate_assignment(take, error);
    case 0x800704C7u: throw winrt::hresult_canceled(take, error);
    // Throws a copy typed as plain hresult_error, whatever class the reference was bound to.
    default: throw error;
    }
}

} // namespace winrt_sim::detail

namespace winrt {

using winrt_sim::detail::units_of;

// Needs a terminated string, not null, because the view measures its length.
hstring::hstring(wchar_t const* value) : units_(units_of(value, std::wstring_view(value).size())) {}
hstring::hstring(wchar_t const* value, std::uint32_t size) : units_(units_of(value, size)) {}
hstring::hstring(std::wstring_view value) : units_(units_of(value.data(), value.size())) {}
// The units are already UTF-16, so they are widened one by one without the splitting that units_of
// does.
hstring::hstring(std::u16string const& units) : units_(units.begin(), units.end()) {}

std::string to_string(std::wstring_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each element is read as one UTF-16 unit, the form hstring holds.
        auto const unit = static_cast<std::uint32_t>(value[i]) & 0xFFFFu;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < value.size()) {
            auto const next = static_cast<std::uint32_t>(value[i + 1]) & 0xFFFFu;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The extra step of i
                // skips the second half of the pair.
                winrt_sim::detail::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate that reaches this line has no partner.
        winrt_sim::detail::append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
    }
    return out;
}

hstring to_hstring(std::string_view value) {
    std::wstring units;
    // The loop has no step of its own: next_code_point moves i by at least one byte, even on bad
    // input.
    for (std::size_t i = 0; i < value.size();) winrt_sim::detail::append_unit(units, winrt_sim::detail::next_code_point(value, i));
    return hstring(std::wstring_view(units));
}

hstring to_hstring(guid const& value) {
    return to_hstring("{" + winrt_sim::guid_text(value) + "}");
}

guid::guid(std::string_view value) {
    // Braces are accepted only as a pair around the 36 characters, and a lone one fails the length
    // check below.
    if (value.size() == 38 && value.front() == '{' && value.back() == '}') value = value.substr(1, 36);
    if (value.size() != 36) throw hresult_invalid_argument();
    std::uint8_t bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36;) {
        // The dashes sit at fixed places and each group between them has an even number of digits.
        // So a pair never straddles a dash, i + 1 stays within the text, and exactly 16 bytes are
        // filled.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (value[i] != '-') throw hresult_invalid_argument();
            ++i;
            continue;
        }
        int const high = winrt_sim::detail::hex_value(value[i]);
        int const low = winrt_sim::detail::hex_value(value[i + 1]);
        if (high < 0 || low < 0) throw hresult_invalid_argument();
        // The digits a7 give 10 * 16 + 7, which is 167.
        bytes[n++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    // The text shows the first three fields with their highest byte first, so they are put
    // together by shifts, whatever the byte order of the machine. Data4 is plain bytes in text
    // order.
    Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int k = 0; k < 8; ++k) Data4[k] = bytes[8 + k];
}

namespace {
// Data4 is copied into a std::array because make_tuple would reduce the built-in array to a
// pointer, and the comparison would then be of addresses.
auto guid_key(guid const& g) {
    return std::make_tuple(g.Data1, g.Data2, g.Data3,
                           std::array<std::uint8_t, 8>{g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                                                       g.Data4[5], g.Data4[6], g.Data4[7]});
}
} // namespace

bool operator==(guid const& a, guid const& b) noexcept { return guid_key(a) == guid_key(b); }
bool operator!=(guid const& a, guid const& b) noexcept { return !(a == b); }
// Orders by Data1 first, then the later fields, consistently with equality.
bool operator<(guid const& a, guid const& b) noexcept { return guid_key(a) < guid_key(b); }

hresult_error::hresult_error() noexcept : hresult_error(hresult(static_cast<std::int32_t>(0x80004005u))) {}
hresult_error::hresult_error(hresult const code) noexcept : code_(code), info_code_(code) {}
// An empty message doesn't count as information, so message then gives the system text.
hresult_error::hresult_error(hresult const code, hstring const& message)
    : code_(code), info_code_(code), info_message_(message), has_info_(!message.empty()) {}
// Here even an empty text counts as information, and message returns it as it is when the two
// codes agree.
hresult_error::hresult_error(winrt_sim::detail::take_t, hresult code, hresult info_code, hstring const& info_message)
    : code_(code), info_code_(info_code), info_message_(info_message), has_info_(true) {}

hstring hresult_error::message() const noexcept {
    // Text stored for a different code describes another error, so it is passed over for the
    // system's wording.
    if (has_info_ && info_code_.value == code_.value) return winrt_sim::detail::trimmed(info_message_);
    return winrt_sim::detail::system_message(code_);
}

// Throws for every code, success codes included, so test the result before calling.
void throw_hresult(hresult const result) {
    winrt_sim::detail::throw_error(hresult_error(result));
}

} // namespace winrt
