// The stand-in's base types: errors and their messages, UTF-16 text, GUIDs,
// handles and weak references, buffers.
#include <new>
#include <type_traits>

#include <gtest/gtest.h>

#include <winrt/base.h>
#include <winrt/Windows.Storage.Streams.h>
#include <winrt_sim/world.h>

namespace {

using winrt::hresult;
using winrt::hresult_error;
using namespace winrt::Windows::Storage::Streams;

std::string text(winrt::hstring const& value) { return winrt::to_string(value); }

// A handler written as catch (std::exception const&) lets a platform error pass straight through,
// so code that must contain both kinds needs a second clause for hresult_error. This line holds
// that property at compile time.
static_assert(!std::is_base_of_v<std::exception, hresult_error>, "platform errors must not be std::exceptions");

TEST(WinrtErrors, MessageIsAttachedTextWhenCodesMatchElseTrimmedSystemText) {
    struct Case {
        char const* what;
        hresult_error error;
        hresult code;
        std::string message;
    };
    // Each row gives an error, the code it must report and the text it must yield. In the fifth
    // row the error has code 0x8007048F but carries text attached for 0x1234; the codes differ, so
    // "other" is dropped and the system's text for 0x8007048F is used. In the sixth row both are
    // 0x1234, so "mine" is kept although the system has no part in it.
    Case const cases[] = {
        {"default", hresult_error(), hresult(static_cast<int32_t>(0x80004005u)), "Unspecified error"},
        {"system text", hresult_error(static_cast<int32_t>(0x80070005u)), static_cast<int32_t>(0x80070005u),
         "Access is denied."},
        {"empty message gives system text", hresult_error(static_cast<int32_t>(0x800704C7u), L""),
         static_cast<int32_t>(0x800704C7u), "The operation was canceled by the user."},
        {"attached text", hresult_error(static_cast<int32_t>(0x80070005u), L"radio refused\r\n"),
         static_cast<int32_t>(0x80070005u), "radio refused"},
        {"attached text of another code", winrt_sim::make_error(static_cast<int32_t>(0x8007048Fu), 0x1234, L"other"),
         static_cast<int32_t>(0x8007048Fu), "The device is not connected."},
        {"attached text of the same code", winrt_sim::make_error(0x1234, 0x1234, L"mine"), 0x1234, "mine"},
        {"unknown code", hresult_error(static_cast<int32_t>(0x80ABCDEFu)), static_cast<int32_t>(0x80ABCDEFu), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(text(c.error.message()), c.message);
    }
}

TEST(WinrtErrors, ThrowHresultPicksTheSubclassAndOutOfMemoryIsBadAlloc) {
    // This code leaves the hresult_error family altogether, so a catch for hresult_error alone
    // would miss it.
    EXPECT_THROW(winrt::throw_hresult(static_cast<int32_t>(0x8007000Eu)), std::bad_alloc);
    EXPECT_THROW(winrt::throw_hresult(static_cast<int32_t>(0x80070005u)), winrt::hresult_access_denied);
    EXPECT_THROW(winrt::throw_hresult(static_cast<int32_t>(0x8000000Eu)), winrt::hresult_illegal_method_call);
    EXPECT_THROW(winrt::throw_hresult(static_cast<int32_t>(0x800704C7u)), winrt::hresult_canceled);
    try {
        // A code without a subclass of its own must still arrive intact, and EXPECT_THROW cannot
        // look inside the caught object, hence the explicit try block.
        winrt::throw_hresult(static_cast<int32_t>(0x8007048Fu));
        FAIL() << "nothing thrown";
    } catch (hresult_error const& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code().value), 0x8007048Fu);
    }
    // An HRESULT fails when its sign bit is set, so the positive value 1 passes as a success and
    // -1 throws.
    EXPECT_NO_THROW(winrt::check_hresult(1));
    EXPECT_THROW(winrt::check_hresult(-1), hresult_error);
}

TEST(WinrtHandlesDeathTest, CallingThroughANullHandleStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(IBuffer(nullptr).Length(), "IBuffer.Length called through a null handle");
}

TEST(WinrtStrings, Utf16RoundTripAndReplacementOfIllFormedText) {
    // U+00E9, U+1F600 (a surrogate pair), then a lone high and a lone low surrogate.
    std::u16string const units = {u'A', 0x00E9, 0xD83D, 0xDE00, 0xD800, u'B', 0xDC00};
    winrt::hstring const name(units);
    // The size counts UTF-16 units, not characters: the surrogate pair takes two of the seven.
    EXPECT_EQ(name.size(), 7u);
    EXPECT_EQ(winrt_sim::utf16(name), units);
    // U+00E9 becomes C3 A9, the pair becomes the single four-byte sequence F0 9F 98 80, and each
    // lone surrogate becomes U+FFFD, which is EF BF BD. The literal is split before "B" because B
    // is a hex digit and would otherwise be read as part of the escape \xBD.
    EXPECT_EQ(text(name), "A\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD" "B\xEF\xBF\xBD");

    winrt::hstring const back = winrt::to_hstring("A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(winrt_sim::utf16(back), (std::u16string{u'A', 0x00E9, 0xD83D, 0xDE00}));
    // FF cannot start a UTF-8 sequence and the final C3 lacks its continuation byte. Each is
    // replaced on its own, and the text between them survives.
    EXPECT_EQ(winrt_sim::utf16(winrt::to_hstring("\xFFok\xC3")), (std::u16string{0xFFFD, u'o', u'k', 0xFFFD}));

    // A wide literal outside the BMP is one wchar_t on Linux but two units on Windows.
    EXPECT_EQ(winrt::hstring(L"\U0001F600").size(), 2u);
    // The view ends at c while the array goes on with d, so the constructor has to honour the
    // view's length rather than look for a terminator.
    EXPECT_EQ(winrt::hstring(L"abc"), winrt::hstring(std::wstring_view(L"abcdef", 3)));
}

TEST(WinrtStrings, GuidTextAndParsing) {
    winrt::guid const g(0x0000180D, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
    EXPECT_EQ(g, winrt_sim::uuid16(0x180D));
    EXPECT_EQ(text(winrt::to_hstring(g)), "{0000180d-0000-1000-8000-00805f9b34fb}");
    EXPECT_EQ(winrt::guid("0000180D-0000-1000-8000-00805F9B34FB"), g);
    EXPECT_EQ(winrt::guid("{0000180d-0000-1000-8000-00805f9b34fb}"), g);
    // Only the fourth separator is wrong here. The length is that of a valid GUID, so a check of
    // length alone would accept it.
    EXPECT_THROW(winrt::guid("0000180d-0000-1000-8000_00805f9b34fb"), winrt::hresult_invalid_argument);
    EXPECT_THROW(winrt::guid("180d"), winrt::hresult_invalid_argument);
}

TEST(WinrtHandles, CopiesShareOneObjectAndWeakReferencesExpireWithTheLastOne) {
    winrt::weak_ref<IBuffer> weak;
    {
        IBuffer buffer = winrt_sim::make_buffer({1, 2, 3});
        IBuffer copy = buffer;
        EXPECT_TRUE(copy == buffer);
        // Equality compares object identity, not content: a second buffer with the same bytes is
        // unequal.
        EXPECT_FALSE(copy == winrt_sim::make_buffer({1, 2, 3}));
        weak = winrt::make_weak(buffer);
        // Clearing one handle leaves copy as the only strong reference, which is enough for the
        // weak reference to resolve until the block ends.
        buffer = nullptr;
        EXPECT_TRUE(buffer == nullptr);
        ASSERT_TRUE(weak.get());
        EXPECT_EQ(weak.get().Length(), 3u);
    }
    EXPECT_FALSE(weak.get());
    EXPECT_TRUE(static_cast<bool>(weak)) << "operator bool means non-empty, not alive";
    EXPECT_FALSE(static_cast<bool>(winrt::weak_ref<IBuffer>(nullptr)));

    // The two casts differ in how they refuse: try_as returns a null handle, as throws.
    EXPECT_FALSE(winrt_sim::make_buffer({}).try_as<DataReader>());
    EXPECT_THROW(winrt_sim::make_buffer({}).as<DataReader>(), winrt::hresult_no_interface);
}

TEST(WinrtStreams, ReaderFillsExactlyAndRefusesToReadPastTheEnd) {
    DataWriter writer;
    std::vector<uint8_t> const bytes = {0x10, 0x20, 0x30};
    writer.WriteBytes(bytes);
    writer.WriteByte(0x40);
    IBuffer buffer = writer.DetachBuffer();
    EXPECT_EQ(winrt_sim::bytes_of(buffer), (winrt_sim::Bytes{0x10, 0x20, 0x30, 0x40}));
    EXPECT_EQ(writer.DetachBuffer().Length(), 0u) << "detaching empties the writer";

    DataReader reader = DataReader::FromBuffer(buffer);
    EXPECT_EQ(reader.ReadByte(), 0x10);
    std::vector<uint8_t> four(4);
    // The size of the vector is the number of bytes asked for. Three remain after ReadByte, so a
    // request for four is refused whole instead of being filled in part.
    EXPECT_THROW(reader.ReadBytes(four), winrt::hresult_out_of_bounds);
    EXPECT_EQ(reader.UnconsumedBufferLength(), 3u) << "a refused read consumes nothing";
    std::vector<uint8_t> three(reader.UnconsumedBufferLength());
    reader.ReadBytes(three);
    EXPECT_EQ(three, (std::vector<uint8_t>{0x20, 0x30, 0x40}));
    EXPECT_EQ(reader.UnconsumedBufferLength(), 0u);
    EXPECT_THROW(DataReader::FromBuffer(nullptr), winrt::hresult_invalid_argument);
}

} // namespace
