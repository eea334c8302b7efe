/*
 * Compares the conversions between UTF-8, UTF-16 and the ANSI code page with what Windows itself
 * returns, so that the expected result for malformed text comes from the system and not from a
 * hand-written table. SystemWide and SystemNarrow compute the expectation, and the tests pass the
 * same text through the different overloads. Separate edge tests fix the results for empty, null
 * and over-long input, and the round trip covers the valid code points in bulk.
 */
#include "common/utf8string.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// What the system converter itself makes of a text, called with the code
// page and flags the conversions use.
std::wstring SystemWide(UINT codePage, DWORD flags, const std::string& text)
{
    // The system call rejects a length of 0, so empty text must be answered here.
    if (text.empty())
        return {};
    // The first call only measures. Passing the source length keeps embedded nulls and leaves the
    // terminator out of the count: the 5 bytes of "caf\xC3\xA9" give 4 units.
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string SystemNarrow(UINT codePage, DWORD flags, const std::wstring& text)
{
    if (text.empty())
        return {};
    // The last two arguments have to stay null, because the call fails for CP_UTF8 if either is
    // set.
    const int n = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string Bytes(const Utf8String& s)
{
    // An empty string may own no block at all, so its data() is not touched.
    return s.empty() ? std::string() : std::string(s.data(), s.size());
}

// One more than the int length the system converter accepts. The cast comes before the addition
// because INT_MAX + 1 would overflow as an int.
const std::size_t kTooLong = static_cast<std::size_t>(INT_MAX) + 1;

// --- UTF-16 to UTF-8 ---------------------------------------------------------------------

class Utf8FromWideSystem : public ::testing::TestWithParam<std::wstring> {};

TEST_P(Utf8FromWideSystem, MatchesTheSystemConverter)
{
    const std::wstring& text = GetParam();
    const std::string expected = SystemNarrow(CP_UTF8, 0, text);
    // Guards the reference: if the system call failed, two empty strings would compare equal and
    // prove nothing.
    ASSERT_FALSE(expected.empty());
    const Utf8String viaPointer = Utf8FromWide(text.c_str());
    EXPECT_EQ(Bytes(viaPointer), expected);
    // The block is exactly the text plus a terminator: U+20AC takes 3 bytes, so the capacity is 4.
    EXPECT_EQ(viaPointer.capacity(), expected.size() + 1);
    EXPECT_EQ(Bytes(Utf8FromWide(text)), expected);
    EXPECT_EQ(Bytes(Utf8FromWide(text.data(), text.size())), expected);
}

// Texts added here must be non-empty and free of embedded nulls, since the test also passes them
// as plain pointers. The literal with the lone low surrogate is split because \x swallows every
// hex digit that follows, and b is one.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8FromWideSystem,
                         ::testing::Values(std::wstring(L"plain"), std::wstring(L"\u00C4"), std::wstring(L"\u20AC"),
                                           std::wstring(L"\xD83D\xDE00"),  // a surrogate pair
                                           std::wstring(L"\xD800"),        // lone high surrogate
                                           std::wstring(L"a\xDC00"
                                                        L"b"),             // lone low surrogate
                                           std::wstring(L"\xDE00\xD83D"),  // pair in the wrong order
                                           std::wstring(L"ab\xD83D")));    // cut pair at the end

TEST(Utf8FromWideEdges, EmptyGivesNoBlockAndFailureGivesAnEmptyString)
{
    EXPECT_EQ(Bytes(Utf8FromWide(L"\u00C4")), "\xC3\x84");
    // Capacity tells the empty results apart: 0 means no block was allocated, while the failed
    // conversion below has 1, room for just the terminator.
    EXPECT_EQ(Utf8FromWide(L"").capacity(), 0u);
    EXPECT_EQ(Utf8FromWide(static_cast<const wchar_t*>(nullptr)).capacity(), 0u);
    EXPECT_EQ(Utf8FromWide(std::wstring()).capacity(), 0u);
    // Longer than the system converter can take: an empty string, nothing thrown.
    const Utf8String failed = Utf8FromWide(L"x", kTooLong);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(failed.capacity(), 1u);
}

// --- UTF-8 to UTF-16 ---------------------------------------------------------------------

class WideFromUtf8System : public ::testing::TestWithParam<std::string> {};

TEST_P(WideFromUtf8System, MatchesTheSystemConverter)
{
    const std::string& text = GetParam();
    const std::wstring expected = SystemWide(CP_UTF8, 0, text);
    EXPECT_EQ(WideFromUtf8(text), expected);
    EXPECT_EQ(WideFromUtf8(text.c_str()), expected);
    EXPECT_EQ(WideFromUtf8(Utf8String(text.c_str())), expected);
    const std::vector<wchar_t> buffer = WideBufferFromUtf8(Utf8String(text.c_str()));
    // Unlike the wstring results, the buffer counts its terminator as an element.
    ASSERT_EQ(buffer.size(), expected.size() + 1);
    EXPECT_EQ(std::wstring(buffer.data()), expected);
}

// The malformed entries check that bad input is replaced just as the system does it, with neither
// a failure nor a different number of replacement characters. As above, no entry may contain a
// null byte.
INSTANTIATE_TEST_SUITE_P(Texts, WideFromUtf8System,
                         ::testing::Values(std::string("plain"), std::string("caf\xC3\xA9"),
                                           std::string("\xF0\x9F\x98\x80"),
                                           std::string("\xC0\x80"),              // overlong NUL
                                           std::string("\xE0\x9F\xBF"),          // overlong
                                           std::string("\xED\xA0\x80"),          // encoded surrogate
                                           std::string("\xF4\x90\x80\x80"),      // above 10FFFF
                                           std::string("\xF8\x88\x80\x80\x80"),  // five-byte form
                                           std::string("a\x80"
                                                       "b"),          // lone continuation
                                           std::string("a\xE2\x82"),  // cut at the end
                                           std::string("\xFF\xFE")));

TEST(WideFromUtf8Edges, LengthsEmbeddedNulAndEmptySources)
{
    // This array has no terminator, so the overload must rely on the length alone. The expected
    // string also needs its explicit 3, or it would end at the null after "a".
    const char withNul[] = {'a', '\0', 'b'};
    EXPECT_EQ(WideFromUtf8(withNul, 3), std::wstring(L"a\0b", 3));
    EXPECT_EQ(WideFromUtf8(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(WideFromUtf8(Utf8String()), L"");
    EXPECT_EQ(WideFromUtf8("x", kTooLong), L"");

    const std::vector<wchar_t> none = WideBufferFromUtf8(Utf8String());
    // Even without source text there is one element, so data() can be handed on as an empty wide
    // string.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], L'\0');

    Utf8String source("a\xC3\xA9");
    const char* block = source.data();
    // The source is passed as an lvalue and has to keep its block; comparing the pointer from
    // before with the one after shows that it wasn't reallocated.
    EXPECT_EQ(std::wstring(WideBufferFromUtf8(source).data()), L"a\u00E9");
    EXPECT_EQ(source.data(), block);  // the terminator went into the spare byte
}

// Builds both encodings of every code point from 1 to 0x10FFFF side by side, then converts each
// whole string once in either direction. The UTF-16 side is computed here by hand, so the
// expectation doesn't depend on the converters under test.
TEST(Utf8RoundTrip, EveryScalarValueThroughTheSystem)
{
    std::string utf8;
    std::wstring utf16;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters of their own and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        char form[4];
        // The encoder returns the number of bytes it wrote, and form is not terminated, so append
        // needs that count.
        utf8.append(form, Utf8EncodeCodePoint(c, form));
        if (c < 0x10000) {
            utf16.push_back(static_cast<wchar_t>(c));
        } else {
            // Splits the 20 bits above 0x10000 into two halves. For U+1F600 the rest is 0xF600:
            // the upper ten bits are 0x3D and give D83D, the lower ten are 0x200 and give DE00.
            utf16.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            utf16.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    ASSERT_TRUE(Utf8IsValid(utf8.data(), utf8.data() + utf8.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, millions of
    // characters long, on a failure.
    EXPECT_TRUE(WideFromUtf8(utf8) == utf16);
    EXPECT_TRUE(Bytes(Utf8FromWide(utf16)) == utf8);
}

// --- the ANSI code page ---------------------------------------------------------------------

class AnsiConversions : public ::testing::Test {
protected:
    // The literal bytes below hold only for this code page, for instance 0x80 as the euro sign. A
    // failed assertion in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_EQ(GetACP(), 1252u) << "the test prefix runs with code page 1252"; }
};

TEST_F(AnsiConversions, FromAnsiMatchesTheSystem)
{
    const std::string texts[] = {"caf\xE9", "\x80", "\x81\x8D\x8F\x90\x9D", "plain", std::string("a\0b", 3)};
    // One text contains a null, so this loop uses only the overloads that know the length; a plain
    // pointer would stop after "a".
    for (const std::string& text : texts) {
        const std::wstring wide = SystemWide(CP_ACP, MB_PRECOMPOSED, text);
        EXPECT_EQ(WideFromAnsi(text), wide);
        EXPECT_EQ(WideFromAnsi(text.data(), text.size()), wide);
        // The expectation goes through UTF-16 in two system steps, as Windows has no direct call
        // from ANSI to UTF-8.
        EXPECT_EQ(Bytes(Utf8FromAnsi(text)), SystemNarrow(CP_UTF8, 0, wide));
        EXPECT_EQ(Bytes(Utf8FromAnsi(text.data(), text.size())), SystemNarrow(CP_UTF8, 0, wide));
    }
    EXPECT_EQ(Bytes(Utf8FromAnsi("\xE9")), "\xC3\xA9");
    EXPECT_EQ(Bytes(Utf8FromAnsi("\x80")), "\xE2\x82\xAC");
    EXPECT_EQ(WideFromAnsi("\x80"), L"\u20AC");
    EXPECT_EQ(Utf8FromAnsi("").capacity(), 0u);
    EXPECT_EQ(WideFromAnsi(std::string()), L"");
}

TEST_F(AnsiConversions, ToAnsiMatchesTheSystem)
{
    const std::wstring wides[] = {L"caf\u00E9", L"\u20AC", L"\u4E00", L"e\u0301", L"\xD800", L"\u0100z"};
    for (const std::wstring& text : wides) {
        // These flags ask the system to join a base letter and its accent, as in e + U+0301, and
        // to use the default character where that fails. The expectation must use the same flags
        // as the conversion.
        const std::string expected = SystemNarrow(CP_ACP, WC_COMPOSITECHECK | WC_DEFAULTCHAR, text);
        EXPECT_EQ(AnsiFromWide(text), expected);
        EXPECT_EQ(AnsiFromWide(text.c_str()), expected);
        EXPECT_EQ(AnsiFromWide(text.data(), text.size()), expected);
    }
    const std::string utf8s[] = {"caf\xC3\xA9", "\xE2\x82\xAC", "\xE4\xB8\x80", "\xC0\x80", "a\xE2\x82"};
    for (const std::string& text : utf8s) {
        // Here the second step runs with flags 0, unlike the wide conversion above, so the two
        // routes to ANSI need not agree on decomposed text.
        const std::string expected = SystemNarrow(CP_ACP, 0, SystemWide(CP_UTF8, 0, text));
        EXPECT_EQ(AnsiFromUtf8(text), expected);
        EXPECT_EQ(AnsiFromUtf8(text.c_str()), expected);
        EXPECT_EQ(AnsiFromUtf8(Utf8String(text.c_str())), expected);
    }
    EXPECT_EQ(AnsiFromWide(L"\u20AC"), "\x80");
    EXPECT_EQ(AnsiFromUtf8("\xC3\xA9"), "\xE9");
    EXPECT_EQ(AnsiFromWide(L""), "");
    EXPECT_EQ(AnsiFromUtf8(Utf8String()), "");
    // As with the other converters, an impossible length gives an empty string and must be refused
    // before the one-character source is read.
    EXPECT_EQ(AnsiFromWide(L"x", kTooLong), "");
}

}  // namespace
