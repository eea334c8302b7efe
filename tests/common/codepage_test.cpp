// The one pair of code-page conversions under the tree's converters.
#include "common/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodePage, WideFromCodePageCountsOrStopsAtTheTerminator)
{
    std::wstring out = L"old";
    ASSERT_TRUE(orva::TryWideFromCodePage(CP_UTF8, 0, "a\xC3\xA9z", -1, out));
    EXPECT_EQ(out, L"a\u00e9z");  // the terminator left out

    const char withNul[] = {'a', '\0', 'b'};
    ASSERT_TRUE(orva::TryWideFromCodePage(CP_UTF8, 0, withNul, 3, out));
    EXPECT_EQ(out, std::wstring(L"a\0b", 3));  // counted: the NUL is text

    // Empty input is a success with empty output. It needs care because MultiByteToWideChar
    // rejects a length of 0.
    ASSERT_TRUE(orva::TryWideFromCodePage(CP_ACP, 0, "", -1, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(orva::TryWideFromCodePage(CP_ACP, 0, "abc", 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(CodePage, RefusedTextLeavesNothingPartial)
{
    std::wstring wide = L"old";
    // The byte 0xFF cannot occur in UTF-8. With the flag the whole conversion fails, and the valid
    // "ok" in front of it must not be left in the output.
    EXPECT_FALSE(orva::TryWideFromCodePage(CP_UTF8, MB_ERR_INVALID_CHARS, "ok\xFF", -1, wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    wide = L"old";
    // The old content is cleared on a null source too, so a caller who ignores the result does not
    // see stale text.
    EXPECT_FALSE(orva::TryWideFromCodePage(CP_ACP, 0, nullptr, -1, wide));
    EXPECT_TRUE(wide.empty());

    std::string narrow = "old";
    EXPECT_FALSE(orva::TryCodePageFromWide(CP_ACP, nullptr, -1, narrow, "?"));
    EXPECT_TRUE(narrow.empty());
}

TEST(CodePage, NarrowTakesTheDefaultCharacterOnlyWhereTheCodePageHasOne)
{
    const wchar_t text[] = L"a\u4e2d";  // not in code page 1252
    std::string out;
    ASSERT_TRUE(orva::TryCodePageFromWide(1252, text, -1, out, "?"));
    EXPECT_EQ(out, "a?");
    // WideCharToMultiByte refuses a default character for UTF-8, so it must not be handed on
    // there. U+4E2D becomes three bytes.
    ASSERT_TRUE(orva::TryCodePageFromWide(CP_UTF8, text, -1, out, "?"));
    EXPECT_EQ(out, "a\xE4\xB8\xAD");
    ASSERT_TRUE(orva::TryCodePageFromWide(CP_UTF8, L"x\0y", 3, out));
    EXPECT_EQ(out, std::string("x\0y", 3));
}

}  // namespace
