#include "common/win32helpers.h"

#include <comdef.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "atlbase.h"
#include "common/unique_handle.h"
#include "support/environment.h"
#include "support/test_files.h"

namespace {

using Texts = std::vector<std::wstring>;
using orva::test::TempFolder;
using orva::test::ScopedEnvironmentVariable;
using orva::test::WriteFileBytes;

// --- Fixtures and helpers -------------------------------------------------------

std::wstring Lower(std::wstring text)
{
    // Paths are compared after this step because Windows may hand back the same path with
    // different letter case.
    std::transform(text.begin(), text.end(), text.begin(), towlower);
    return text;
}

// Gives the reference answer for the error text tests. Taking the text from the running system
// keeps those tests independent of the Windows display language. An id without a message yields an
// empty text.
std::wstring SystemMessage(DWORD id)
{
    wchar_t text[1024] = {};
    if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0, text, 1024,
                        nullptr))
        return {};
    return text;
}

// --- GUID text -------------------------------------------------------------------

const GUID kSampleGuid = {0x6a9da114, 0xaf05, 0x4b93, {0xb1, 0xe7, 0xa3, 0x12, 0x00, 0x27, 0x21, 0xb2}};

// Pins the braces, the grouping, the zero padding and the upper case digits. The bar written
// between the two GUIDs shows that the operator adds no blanks of its own.
TEST(GuidText, WritesRegistryFormUpperCase)
{
    std::wostringstream out;
    out << GUID_NULL << L'|' << kSampleGuid;
    EXPECT_EQ(out.str(), L"{00000000-0000-0000-0000-000000000000}|{6A9DA114-AF05-4B93-B1E7-A312002721B2}");
}

TEST(GuidText, ReadsOneWordAndLeavesTheRest)
{
    // Blanks before the GUID are skipped and the blank after it ends the word. Reading "next"
    // afterwards proves that the stream was not drained beyond that word.
    std::wistringstream in(L"  {6a9da114-af05-4b93-b1e7-a312002721b2}  next");
    GUID guid = GUID_NULL;
    GuidFromString(in, guid);
    EXPECT_TRUE(IsEqualGUID(guid, kSampleGuid));
    std::wstring rest;
    in >> rest;
    EXPECT_EQ(rest, L"next");
}

TEST(GuidText, BadWordThrowsAndKeepsTheGuid)
{
    // The first two texts hold no word at all. Of the near misses, one has 11 digits in its last
    // group where 12 are needed, and the other lacks the opening brace.
    for (const wchar_t* text : {L"", L"   ", L"not-a-guid", L"{6A9DA114-AF05-4B93-B1E7-A312002721B}",
                                L"6A9DA114-AF05-4B93-B1E7-A312002721B2}"}) {
        SCOPED_TRACE(text);
        std::wistringstream in(text);
        // Starting from a real GUID and not from GUID_NULL makes a helper that clears its output
        // before failing show up in the last check.
        GUID guid = kSampleGuid;
        // The inner handler checks the message and then throws again; without that second throw
        // EXPECT_THROW would see no exception and fail.
        EXPECT_THROW(
            {
                try {
                    GuidFromString(in, guid);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "unable to convert GUID");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_TRUE(IsEqualGUID(guid, kSampleGuid));
    }
}

// --- Text conversion ----------------------------------------------------------------

TEST(TextConversion, NullAndEmpty)
{
    // The casts pick the overload, since a bare nullptr would fit more than one of them.
    EXPECT_EQ(ToWide(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(ToWide(static_cast<const wchar_t*>(nullptr)), L"");
    EXPECT_EQ(ToWide(std::string()), L"");
    // A default constructed _bstr_t holds no string, so this is a null case in another guise.
    EXPECT_EQ(ToWide(_bstr_t()), L"");
    EXPECT_EQ(ToNarrow(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(ToNarrow(std::wstring()), "");
    EXPECT_EQ(ToNarrow(_bstr_t()), "");
}

TEST(TextConversion, EveryAnsiByteRoundTripsOrGivesEmpty)
{
    // Whether the code page holds a byte is asked of the system: a byte it
    // refuses must empty the whole text, not cut it short.
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        // The letters on both sides reveal a conversion that stops at the byte or loses what
        // surrounds it.
        const std::string text = std::string("ab") + static_cast<char>(byte) + "cd";
        // With a null buffer of size zero the call just measures. The length of -1 counts the
        // terminator too, so a valid text gives a positive number and zero means that the byte was
        // refused.
        const bool valid = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr,
                                               0) > 0;
        const std::wstring wide = ToWide(text);
        if (!valid) {
            EXPECT_EQ(wide, L"");
            continue;
        }
        EXPECT_EQ(wide.substr(0, 2), L"ab");
        EXPECT_EQ(wide.substr(wide.size() - 2), L"cd");
        // The character in the middle is not compared directly; converting back to the original
        // bytes is what proves it.
        EXPECT_EQ(ToNarrow(wide), text);
    }
}

TEST(TextConversion, UnmappableAndBrokenUtf16BecomeQuestionMarks)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the cases are written for code page 1252";
    struct Case {
        const wchar_t* wide;
        const char* narrow;
    };
    // The narrow literal is cut after \xDF because a hex escape swallows every hex digit that
    // follows, and the "e" would become part of the number.
    const Case cases[] = {
        {L"plain", "plain"},
        {L"Gr\u00FC\u00DFe \u20AC", "Gr\xFC\xDF"
                                    "e \x80"},
        {L"a\u4E2Db", "a?b"},
        {L"x\xD800y", "x?y"},  // lone high surrogate
        {L"\xDC00", "?"},      // lone low surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        // The pointer and the std::wstring overload must agree on the same text.
        EXPECT_EQ(ToNarrow(c.wide), c.narrow);
        EXPECT_EQ(ToNarrow(std::wstring(c.wide)), c.narrow);
    }
    EXPECT_EQ(ToWide("Gr\xFC\xDF"
                     "e \x80"),
              L"Gr\u00FC\u00DFe \u20AC");
}

TEST(TextConversion, StdAndWideOverloadsStopAtTheTerminator)
{
    // The explicit length of 5 puts the NUL and "cd" inside the string object. The result still
    // ends at "ab", so these overloads treat their argument as a terminated text and ignore its
    // size.
    EXPECT_EQ(ToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(ToNarrow(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(ToWide(std::wstring(L"wide")), L"wide");
    EXPECT_EQ(ToWide(L"wide"), L"wide");
}

TEST(BstrConversion, BstrTOverloadsAndAnsiRoundTrip)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the cases are written for code page 1252";
    // This conversion is done by _bstr_t itself, so the two checks below cover the ANSI round trip
    // through the COM support code before the helpers are tried on it.
    const _bstr_t fromAnsi("Gr\xFC\xDF"
                           "e");
    EXPECT_STREQ(static_cast<const wchar_t*>(fromAnsi), L"Gr\u00FC\u00DFe");
    EXPECT_STREQ(static_cast<const char*>(fromAnsi), "Gr\xFC\xDF"
                                                     "e");
    EXPECT_EQ(ToWide(fromAnsi), L"Gr\u00FC\u00DFe");
    EXPECT_EQ(ToNarrow(_bstr_t(L"a\u4E2Db")), "a?b");
    EXPECT_EQ(ToWide(_bstr_t("")), L"");
}

TEST(BstrConversion, ConversionsHandNullBackAndKeepTheWholeBstr)
{
    // Null passes through as null in both directions, unlike the empty text further down, which
    // yields a real BSTR.
    EXPECT_EQ(_com_util::ConvertStringToBSTR(nullptr), nullptr);
    EXPECT_EQ(_com_util::ConvertBSTRToString(nullptr), nullptr);

    CComBSTR converted;
    // Attach takes over the newly allocated BSTR without copying it, so the wrapper frees it when
    // the test ends.
    converted.Attach(_com_util::ConvertStringToBSTR("text"));
    // The checks below read through the pointer, so a null has to end the test here.
    ASSERT_NE(converted.m_str, nullptr);
    EXPECT_EQ(SysStringLen(converted.m_str), 4u);
    EXPECT_STREQ(converted.m_str, L"text");

    CComBSTR empty;
    empty.Attach(_com_util::ConvertStringToBSTR(""));
    ASSERT_NE(empty.m_str, nullptr);
    // A BSTR of length zero is an allocated string and differs from a null pointer, even though
    // many COM callers treat them alike.
    EXPECT_EQ(SysStringLen(empty.m_str), 0u);

    // A BSTR is counted: its embedded NUL and what follows are converted too.
    CComBSTR withNul;
    withNul.Attach(SysAllocStringLen(L"ab\0cd", 5));
    // The converted text is allocated with new[], hence the array form of unique_ptr.
    std::unique_ptr<char[]> narrow(_com_util::ConvertBSTRToString(withNul.m_str));
    ASSERT_NE(narrow, nullptr);
    // Six characters are compared: the five counted by the BSTR and the terminator written after
    // them. Comparing as a C string would stop at "ab" and miss the rest.
    EXPECT_EQ(std::string(narrow.get(), 6), std::string("ab\0cd\0", 6));
}

// --- Error texts -----------------------------------------------------------------------

TEST(ErrorText, MessageWithInsertsKeepsThemInsteadOfFailing)
{
    // Find a system message with an insert; asking for it without leaving the
    // inserts alone makes FormatMessage read arguments nobody passed.
    DWORD id = 0;
    std::wstring expected;
    // The search ends with the first match because expected is no longer empty then. Scanning
    // avoids relying on one fixed id having an insert on the running system.
    for (DWORD candidate = 1; candidate < 2000 && expected.empty(); ++candidate) {
        const std::wstring text = SystemMessage(candidate);
        if (text.find(L"%1") != std::wstring::npos) {
            id = candidate;
            expected = text;
        }
    }
    ASSERT_FALSE(expected.empty()) << "no system message with an insert";
    EXPECT_EQ(GetErrorMessage(id), expected);
    // The longer format embeds the same system text, so its placeholder has to survive there as
    // well.
    EXPECT_NE(FormatWin32Error(L"call", id).find(L"%1"), std::wstring::npos);
}

TEST(ErrorText, SystemTextOrEmpty)
{
    const std::wstring denied = SystemMessage(ERROR_ACCESS_DENIED);
    // The substr call below subtracts 2 from the size, which would wrap around for an empty text.
    ASSERT_FALSE(denied.empty());
    EXPECT_EQ(GetErrorMessage(ERROR_ACCESS_DENIED), denied);
    EXPECT_EQ(denied.substr(denied.size() - 2), L"\r\n");  // not trimmed

    const DWORD unknown = 0x2FFF1234;
    // Confirms on the running system that the id really has no message; otherwise the next check
    // would prove nothing.
    ASSERT_EQ(SystemMessage(unknown), L"");
    EXPECT_EQ(GetErrorMessage(unknown), L"");

    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastErrorMessage(), SystemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(ErrorText, Win32AndHResultFormats)
{
    struct Case {
        DWORD code;
        const wchar_t* decimal;
        const wchar_t* hex;
    };
    const Case cases[] = {
        {0, L"0", L"0x00000000"},
        {5, L"5", L"0x00000005"},
        {0xC0000005, L"-1073741819", L"0xC0000005"},
        {0x80004005, L"-2147467259", L"0x80004005"},
        {0xFFFFFFFF, L"-1", L"0xFFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        // Both formats share everything from the equals sign on and differ just in what follows
        // the caller's name. The description is whatever the system says, including its line
        // break, or nothing for an unknown code.
        const std::wstring tail = std::wstring(L" = ") + c.decimal + L" (" + c.hex + L"), description = " +
                                  SystemMessage(c.code);
        EXPECT_EQ(FormatWin32Error(L"OpenThing", c.code), L"OpenThing:  error" + tail);
        EXPECT_EQ(FormatHResultError(L"CoThing", static_cast<HRESULT>(c.code)), L"CoThing  hResult" + tail);
        // The std::string overload returns narrow text, so the wide expectation is converted with
        // the same helper before comparing.
        EXPECT_EQ(FormatHResultError(std::string("CoThing"), static_cast<HRESULT>(c.code)),
                  ToNarrow(L"CoThing  hResult" + tail));
    }
}

// --- Splitting texts ---------------------------------------------------------------------

TEST(SplitText, SplitStringDropsEmptyPieces)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* separators;
        Texts pieces;
    };
    // The separators form a set of characters, not a sequence: with ",;" the text "a,b;;c" is cut
    // at either one. An empty set cuts nowhere and returns the text whole.
    const Case cases[] = {
        {L"a,b;;c", L",;", {L"a", L"b", L"c"}},
        {L",,lead and trail,,", L",", {L"lead and trail"}},
        {L",;,", L",;", {}},
        {L"", L",", {}},
        {L"whole", L"", {L"whole"}},
        {L"one two", L",", {L"one two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitString(c.text, c.separators), c.pieces);
    }
}

TEST(SplitText, SplitMultiStringStopsAtEmptyTextAndAtSize)
{
    struct Case {
        std::wstring buffer;
        size_t size;
        Texts texts;
    };
    // Sizes count characters, not bytes. With size 4 the buffer "a", NUL, "bcdef" yields "a" and
    // "bc", since the limit falls after the "c". A NUL in first place is already the empty text
    // that ends the list.
    const Case cases[] = {
        {std::wstring(L"a\0bc\0\0", 6), 6, {L"a", L"bc"}},
        {std::wstring(L"a\0\0later\0\0", 10), 10, {L"a"}},
        {std::wstring(L"a\0bc\0", 5), 5, {L"a", L"bc"}},  // size ends the list
        {std::wstring(L"abcdef"), 3, {L"abc"}},           // never past size
        {std::wstring(L"a\0bcdef", 7), 4, {L"a", L"bc"}},
        {std::wstring(L"\0a\0", 3), 3, {}},
        {std::wstring(L"abc"), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The old entry must vanish, which shows that the list is replaced and not appended to.
        Texts texts = {L"stale"};
        SplitMultiString(c.buffer.data(), c.size, texts);
        EXPECT_EQ(texts, c.texts);
    }
    Texts texts = {L"stale"};
    // The size of 10 is wrong on purpose: a null buffer must give an empty list without being
    // read.
    SplitMultiString(nullptr, 10, texts);
    EXPECT_TRUE(texts.empty());
}

// --- Paths ---------------------------------------------------------------------------------

struct PathCase {
    // The directory includes the drive and its closing backslash, and the extension includes its
    // dot, so joining the three expected parts gives back the path whenever no part is too long.
    std::wstring path, directory, name, extension;
};

// A part may have 255 characters, which with its terminator fills a buffer of 256.
const std::wstring k255(255, L'n');
const std::wstring k256(256, L'n');

// One oversized part empties the whole result, including the parts that would fit. For directories
// the backslashes count: 1 + 253 + 1 is 255 and passes, 254 letters make 256 and fail. For
// extensions the dot counts: "." with 254 letters passes, with 255 it does not.
const PathCase kPathCases[] = {
    {L"C:\\dir\\sub\\file.txt", L"C:\\dir\\sub\\", L"file", L".txt"},
    {L"file.txt", L"", L"file", L".txt"},
    {L"\\\\host\\share\\dir\\file.txt", L"\\\\host\\share\\dir\\", L"file", L".txt"},
    {L"C:\\dir\\", L"C:\\dir\\", L"", L""},
    {L"archive.tar.gz", L"", L"archive.tar", L".gz"},
    {L"C:\\dir.d\\noext", L"C:\\dir.d\\", L"noext", L""},
    {L"", L"", L"", L""},
    // Parts at the limit of the split buffers, and one character beyond.
    {L"C:\\" + k255 + L".e", L"C:\\", k255, L".e"},
    {L"C:\\" + k256 + L".e", L"", L"", L""},
    {L"\\" + std::wstring(253, L'd') + L"\\f", L"\\" + std::wstring(253, L'd') + L"\\", L"f", L""},
    {L"\\" + std::wstring(254, L'd') + L"\\f", L"", L"", L""},
    {L"f." + std::wstring(254, L'e'), L"", L"f", L"." + std::wstring(254, L'e')},
    {L"f." + k255, L"", L"", L""},
    {L"C:\\" + std::wstring(1000, L'd') + L"\\" + std::wstring(1000, L'f'), L"", L"", L""},
};

TEST(PathParts, SingleParts)
{
    for (const PathCase& c : kPathCases) {
        // The trace is cut at 40 characters because some of these paths run to two thousand.
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(GetPathDirectory(c.path), c.directory);
        EXPECT_EQ(GetPathFileName(c.path), c.name);
        EXPECT_EQ(GetPathExtension(c.path), c.extension);
        EXPECT_EQ(GetPathFileNameWithExtension(c.path), c.name + c.extension);
    }
}

TEST(PathParts, SplitPathHasNoPartLimitAndMakePathJoins)
{
    // The directory has 602 characters and the name 600, both far beyond the 255 at which the
    // single part helpers give up.
    const std::wstring longDir = L"\\" + std::wstring(600, L'd') + L"\\";
    const std::wstring longName(600, L'f');
    struct Case {
        std::wstring path, drive, directory, name, extension;
    };
    const Case cases[] = {
        {L"C:\\a\\b.c", L"C:", L"\\a\\", L"b", L".c"},
        {L"\\\\host\\share\\x", L"", L"\\\\host\\share\\", L"x", L""},
        {L"D:" + longDir + longName + L".ext", L"D:", longDir, longName, L".ext"},
        {L"", L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        // Each output starts filled, so a part missing from the path has to be cleared, not just
        // left untouched.
        std::wstring drive = L"x", directory = L"x", name = L"x", extension = L"x";
        SplitPath(c.path, drive, directory, name, extension);
        EXPECT_EQ(drive, c.drive);
        EXPECT_EQ(directory, c.directory);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(extension, c.extension);
        std::wstring joined = L"stale";
        // Joining what the split produced must restore the exact path, also when the drive is
        // empty or nothing is there at all.
        MakePath(joined, drive, directory, name, extension);
        EXPECT_EQ(joined, c.path);
    }
    std::wstring joined;
    // The caller may leave out punctuation: the colon after the drive, the backslash after the
    // directory and the dot before the extension are added.
    MakePath(joined, L"C", L"\\dir", L"file", L"txt");
    EXPECT_EQ(joined, L"C:\\dir\\file.txt");
}

TEST(PathParts, AddTrailingBackslash)
{
    // An empty path stays empty, because a lone backslash would name the root of the current
    // drive. A forward slash does not count as a trailing backslash, so "a/" still gets one.
    const std::pair<std::wstring, std::wstring> cases[] = {{L"", L""},
                                                           {L"C:", L"C:\\"},
                                                           {L"a\\", L"a\\"},
                                                           {L"a/", L"a/\\"}};
    for (const auto& c : cases) {
        std::wstring path = c.first;
        AddTrailingBackslash(path);
        EXPECT_EQ(path, c.second);
    }
}

TEST(PathChecks, FileNames)
{
    // Names made of dots alone are refused, even "...", while a leading dot as in ".profile" is
    // fine. The case with a NUL needs its explicit length, otherwise the literal would end at "a"
    // and be valid.
    const std::pair<std::wstring, bool> cases[] = {
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"...", false},
        {L".profile", true},
        {L"a b.txt", true},
        {L"a:b", false},
        {L"a\x01", false},
        {L"a\x1F", false},
        {std::wstring(L"a\0b", 3), false},
        {L"a\"b", false},
        {L"a<b", false},
        {L"a>b", false},
        {L"a|b", false},
        {L"a*b", false},
        {L"a?b", false},
        {L"a\\b", false},
        {L"a/b", false},
        {L"\u00E9t\u00E9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(IsValidFileName(c.first), c.second);
    }
    EXPECT_TRUE(IsDotOrDotDot(L"."));
    EXPECT_TRUE(IsDotOrDotDot(L".."));
    // Three dots are an invalid file name but not one of the two special folder entries, so the
    // two helpers answer different questions.
    EXPECT_FALSE(IsDotOrDotDot(L"..."));
    EXPECT_FALSE(IsDotOrDotDot(L""));
}

TEST(PathChecks, Paths)
{
    // Two limits apply side by side. The whole path may have 260 characters: 3 + 200 + 1 + 56
    // passes and one letter more fails. The name may have 255, so 260 letters without a folder fit
    // the first limit but break the second. The rows with a NUL give their length explicitly so
    // that it becomes part of the text.
    const std::pair<std::wstring, bool> cases[] = {
        {L"", false},
        {L".", true},
        {L"..", true},
        {L"C:", true},
        {L"C:\\dir\\file.txt", true},
        {L"c:relative\\file", true},
        {L"..\\..\\file", true},
        {L".\\dir\\.\\file", true},
        {L"a/b\\c.txt", true},
        {L"\\rooted\\file", true},
        {L"\\\\host\\share\\file", true},
        {L"//host/share/file", true},
        {L"1:\\file", false},
        {L"C:\\a:b", false},
        {L"C:\\dir\\...\\file", false},
        {L"C:\\dir\\a*\\file", false},
        {L"C:\\\\host\\file", false},  // UNC start after a drive
        {L"dir\\\\sub\\file", false},  // empty component
        {L"\\\\\\host\\file", false},  // three separators
        {L"C:\\file<", false},
        {L"C:\\" + std::wstring(257, L'a'), false},
        {L"C:\\" + std::wstring(252, L'a') + L"\\b", true},                           // directory of 254
        {std::wstring(260, L'a'), false},                                             // name beyond 255
        {L"C:\\" + std::wstring(200, L'a') + L"\\" + std::wstring(56, L'b'), true},   // 260
        {L"C:\\" + std::wstring(200, L'a') + L"\\" + std::wstring(57, L'b'), false},  // 261
        // A NUL would end the path early in every Win32 call: what follows it is never checked.
        {std::wstring(L"C:\\dir\0*?<>", 11), false},
        {std::wstring(L"file.txt\0", 9), false},
        {std::wstring(L"dir\0\\file", 9), false},
        {std::wstring(L".\0", 2), false},
        {std::wstring(L"\0", 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.substr(0, 40));
        EXPECT_EQ(IsValidPath(c.first), c.second);
    }
}

// --- Files, modules, working folder ------------------------------------------------------------

TEST(Files, FileExists)
{
    TempFolder folder;
    WriteFileBytes(folder / L"present.txt", "x");
    // A folder counts as existing. The three failing rows stand for the error codes that mean a
    // plain "no"; other errors are covered by the next test.
    const std::pair<std::wstring, bool> cases[] = {
        {folder / L"present.txt", true},       {folder.path(), true},
        {folder / L"absent.txt", false},        // file not found
        {folder / L"absent\\file.txt", false},  // path not found
        {folder / L"bad<name", false},          // invalid name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(FileExists(c.first), c.second);
    }
}

TEST(Files, FileExistsThrowsForOtherErrors)
{
    const std::wstring path = L"\\\\orva-no-such-host\\share\\file";
    // Cleared so that the code read below can come only from the attribute query.
    SetLastError(0);
    ASSERT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    const DWORD error = GetLastError();
    // If this system answered with one of the codes that FileExists turns into false, no exception
    // could be expected, so the test stops here with the code in its message.
    ASSERT_TRUE(error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME)
        << "this system answers " << error << " for an unknown host";
    // A plain try block is used because the text of the exception is compared, not just its type.
    // It must carry the call, the path and the code recorded above.
    try {
        FileExists(path);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), ToNarrow(FormatWin32Error(L"GetFileAttributes(" + path + L") failed", error)));
    }
}

TEST(Modules, PathAndFolder)
{
    // A null module handle stands for the running executable.
    const std::wstring path = GetModulePath(nullptr);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(FileExists(path));
    // Tied to the file name of the test program; renaming the build target means changing this
    // text.
    EXPECT_EQ(Lower(GetPathFileNameWithExtension(path)), L"orva_common_tests.exe");
    // The folder comes back without a closing backslash, unlike the result of GetPathDirectory, so
    // one is added here to rebuild the path.
    EXPECT_EQ(GetModuleFileDirectory(nullptr) + L"\\" + GetPathFileNameWithExtension(path), path);

    // No module is loaded at this address, so the lookup fails and both helpers must answer with
    // an empty text.
    const HMODULE notLoaded = reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10));
    EXPECT_EQ(GetModulePath(notLoaded), L"");
    EXPECT_EQ(GetModuleFileDirectory(notLoaded), L"");
}

TEST(Folders, WorkingDirectory)
{
    TempFolder folder;
    wchar_t previous[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.path().c_str()));
    const std::wstring current = GetWorkingDirectory();
    // The working folder belongs to the whole process. It is put back before the check and before
    // the temporary folder goes out of scope, as Windows refuses to remove a folder that is in use
    // as the current one.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(Lower(current), Lower(folder.path()));
}

TEST(Folders, SystemDirectory)
{
    wchar_t expected[MAX_PATH] = {};
    ASSERT_NE(GetSystemDirectoryW(expected, MAX_PATH), 0u);
    EXPECT_EQ(GetSystemDir(), expected);
}

// --- Environment --------------------------------------------------------------------------------

TEST(Environment, Variables)
{
    const std::wstring longValue(700, L'v');
    ScopedEnvironmentVariable shortVar(L"ORVA_W32H_SHORT", L"value");
    ScopedEnvironmentVariable longVar(L"ORVA_W32H_LONG", longValue.c_str());
    ScopedEnvironmentVariable missing(L"ORVA_W32H_MISSING", nullptr);

    const std::tuple<std::wstring, std::wstring, DWORD> cases[] = {
        {L"ORVA_W32H_SHORT", L"value", 5},
        {L"ORVA_W32H_LONG", longValue, 700},
        {L"ORVA_W32H_MISSING", L"", 0},
    };
    for (const auto& [name, value, length] : cases) {
        SCOPED_TRACE(name);
        std::wstring result = L"stale";
        EXPECT_EQ(GetEnvVariable(name, result), length);
        EXPECT_EQ(result, value);
    }
}

TEST(Environment, Expansion)
{
    const std::wstring longValue(700, L'v');
    ScopedEnvironmentVariable shortVar(L"ORVA_W32H_SHORT", L"value");
    ScopedEnvironmentVariable longVar(L"ORVA_W32H_LONG", longValue.c_str());
    ScopedEnvironmentVariable missing(L"ORVA_W32H_MISSING", nullptr);

    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"%ORVA_W32H_SHORT%\\dir", L"value\\dir"},
        {L"<%ORVA_W32H_LONG%>", L"<" + longValue + L">"},
        {L"%ORVA_W32H_MISSING%", L"%ORVA_W32H_MISSING%"},
        {L"no variables", L"no variables"},
        {L"", L""},
    };
    for (const auto& [text, expanded] : cases) {
        SCOPED_TRACE(text);
        std::wstring result = L"stale";
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(ExpandEnvStrings(text, result), 0u);
        EXPECT_EQ(result, expanded);
    }
}

// --- Long and short paths ------------------------------------------------------------------------

class LongShortPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateDirectoryW(longFolder_.c_str(), nullptr));
        WriteFileBytes(longFile_, "x");
        // A file whose full path needs more than the first 256 characters.
        std::wstring deep = longFolder_;
        // Each round appends a backslash and up to 20 letters until the path has exactly 235
        // characters. With 22 left, 20 letters would use 21 and leave 1, room for a bare
        // separator; 19 letters leave 2, which the next round fills with a backslash and one
        // letter.
        while (deep.size() < 235) {
            // Never leave room for a separator alone: that folder would have no name.
            const size_t remaining = 235 - deep.size();
            deep += L"\\" + std::wstring(remaining == 22 ? 19 : std::min<size_t>(20, remaining - 1), L'd');
            ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
        }
        // Whatever length the folder has, the sum is fixed: the folder, one backslash and 258
        // minus the folder's length give 259 characters. With the terminator that is MAX_PATH, the
        // longest path the classic calls accept.
        deepFile_ = deep + L"\\" + std::wstring(258 - deep.size(), L'f');
        WriteFileBytes(deepFile_, "x");
    }

    // Asks Windows for the expected short form. On a volume without short names the call returns
    // the long form, and the comparison holds there too.
    static std::wstring ApiShort(const std::wstring& path)
    {
        wchar_t text[1024] = {};
        return GetShortPathNameW(path.c_str(), text, 1024) ? text : L"";
    }

    // Order matters here: members are initialised as declared, and each of the two paths below is
    // built from the one before it.
    TempFolder folder_;
    std::wstring longFolder_ = folder_ / L"Long Folder Name With Spaces";
    std::wstring longFile_ = longFolder_ + L"\\Long File Name.text";
    std::wstring deepFile_;
};

TEST_F(LongShortPaths, ShortAndBack)
{
    // Guards the fixture, since a shorter path would leave the case of a long result untested.
    ASSERT_GT(deepFile_.size(), 256u);
    for (const std::wstring& path : {longFile_, deepFile_}) {
        SCOPED_TRACE(path);
        std::wstring shortPath, longPath;
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetShortPath(path, shortPath), 0u);
        EXPECT_EQ(shortPath, ApiShort(path));
        // The last argument decides what a failure leaves in the result; it plays no part here,
        // where the call must succeed.
        EXPECT_EQ(GetLongPath(shortPath, longPath, false), 0u);
        EXPECT_EQ(Lower(longPath), Lower(path));
    }
}

TEST_F(LongShortPaths, MissingPath)
{
    const std::wstring missing = longFolder_ + L"\\absent.txt";
    wchar_t text[MAX_PATH];
    // The expected codes are taken from the direct calls, with the last error cleared before each
    // so that an older one cannot be mistaken for theirs.
    SetLastError(0);
    ASSERT_EQ(GetLongPathNameW(missing.c_str(), text, MAX_PATH), 0u);
    const DWORD longError = GetLastError();
    SetLastError(0);
    ASSERT_EQ(GetShortPathNameW(missing.c_str(), text, MAX_PATH), 0u);
    const DWORD shortError = GetLastError();
    // Zero is how the helpers report success, so an expected code of zero would make the checks
    // below meaningless.
    ASSERT_NE(longError, 0u);
    ASSERT_NE(shortError, 0u);

    // With keep set, a failed GetLongPath hands back the path it was given; without it the result
    // is cleared. GetShortPath has no such choice and clears.
    for (const bool keep : {true, false}) {
        std::wstring result = L"stale";
        EXPECT_EQ(GetLongPath(missing, result, keep), longError);
        EXPECT_EQ(result, keep ? missing : L"");
    }
    std::wstring result = L"stale";
    EXPECT_EQ(GetShortPath(missing, result), shortError);
    EXPECT_EQ(result, L"");
}

// --- Temporary files -----------------------------------------------------------------------------

TEST(TempFiles, InAFolder)
{
    TempFolder folder;
    std::wstring created;
    // Zero lets Windows pick a free number and create the file, which is why the file exists right
    // after the call.
    const UINT unique = GetTempFile(folder.path(), L"orv", 0, created);
    EXPECT_NE(unique, 0u);
    EXPECT_EQ(Lower(GetPathDirectory(created)), Lower(folder.path() + L"\\"));
    EXPECT_TRUE(FileExists(created));

    std::wstring named;
    // A number given by the caller is used as it is and appears in hexadecimal after the prefix,
    // which makes the name orv1234.tmp.
    EXPECT_EQ(GetTempFile(folder.path(), L"orv", 0x1234, named), 0x1234u);
    EXPECT_EQ(Lower(GetPathFileName(named)), L"orv1234");
    EXPECT_EQ(GetPathExtension(named), L".tmp");
    EXPECT_FALSE(FileExists(named));  // a given number creates nothing
}

TEST(TempFiles, FolderLengthLimit)
{
    TempFolder folder;
    // An existing folder whose path is exactly 246 characters.
    std::wstring deep = folder.path();
    // Builds nested folders up to exactly 246 characters, adding a backslash and 60 letters at a
    // time. With 62 left, 60 letters would leave 1, too little for a backslash and a name; 59
    // letters leave 2, enough for a folder of one letter.
    while (deep.size() < 246) {
        const size_t remaining = 246 - deep.size();
        const size_t part = remaining > 61 ? (remaining == 62 ? 59 : 60) : remaining - 1;
        deep += L"\\" + std::wstring(part, L'd');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << deep.size();
    }
    ASSERT_EQ(deep.size(), 246u);
    std::wstring result;
    // GetTempFileNameW accepts a folder of at most MAX_PATH minus 14 characters, which is 246.
    // Giving a number keeps the call from creating a file.
    EXPECT_EQ(GetTempFile(deep, L"orv", 0x10, result), 0x10u);
    EXPECT_FALSE(result.empty());

    result = L"stale";
    // One letter more passes the limit. This overload clears the result on failure, whereas the
    // one without a folder leaves it untouched in the next test.
    EXPECT_EQ(GetTempFile(deep + L"e", L"orv", 0x10, result), 0u);
    EXPECT_EQ(result, L"");
}

TEST(TempFiles, InTheTemporaryFolder)
{
    TempFolder folder;
    {
        ScopedEnvironmentVariable tmp(L"TMP", folder.path().c_str());
        ScopedEnvironmentVariable temp(L"TEMP", folder.path().c_str());
        std::wstring created;
        EXPECT_NE(GetTempFile(L"orv", 0, created), 0u);
        EXPECT_EQ(Lower(GetPathDirectory(created)), Lower(folder.path() + L"\\"));
        EXPECT_TRUE(FileExists(created));
    }
    {
        // A temporary folder too long for GetTempFileNameW leaves the result alone.
        const std::wstring tooLong = folder.path() + L"\\" + std::wstring(250, L't');
        ScopedEnvironmentVariable tmp(L"TMP", tooLong.c_str());
        ScopedEnvironmentVariable temp(L"TEMP", tooLong.c_str());
        std::wstring result = L"untouched";
        EXPECT_EQ(GetTempFile(L"orv", 0, result), 0u);
        EXPECT_EQ(result, L"untouched");
    }
}

// --- INI files -----------------------------------------------------------------------------------

class IniFiles : public ::testing::Test {
protected:
    // Writes two small sections, the second with a value of 1500 characters, and then 60 sections
    // with padded names, so that values as well as the list of names grow long.
    void SetUp() override
    {
        std::string text = "[First]\r\na=1\r\nb=two\r\n[Second]\r\nlong=" + std::string(1500, 'L') + "\r\n";
        for (int i = 0; i < 60; ++i)
            text += "[Section" + std::to_string(i) + "_padding_padding]\r\nk=v\r\n";
        WriteFileBytes(file_, text);
    }

    TempFolder folder_;
    std::wstring file_ = folder_ / L"settings.ini";
};

TEST_F(IniFiles, SectionNamesAndSections)
{
    Texts names = {L"stale"};
    const DWORD length = GetIniSectionNames(file_, names);
    // First and Second plus the 60 generated sections.
    ASSERT_EQ(names.size(), 62u);  // more than the first 512 characters hold
    EXPECT_EQ(names[0], L"First");
    EXPECT_EQ(names[1], L"Second");
    EXPECT_EQ(names[61], L"Section59_padding_padding");
    size_t total = 0;
    for (const std::wstring& name : names)
        total += name.size() + 1;
    // The returned length counts each name with its terminator but not the extra NUL that closes
    // the list. Here that is 6 + 7 + 10 * 25 + 50 * 26, or 1563.
    EXPECT_EQ(length, total);

    Texts lines;
    // "a=1" and "b=two" have 3 and 5 characters, and a terminator for each makes 10. In the same
    // way the long line below gives 5 + 1500 + 1.
    EXPECT_EQ(GetIniSection(L"First", file_, lines), 10u);
    EXPECT_EQ(lines, (Texts{L"a=1", L"b=two"}));
    EXPECT_EQ(GetIniSection(L"Second", file_, lines), 1506u);
    EXPECT_EQ(lines, (Texts{L"long=" + std::wstring(1500, L'L')}));
    lines = {L"stale"};
    EXPECT_EQ(GetIniSection(L"Absent", file_, lines), 0u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(IniFiles, Strings)
{
    const std::tuple<std::wstring, std::wstring, std::wstring> cases[] = {
        {L"First", L"b", L"two"},
        {L"Second", L"long", std::wstring(1500, L'L')},
        {L"First", L"absent", L"fallback"},
        {L"Absent", L"a", L"fallback"},
    };
    for (const auto& [section, key, expected] : cases) {
        SCOPED_TRACE(section + L"/" + key);
        std::wstring result = L"stale";
        // The length of a single value leaves out the terminator, unlike the section lengths. The
        // default applies when the key is missing and also when the whole section is.
        EXPECT_EQ(GetIniString(section, key, L"fallback", file_, result), expected.size());
        EXPECT_EQ(result, expected);
    }
    // The default may be the result itself.
    std::wstring value = L"own default";
    // The same string is passed as default and as result, so the helper must not clear its output
    // before the default has been used.
    GetIniString(L"First", L"absent", value, file_, value);
    EXPECT_EQ(value, L"own default");
}

TEST_F(IniFiles, MissingOrUnreadableFile)
{
    // Share mode 0 keeps others from opening the file while this handle lives. The handle is local
    // to the test body, so it is closed before the fixture's folder is destroyed.
    orva::unique_file locked(
        CreateFileW(file_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    // Three ways to fail: no such file, a file locked by the handle above, and a folder in place
    // of a file. They all look like an empty INI file to the caller, with no error reported.
    for (const std::wstring& file : {folder_ / L"absent.ini", file_, folder_.path()}) {
        SCOPED_TRACE(file);
        Texts texts = {L"stale"};
        EXPECT_EQ(GetIniSectionNames(file, texts), 0u);
        EXPECT_TRUE(texts.empty());
        texts = {L"stale"};
        EXPECT_EQ(GetIniSection(L"First", file, texts), 0u);
        EXPECT_TRUE(texts.empty());
        std::wstring result;
        // Eight is the length of "fallback".
        EXPECT_EQ(GetIniString(L"First", L"a", L"fallback", file, result), 8u);
        EXPECT_EQ(result, L"fallback");
    }
}

// --- String resources ------------------------------------------------------------------------------

TEST(Resources, LoadResString)
{
    std::wstring longText;
    // Builds 70 numbered pieces of 10 characters, 700 in total. The numbers make a lost or
    // repeated stretch visible in the comparison. The resource with id 2001 must hold the same
    // text.
    for (int i = 0; i < 70; ++i) {
        wchar_t piece[16];
        swprintf(piece, 16, L"%03d:abcdef", i);
        longText += piece;
    }
    // The texts are linked into the test program itself, so ids 2000 and 2001 must stay in step
    // with its resource script, and 2099 must stay unused.
    const HINSTANCE self = GetModuleHandleW(nullptr);
    EXPECT_EQ(LoadResString(self, 2000), L"Orva resource text");
    EXPECT_EQ(LoadResString(self, 2001), longText);  // more than 512 characters
    EXPECT_EQ(LoadResString(self, 2099), L"");
}

// --- Registry ------------------------------------------------------------------------------------------

class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(key_.get(), nullptr); }

    // An empty subkey name opens the test key itself, and a missing subkey is created. A failing
    // ASSERT leaves just this helper; the calling test carries on.
    void SetBytes(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data, DWORD bytes)
    {
        orva::unique_hkey sub;
        ASSERT_EQ(RegCreateKeyExW(key_.get(), subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.put(),
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(sub.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
    }
    // A text value as raw characters: terminators only where the text has them.
    void SetText(const std::wstring& subkey, const std::wstring& name, const std::wstring& chars, DWORD type = REG_SZ)
    {
        // The size comes from the string object, so its implicit terminator is not stored. That is
        // what allows values without a closing NUL.
        SetBytes(subkey, name, type, chars.data(), static_cast<DWORD>(chars.size() * sizeof(wchar_t)));
    }

    orva::test::TestRegistryKey key_{HKEY_CURRENT_USER, "Software\\OrvaTest"};
};

TEST_F(Registry, QueryRegValueReadsTheDefaultOfASubkey)
{
    const std::wstring longText(1000, L'r');
    // An empty value name addresses the default value of the subkey, which is the one
    // QueryRegValue reads.
    SetText(L"plain", L"", std::wstring(L"C:\\server.exe\0", 14));
    SetText(L"long", L"", longText + L'\0');
    // Stored as 6 bytes without a terminator; the reader must still return the three letters and
    // nothing after them.
    SetText(L"unterminated", L"", L"abc");
    // Reading ends at the first NUL here, in contrast to QueryRegValueEx, which keeps inner NULs.
    SetText(L"embeddedNul", L"", std::wstring(L"ab\0cd\0", 6));
    // The key is created but given no value, which differs from a key that does not exist.
    orva::unique_hkey noDefault;
    ASSERT_EQ(RegCreateKeyExW(key_.get(), L"noDefault", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, noDefault.put(),
                              nullptr),
              ERROR_SUCCESS);

    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"plain", L"C:\\server.exe"},
        {L"long", longText},
        {L"unterminated", L"abc"},
        {L"embeddedNul", L"ab"},
    };
    for (const auto& [subkey, expected] : cases) {
        SCOPED_TRACE(subkey);
        std::wstring value = L"stale";
        EXPECT_EQ(QueryRegValue(key_.get(), subkey, value), ERROR_SUCCESS);
        EXPECT_EQ(value, expected);
    }

    // No default value: whatever the size query answers, the value is empty.
    LONG size = 0;
    // The result for a key without a default value is taken from the direct call and not written
    // down as a fixed code.
    const LONG measured = RegQueryValueW(key_.get(), L"noDefault", nullptr, &size);
    std::wstring value = L"stale";
    EXPECT_EQ(QueryRegValue(key_.get(), L"noDefault", value), measured);
    EXPECT_EQ(value, L"");

    value = L"stale";
    EXPECT_EQ(QueryRegValue(key_.get(), L"absent", value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value, L"");
}

TEST_F(Registry, QueryRegValueExReadsOnlyTexts)
{
    const DWORD number = 7;
    SetText(L"", L"sz", std::wstring(L"text\0", 5));
    SetText(L"", L"empty", std::wstring(L"\0", 1));
    // A text value may hold no data at all, not even a terminator, and must still read as an empty
    // text.
    SetBytes(L"", L"zeroBytes", REG_SZ, nullptr, 0);
    SetText(L"", L"twoNuls", std::wstring(L"ab\0\0", 4));
    SetText(L"", L"noNul", L"abc");
    // Seven bytes are three whole characters and half of a fourth; the half is dropped and "abc"
    // remains.
    SetBytes(L"", L"oddBytes", REG_SZ, L"abcd", 7);
    SetBytes(L"", L"dword", REG_DWORD, &number, sizeof number);
    SetText(L"", L"expand", std::wstring(L"%TEMP%\0", 7), REG_EXPAND_SZ);

    struct Case {
        const wchar_t* name;
        LONG result;
        DWORD type;
        std::wstring value;
    };
    // The value is returned for REG_SZ alone. Other types give ERROR_INVALID_DATA and an empty
    // text, even REG_EXPAND_SZ, which is text too, but the type found is still reported to the
    // caller.
    const Case cases[] = {
        {L"sz", ERROR_SUCCESS, REG_SZ, L"text"},
        {L"empty", ERROR_SUCCESS, REG_SZ, L""},
        {L"zeroBytes", ERROR_SUCCESS, REG_SZ, L""},
        {L"twoNuls", ERROR_SUCCESS, REG_SZ, std::wstring(L"ab\0", 3)},  // one NUL dropped
        {L"noNul", ERROR_SUCCESS, REG_SZ, L"abc"},
        {L"oddBytes", ERROR_SUCCESS, REG_SZ, L"abc"},
        {L"dword", ERROR_INVALID_DATA, REG_DWORD, L""},
        {L"expand", ERROR_INVALID_DATA, REG_EXPAND_SZ, L""},
        {L"absent", ERROR_FILE_NOT_FOUND, REG_NONE, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0xFFFF;
        std::wstring value = L"stale";
        EXPECT_EQ(QueryRegValueEx(key_.get(), c.name, type, value), c.result);
        // For an absent value there is no type to report, so what the helper leaves in the
        // variable is not checked.
        if (c.result != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(type, c.type);
        }
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(Registry, EnumeratesKeyAndValueNames)
{
    // A key name can have at most 255 characters, so this is the longest possible one. Value names
    // may be far longer, which the 300 and 2000 characters below make use of.
    const std::wstring longKey(255, L'k');
    const std::wstring longValue(300, L'v');
    const std::wstring veryLongValue(2000, L'w');
    for (const std::wstring& name : {std::wstring(L"alpha"), std::wstring(L"beta"), longKey})
        SetText(name, L"", std::wstring(L"x\0", 2));
    // The empty name creates the default value, which is expected among the enumerated names as an
    // empty text.
    for (const std::wstring& name : {std::wstring(L""), std::wstring(L"one"), longValue, veryLongValue})
        SetText(L"", name, std::wstring(L"x\0", 2));

    // Walks one of the enumerators from index 0 until it returns something other than success,
    // which must be the regular end of the list. Sorting removes the order of enumeration, which
    // the registry does not promise.
    const auto collect = [&](auto enumerate) {
        Texts names;
        std::wstring name;
        DWORD index = 0;
        LONG result;
        while ((result = enumerate(key_.get(), index, name)) == ERROR_SUCCESS) {
            names.push_back(name);
            ++index;
        }
        EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
        std::sort(names.begin(), names.end());
        return names;
    };
    Texts keys = {L"alpha", L"beta", longKey};
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(collect(EnumRegSubKey), keys);
    Texts values = {L"", L"one", longValue, veryLongValue};
    std::sort(values.begin(), values.end());
    EXPECT_EQ(collect(EnumRegValue), values);

    // A failed call leaves the name alone.
    std::wstring name = L"kept";
    // Index 99 lies far beyond the few entries created above, so both calls fail at once.
    EXPECT_EQ(EnumRegSubKey(key_.get(), 99, name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(EnumRegValue(key_.get(), 99, name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(name, L"kept");
}

}  // namespace
