// The engine stand-in's values where the system leans on them: text that
// crosses as UTF-8, Dictionary order, and which values share storage.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <godot_cpp/variant/variant.hpp>

namespace {

using godot::String;
using godot::Variant;

std::string bytes_of(const String &text) {
    // Kept in a variable because get_data points into it. A temporary would be gone before the
    // next statement.
    const godot::CharString utf8 = text.utf8();
    return std::string(utf8.get_data(), static_cast<size_t>(utf8.length()));
}

TEST(EngineValues, Utf8DecodesEveryCodePointUpToTheFirstNulWhateverTheLength) {
    // One, two, three and four-byte characters make 10 bytes, then come a NUL and an x, 12 in all.
    // The length is given because the constructor would otherwise stop at the NUL.
    const std::string text("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0x", 12);
    const std::string before_nul = text.substr(0, text.find('\0'));
    // With 12 the decoder is handed the NUL and the x as well, with -1 it has to find the end
    // itself. Both must yield the same 4 characters.
    for (const int64_t len : {int64_t(text.size()), int64_t(-1)}) {
        SCOPED_TRACE(len);
        const String decoded = String::utf8(text.data(), len);
        ASSERT_EQ(decoded.length(), 4);
        EXPECT_EQ(decoded[1], U'\u00E9');
        EXPECT_EQ(decoded[3], U'\U0001F600');
        EXPECT_EQ(bytes_of(decoded), before_nul);
    }
    String parsed;
    EXPECT_EQ(parsed.parse_utf8(text.data(), static_cast<int64_t>(text.size())), godot::OK)
        << "the cut is silent, not an error";
    EXPECT_EQ(bytes_of(parsed), before_nul);
}

TEST(EngineValues, ACharPointerIsLatin1AsInTheEngine) {
    // The byte E9 alone stands for U+00E9 here and turns into the two bytes C3 A9 as UTF-8. Text
    // that is already UTF-8 must go through String::utf8 instead, or each of its bytes becomes a
    // character.
    const String latin1("caf\xE9");
    ASSERT_EQ(latin1.length(), 4);
    EXPECT_EQ(latin1[3], U'\u00E9');
    EXPECT_EQ(bytes_of(latin1), "caf\xC3\xA9");
}

TEST(EngineValues, IllFormedUtf8IsReportedAndReplaced) {
    // In turn: an overlong NUL, the surrogate U+D800, a three-byte sequence cut short, a lone
    // continuation byte, and U+110000, one past the last code point.
    for (const std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF4\x90\x80\x80"}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        String decoded;
        EXPECT_EQ(decoded.parse_utf8((bad + "!").data(), static_cast<int64_t>(bad.size() + 1)), godot::ERR_INVALID_DATA);
        // Only the first and the last character are checked, which leaves open how many
        // replacements one bad sequence produces.
        EXPECT_EQ(decoded[0], U'\uFFFD');
        EXPECT_EQ(decoded[decoded.length() - 1], U'!') << "decoding resumes after the bad sequence";
    }
}

TEST(EngineValues, DictionaryKeepsFirstInsertionOrder) {
    godot::Dictionary entries;
    entries[String("b")] = 1;
    entries[String("a")] = 2;
    // Writing to an existing key replaces its value and keeps its place, so b stays first and now
    // holds 3.
    entries[String("b")] = 3;
    const godot::Array keys = entries.keys();
    ASSERT_EQ(keys.size(), 2);
    EXPECT_EQ(keys[0], Variant("b"));
    EXPECT_EQ(keys[1], Variant("a"));
    EXPECT_EQ(entries[String("b")], Variant(3));
}

TEST(EngineValues, ContainersShareButPackedArraysAreValues) {
    godot::Array list;
    // Copying an Array copies a handle to the same list, so an element added through one name
    // shows under the other.
    godot::Array alias = list;
    alias.push_back(1);
    EXPECT_EQ(list.size(), 1);

    // Copies share their bytes until one changes (as the engine's
    // copy-on-write arrays do), whichever side changes and however.
    const std::pair<const char*, void (*)(godot::PackedByteArray&)> changes[] = {
        {"index", [](godot::PackedByteArray& a) { a[0] = 9; }},
        {"ptrw", [](godot::PackedByteArray& a) { a.ptrw()[1] = 9; }},
        {"push_back", [](godot::PackedByteArray& a) { a.push_back(9); }},
        {"resize", [](godot::PackedByteArray& a) { a.resize(1); }},
    };
    // Four ways to change an array, each applied once to the copy and once to the original, make
    // eight runs, each with new arrays.
    for (const auto& [how, change] : changes) {
        for (const bool change_the_copy : {true, false}) {
            SCOPED_TRACE(std::string(how) + (change_the_copy ? ", the copy" : ", the original"));
            godot::PackedByteArray bytes;
            bytes.push_back(1);
            bytes.push_back(2);
            godot::PackedByteArray copy = Variant(bytes);  // through a Variant, as values travel
            godot::PackedByteArray& changed = change_the_copy ? copy : bytes;
            const godot::PackedByteArray& kept = change_the_copy ? bytes : copy;
            change(changed);
            ASSERT_EQ(kept.size(), 2);
            EXPECT_EQ(kept[0], 1);
            EXPECT_EQ(kept[1], 2);
            // Shows that the change took effect; without it, an untouched kept array would prove
            // nothing.
            EXPECT_NE(changed, kept);
        }
    }
}

TEST(EngineValues, UnsignedIdsSurviveTheSignedInt) {
    // This value is too large for a signed 64-bit integer, so the Variant holds it as a negative
    // INT. Casting back restores the same bits.
    const uint64_t id = (uint64_t(1) << 63) | 12345;
    const Variant value(id);
    EXPECT_EQ(value.get_type(), Variant::INT);
    EXPECT_EQ(static_cast<uint64_t>(value), id);
}

} // namespace
