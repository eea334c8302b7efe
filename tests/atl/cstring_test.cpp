/*
 * Checks CString and CStringA: formatting, direct buffer access, conversion between widths,
 * comparison, slicing, searching, editing, tokenizing and the making of BSTRs. Slices clamp
 * arguments that are out of range, while GetAt, ReleaseBuffer and a null format throw
 * CAtlException. The comparison and slice tests take their cases from tables.
 */
#include <atlbase.h>
#include <atlstr.h>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(CString, FormatReadsPercentSAsItsOwnWidth)
{
    CString wide;
    // %s takes text of the string's own width and %S text of the other width. The narrow format
    // below reverses the roles, so the same letter means another argument type there.
    wide.Format(L"[%s|%S|%d|%lld|0x%08x]", L"wide", "narrow", -5, 1234567890123LL, 0x8007000Eu);
    EXPECT_STREQ(wide, L"[wide|narrow|-5|1234567890123|0x8007000e]");

    CStringA narrow;
    narrow.Format("[%s|%S]", "narrow", L"wide");
    EXPECT_STREQ(narrow, "[narrow|wide]");
}

TEST(CString, FormatTakesCStringArgumentsAsTheirText)
{
    const CString name(L"kaldara");
    const CStringA tag("T1");
    CString text;
    // The string objects are passed as they are, without a cast: %s takes the wide name and %S the
    // narrow tag.
    text.Format(L"%s: %s / %S", name, name, tag);
    EXPECT_STREQ(text, L"kaldara: kaldara / T1");
    text.AppendFormat(L" [%d] %s", 7, CComBSTR(L"bstr"));
    EXPECT_STREQ(text, L"kaldara: kaldara / T1 [7] bstr");
}

TEST(CString, FormatHasNoLengthLimit)
{
    const std::wstring big(10000, L'x');
    CString text;
    text.Format(L"<%s>", big.c_str());
    // 10000 characters plus the two brackets.
    EXPECT_EQ(text.GetLength(), 10002);
    EXPECT_EQ(text[0], L'<');
    EXPECT_EQ(text[10001], L'>');
}

TEST(CString, NullFormatThrows)
{
    CString text;
    EXPECT_THROW(text.Format(static_cast<const wchar_t*>(nullptr)), CAtlException);
}

TEST(CString, GetBufferAndReleaseBuffer)
{
    CString path;
    wchar_t* buffer = path.GetBuffer(260);
    const DWORD written = GetModuleFileNameW(nullptr, buffer, 260);
    // Without an argument the length is taken from the first NUL. GetModuleFileNameW does not
    // count the terminator, so the two lengths agree.
    path.ReleaseBuffer();
    ASSERT_GT(written, 0u);
    EXPECT_EQ(path.GetLength(), static_cast<int>(written));

    CString text(L"abcdef");
    wchar_t* chars = text.GetBuffer();
    chars[2] = L'\0';
    text.ReleaseBuffer();  // ends at the first NUL
    EXPECT_STREQ(text, L"ab");

    CString kept(L"abcdef");
    kept.GetBuffer(3);  // smaller than the text: nothing is cut
    // A given length is set directly and may exceed the 3 asked for, since the buffer still holds
    // all six characters. 99 lies beyond the buffer and throws.
    kept.ReleaseBuffer(4);
    EXPECT_STREQ(kept, L"abcd");
    EXPECT_THROW(kept.ReleaseBuffer(99), CAtlException);
}

TEST(CString, ConvertsBetweenWidthsThroughTheAnsiCodePage)
{
    const CStringA narrow("caf\xE9");  // code page 1252
    const CStringW wide(narrow);
    EXPECT_STREQ(wide, L"caf\u00E9");
    const CStringA back(wide);
    EXPECT_STREQ(back, "caf\xE9");
    // The cast selects the narrow constructor. A null source gives an empty string here, unlike a
    // null format, which throws.
    CString fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
}

struct CompareCase {
    const wchar_t* a;
    const wchar_t* b;
    int sign;        // of Compare
    int signNoCase;  // of CompareNoCase
};

class CStringCompare : public ::testing::TestWithParam<CompareCase> {};

// Reduces a comparison result to -1, 0 or 1, so the tests rest on its sign and not on its size.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST_P(CStringCompare, OrdersAsTheCrtDoes)
{
    const CString a(GetParam().a);
    EXPECT_EQ(sign(a.Compare(GetParam().b)), GetParam().sign);
    EXPECT_EQ(sign(a.CompareNoCase(GetParam().b)), GetParam().signNoCase);
    // Equality has to agree with Compare, for a raw pointer as well as for another CString.
    EXPECT_EQ(a == GetParam().b, GetParam().sign == 0);
    EXPECT_EQ(a == CString(GetParam().b), GetParam().sign == 0);
}

// "abc" sorts after "ABC" because lower-case letters have the higher codes; without case the two
// are equal. A prefix such as "ab" sorts before the longer text.
INSTANTIATE_TEST_SUITE_P(Cases, CStringCompare,
                         ::testing::Values(CompareCase{L"abc", L"abc", 0, 0}, CompareCase{L"abc", L"ABC", 1, 0},
                                           CompareCase{L"ab", L"abc", -1, -1}, CompareCase{L"", L"", 0, 0},
                                           CompareCase{L"b", L"A", 1, 1}));

struct SliceCase {
    int first;
    int count;
    const wchar_t* mid;
    const wchar_t* left;   // Left(count)
    const wchar_t* right;  // Right(count)
};

class CStringSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(CStringSlices, ClampOutOfRangeArguments)
{
    const CString text(L"abcdef");
    EXPECT_STREQ(text.Mid(GetParam().first, GetParam().count), GetParam().mid);
    EXPECT_STREQ(text.Left(GetParam().count), GetParam().left);
    EXPECT_STREQ(text.Right(GetParam().count), GetParam().right);
}

// A count past the end stops there: Mid(4, 10) gives "ef". A negative start becomes 0 with the
// count unchanged, so Mid(-3, 2) gives "ab". A start past the end or a negative count gives an
// empty string.
INSTANTIATE_TEST_SUITE_P(Cases, CStringSlices,
                         ::testing::Values(SliceCase{1, 2, L"bc", L"ab", L"ef"},
                                           SliceCase{4, 10, L"ef", L"abcdef", L"abcdef"},
                                           SliceCase{-3, 2, L"ab", L"ab", L"ef"}, SliceCase{10, 2, L"", L"ab", L"ef"},
                                           SliceCase{0, -1, L"", L"", L""}));

TEST(CString, SearchAndEdit)
{
    CString path(L"C:\\Dir\\Host.EXE");
    EXPECT_EQ(path.ReverseFind(L'\\'), 6);
    EXPECT_EQ(path.Find(L'\\'), 2);
    EXPECT_EQ(path.Find(L"Host"), 7);
    EXPECT_EQ(path.Find(L"none"), -1);
    EXPECT_EQ(path.Find(L'\\', 99), -1);
    path.MakeLower();
    EXPECT_STREQ(path, L"c:\\dir\\host.exe");
    // The path was put in lower case above, so ".exe" now matches. Replace returns the number of
    // replacements.
    EXPECT_EQ(path.Replace(L".exe", L""), 1);
    EXPECT_STREQ(path, L"c:\\dir\\host");
    // The new text contains the old one. The search must go on behind what it inserted, or it
    // would never end; two backslashes give two replacements.
    EXPECT_EQ(path.Replace(L"\\", L"\\\\"), 2);
    EXPECT_STREQ(path, L"c:\\\\dir\\\\host");

    CString padded(L"  a b \t\n");
    // Only the ends are trimmed, so the space between the letters is left for Remove.
    padded.Trim();
    EXPECT_STREQ(padded, L"a b");
    EXPECT_EQ(padded.Remove(L' '), 1);
    EXPECT_STREQ(padded, L"ab");
    padded.Insert(1, L"xy");
    EXPECT_STREQ(padded, L"axyb");
    padded.Delete(0, 2);
    EXPECT_STREQ(padded, L"yb");
    // Two characters are left, so 2 is the first index out of range.
    EXPECT_THROW(padded.GetAt(2), CAtlException);
}

TEST(CString, TokenizeSkipsEmptyTokens)
{
    const CString list(L",a,,bc,");
    int start = 0;
    std::wstring seen;
    // Tokenize moves start forward on each call and sets it to -1 when no token is left. The loop
    // tests start and not the token, so the empty string returned at the end is not added.
    for (CString token = list.Tokenize(L",", start); start != -1; token = list.Tokenize(L",", start))
        seen += std::wstring(token.GetString()) + L"|";
    EXPECT_EQ(seen, L"a|bc|");
}

TEST(CString, ConcatenationAndSysString)
{
    CString text = CString(L"a") + L"b" + L'c';
    text = L"<" + text;
    text += CString(L">");
    EXPECT_STREQ(text, L"<abc>");

    CComBSTR made;
    // AllocSysString returns a new BSTR that the caller owns; Attach adopts it without another
    // copy.
    made.Attach(text.AllocSysString());
    EXPECT_EQ(made.Length(), 5u);
    EXPECT_STREQ(made, L"<abc>");

    // The explicit length keeps the text behind the NUL. A BSTR stores its length, so all 3
    // characters survive there too.
    const CString withNul(L"a\0b", 3);
    EXPECT_EQ(withNul.GetLength(), 3);
    CComBSTR keepsNul;
    keepsNul.Attach(withNul.AllocSysString());
    EXPECT_EQ(keepsNul.Length(), 3u);
}

}  // namespace
