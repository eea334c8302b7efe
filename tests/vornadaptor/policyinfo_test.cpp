/*
 * Checks the small value types around a policy record: a GUID is turned into text, the text
 * becomes an attribute of a one-line XML element, and the same element is read back through a
 * plain text search for its attributes. The parsing cases fix the order of reading, which decides
 * what a record holds after a failed parse. Further tests cover the log line, whose date depends
 * on the machine's time zone, a status record with its words, and a pair of flags whose mask can
 * be read once a time stamp exists. The tests share constants and helpers but no changing state,
 * so they can run in any order.
 */
#include "vornadaptor/guidtostring.h"
#include "vornadaptor/operationstatusinfo.h"
#include "vornadaptor/policyinfo.h"
#include "vornadaptor/timestampedflags.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <string>

namespace {

// {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}
const GUID kGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
// Has to stay in step with kGuid. The first three groups are the numeric fields, and the fourth,
// 8293, is made of the first two bytes of the array, with the other six in the last group.
const wchar_t kGuidText[] = L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Takes the length from the CString, so a text with a zero character inside would be compared in
// full.
std::wstring W(const CString& text)
{
    return std::wstring(text.GetString(), static_cast<size_t>(text.GetLength()));
}

TEST(GuidToString, LowerCaseWithoutBraces)
{
    EXPECT_EQ(W(GuidToString(kGuid)), kGuidText);
    EXPECT_EQ(W(GuidToString(GUID_NULL)), L"00000000-0000-0000-0000-000000000000");
}

// The expected text is empty both for an attribute that is missing and for one that is present but
// empty, so a caller cannot tell these apart from the result.
struct AttributeCase {
    const wchar_t* text;
    const wchar_t* name;
    const wchar_t* expected;
};

class GetXmlAttributeValueCases : public testing::TestWithParam<AttributeCase> {};

TEST_P(GetXmlAttributeValueCases, FindsByPlainTextSearch)
{
    EXPECT_EQ(W(GetXmlAttributeValue(GetParam().text, GetParam().name)), GetParam().expected);
}

// A name counts wherever it is followed by an equals sign and a double quote, even as the end of a
// longer name: in subtype="9" type="1" the first hit for type lies inside subtype and gives 9. A
// hit at the very first character is treated as none, so the search relies on something standing
// before the attribute, as the element name does.
INSTANTIATE_TEST_SUITE_P(Texts, GetXmlAttributeValueCases,
                         testing::Values(AttributeCase{L"<file type=\"30\" pac=\"2\">", L"type", L"30"},
                                         AttributeCase{L"<file type=\"30\" pac=\"2\">", L"pac", L"2"},
                                         AttributeCase{L"<file type=\"\">", L"type", L""},
                                         AttributeCase{L"<file type=\"30\">", L"id", L""},  // missing
                                         AttributeCase{L"type=\"30\"", L"type", L""},       // at the very start
                                         AttributeCase{L"<file type=\"30", L"type", L""},   // unterminated
                                         AttributeCase{L"<file type='30'>", L"type", L""},  // single quotes
                                         AttributeCase{L"<file subtype=\"9\" type=\"1\">", L"type",
                                                       L"9"},  // suffix of a longer name
                                         AttributeCase{L"<file type=\"a&amp;b\">", L"type", L"a&amp;b"},  // no decoding
                                         AttributeCase{L"<file TYPE=\"1\">", L"type", L""}));  // case-sensitive

TEST(PolicyInfo, NewRecordHoldsNothing)
{
    PolicyInfo info;
    EXPECT_FALSE(info.IsValid());
    EXPECT_EQ(info.pac, 0);
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.modDate, 0);
    EXPECT_TRUE(info.key.IsEmpty());
}

// The numbers describe the record after the call, also when parses is false. The name becomes part
// of the test's name, so it may hold letters and digits only and must be unique.
struct ParseCase {
    const char* name;
    const wchar_t* text;
    bool parses;
    int type;
    int pac;
    bool idSet;
    long long modDate;
};

class PolicyInfoParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PolicyInfoParse, ReadsTheFourAttributesInOrder)
{
    const ParseCase& c = GetParam();
    PolicyInfo info;
    // A failed parse must not end the test, because the fields checked below matter most in that
    // case: they show how far the reading got.
    EXPECT_EQ(info.Parse(c.text), c.parses);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.pac, c.pac);
    EXPECT_EQ(info.id == kGuid, c.idSet);
    EXPECT_EQ(info.modDate, c.modDate);
}

// Reading goes type, pac, id, modDate, wherever they stand in the text, and stops at the first one
// that is missing, empty or, for the id, malformed. What was read before stays: EmptyPac keeps
// type 3 but leaves id and date unset, and MissingType leaves pac at 0 although the text has
// pac="2". A number that is no number is not an error and reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, PolicyInfoParse,
    testing::Values(
        ParseCase{"InOrder",
                  L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" "
                  L"modDate=\"1700000000123\"></file>",
                  true, 30, 2, true, 1700000000123LL},
        ParseCase{"ReversedOrder",
                  L"<file modDate=\"1700000000123\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" pac=\"2\" "
                  L"type=\"30\"/>",
                  true, 30, 2, true, 1700000000123LL},
        ParseCase{"UpperCaseId",
                  L"<file type=\"1\" pac=\"1\" id=\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\" modDate=\"5\"/>", true, 1, 1,
                  true, 5},
        ParseCase{"NonNumericTypeIsZero",
                  L"<file type=\"abc\" pac=\"-4\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"-1\"/>", true,
                  0, -4, true, -1},
        ParseCase{"MissingModDateKeepsWhatWasRead",
                  L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"></file>", false, 30, 2,
                  true, 0},
        ParseCase{"IdInBraces",
                  L"<file type=\"30\" pac=\"2\" id=\"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\" modDate=\"1\"/>", false,
                  30, 2, false, 0},
        ParseCase{"IdTooShort", L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f\" modDate=\"1\"/>", false, 30, 2,
                  false, 0},
        ParseCase{"MissingType", L"<file pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"1\"/>", false,
                  0, 0, false, 0},
        ParseCase{"EmptyPac", L"<file type=\"3\" pac=\"\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"1\"/>",
                  false, 3, 0, false, 0},
        ParseCase{"Truncated", L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-82", false, 30, 2, false, 0},
        ParseCase{"NotXml", L"garbage", false, 0, 0, false, 0}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(PolicyInfo, FromXmlRefusesNullAndEmpty)
{
    PolicyInfo info;
    EXPECT_FALSE(info.FromXml(nullptr));
    EXPECT_FALSE(info.FromXml(L""));
    EXPECT_TRUE(
        info.FromXml(L"<file type=\"1\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"3\"/>"));
    // Valid now, after the two refusals on the same record left it usable.
    EXPECT_TRUE(info.IsValid());
}

TEST(PolicyInfo, ToXmlRoundTripsThroughParse)
{
    // The values are in member order, pac before type, while the XML writes type first. The
    // samples reach the ends of the ranges: the largest int and both ends of the 64-bit date. The
    // smallest is written as a subtraction because its digits without the sign do not fit into
    // long long.
    const PolicyInfo samples[] = {
        {2, 30, kGuid, 1700000000123LL, CString()},
        {-1, 2147483647, kGuid, -9223372036854775807LL - 1, CString()},
        {0, 0, GUID_NULL, 9223372036854775807LL, CString(L"secret")},
    };
    for (const PolicyInfo& original : samples) {
        CString xml = original.ToXml();
        PolicyInfo parsed;
        // The key is not part of the XML. Parse must leave the one already in the record alone,
        // and the "secret" of the third sample must not arrive here.
        parsed.key = L"kept";
        ASSERT_TRUE(parsed.Parse(xml)) << W(xml);
        EXPECT_EQ(parsed.type, original.type);
        EXPECT_EQ(parsed.pac, original.pac);
        EXPECT_TRUE(parsed.id == original.id);
        EXPECT_EQ(parsed.modDate, original.modDate);
        EXPECT_EQ(W(parsed.key), L"kept");
    }
    EXPECT_EQ(W(samples[0].ToXml()),
              std::wstring(L"<file type=\"30\" pac=\"2\" id=\"") + kGuidText + L"\" modDate=\"1700000000123\"></file>");
}

TEST(PolicyInfo, ModDateSecondsTruncateTowardZero)
{
    PolicyInfo info;
    // Integer division drops the fraction: -1999 / 1000 is -1, where rounding down would give -2.
    info.modDate = -1999;
    EXPECT_EQ(info.GetModDateSeconds(), -1);
    info.modDate = 1999;
    EXPECT_EQ(info.GetModDateSeconds(), 1);
}

// The date text the system gives for these seconds in local time.
std::wstring LocalDateText(long long seconds)
{
    ULARGE_INTEGER ticks;
    // A FILETIME counts steps of 100 nanoseconds from 1601, so a second is 10,000,000 steps, and
    // the constant added is the distance from 1601 to 1970. For 1700000000 this gives
    // 17000000000000000 + 116444736000000000 = 133444736000000000.
    ticks.QuadPart = static_cast<ULONGLONG>(seconds) * 10000000ULL + 116444736000000000ULL;
    FILETIME utc{ticks.LowPart, ticks.HighPart};
    FILETIME local;
    SYSTEMTIME st;
    // This call applies the daylight saving setting in force now, not the one of the date itself.
    // A conversion by the date's own rule could differ by an hour for part of the year, so test
    // and code under test have to use the same kind.
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &st);
    wchar_t text[32];
    wsprintfW(text, L"%04u%02u%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return text;
}

TEST(PolicyInfo, LogStringShowsDateAndOnlyWhetherAKeyExists)
{
    PolicyInfo info{2, 30, kGuid, 1700000000123LL, CString()};
    // The date is computed at run time because it depends on the time zone of the machine. The
    // milliseconds are printed in full, while the date uses the whole seconds, 1700000000.
    EXPECT_EQ(W(info.ToLogString()), std::wstring(L"PolicyInfo: Pol type: 30 pac: 2 id: ") + kGuidText +
                                         L" modDate: 1700000000123 (" + LocalDateText(1700000000) + L") key: none");
    info.key = L"the key itself";
    std::wstring text = W(info.ToLogString());
    // 16 is the length of the expected ending, from the closing bracket to the last letter, and
    // has to change along with that text.
    EXPECT_EQ(text.substr(text.size() - 16), L") key: not-empty");
    EXPECT_EQ(text.find(L"the key itself"), std::wstring::npos);
}

TEST(PolicyInfo, UnconvertibleTimeGivesEmptyDate)
{
    // -1 is the telling value: divided by 1000 it becomes 0 seconds, a time that can be converted,
    // so the sign has to be judged on the milliseconds. The largest value gives 9223372036854775
    // seconds, which no longer fits into 64 bits once turned into 100-nanosecond steps.
    for (long long modDate : {-1LL, -5000LL, 9223372036854775807LL}) {
        PolicyInfo info{1, 1, GUID_NULL, modDate, CString()};
        std::wstring expected = L" modDate: " + std::to_wstring(modDate) + L" () key: none";
        std::wstring text = W(info.ToLogString());
        // Stops here if the text is too short, since the unsigned subtraction below would wrap to
        // a huge position and substr would throw.
        ASSERT_GE(text.size(), expected.size());
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    }
}

TEST(OperationStatusInfo, DefaultsAndSetters)
{
    OperationStatusInfo info;
    EXPECT_TRUE(info.GetOperationGuid() == GUID_NULL);
    // A new record reads as FAILED, so an operation that reports nothing is not mistaken for a
    // success.
    EXPECT_EQ(info.GetStatus(), 1);
    EXPECT_EQ(W(info.GetStatusText()), L"Status Info not initialized");
    EXPECT_TRUE(info.GetStatusDetails().IsEmpty());
    EXPECT_EQ(info.GetExtraValue(), 0);

    info.SetOperationGuid(kGuid);
    info.SetStatus(-7);
    info.SetStatusText(L"t");
    info.SetStatusDetails(L"d");
    info.SetExtraValue(42);
    EXPECT_EQ(W(info.GetOperationGuidString()), kGuidText);
    EXPECT_EQ(info.GetStatus(), -7);
    EXPECT_EQ(W(info.GetStatusText()), L"t");
    EXPECT_EQ(W(info.GetStatusDetails()), L"d");
    EXPECT_EQ(info.GetExtraValue(), 42);

    OperationStatusInfo full(kGuid, 2, L"text", L"details", 9);
    EXPECT_EQ(W(full.GetStatusString()), L"IN_PROGRESS");
    EXPECT_EQ(W(full.GetStatusDetails()), L"details");
    EXPECT_EQ(full.GetExtraValue(), 9);
}

TEST(OperationStatusInfo, StatusWords)
{
    // Words exist for 0, 1 and 2; a value outside them, negative ones included, gives UNKNOWN and
    // not an error.
    const std::pair<int, const wchar_t*> cases[] = {{0, L"SUCCEEDED"},
                                                    {1, L"FAILED"},
                                                    {2, L"IN_PROGRESS"},
                                                    {7, L"UNKNOWN"},
                                                    {-1, L"UNKNOWN"}};
    for (auto& c : cases) {
        OperationStatusInfo info;
        info.SetStatus(c.first);
        EXPECT_EQ(W(info.GetStatusString()), c.second) << c.first;
    }
}

TEST(TimestampedFlags, MaskNeedsAStamp)
{
    TimestampedFlags flags;
    EXPECT_FALSE(flags.HasStamp());
    // Without a stamp the mask is withheld and E_FAIL is returned. That code is negative, so it
    // cannot be confused with a mask, which lies between 0 and 3.
    EXPECT_EQ(flags.GetMask(), E_FAIL);
    // The call answers true here, yet the mask stays unreadable, because this setter adds no
    // stamp. Further down, with a stamp present, the same setter answers false and its value can
    // be read at once.
    EXPECT_TRUE(flags.SetMask(3));
    EXPECT_EQ(flags.GetMask(), E_FAIL);
    // Taken before the stamping, so the stamp can be equal or later. Comparing for equality would
    // fail whenever the clock moved on to the next second in between.
    long long before = _time64(nullptr);
    flags.SetMaskStamped(3);
    EXPECT_GE(flags.stamp, before);
    EXPECT_EQ(flags.GetMask(), 3);
    EXPECT_FALSE(flags.SetMask(2));
    EXPECT_EQ(flags.GetMask(), 2);
    // The first argument is bit 0 and the second bit 1, so true and false give 1. The earlier
    // stamp still counts, which is why the mask can be read.
    flags.Set(true, false);
    EXPECT_EQ(flags.GetMask(), 1);
    // 4 is binary 100 and sets neither of the two bits kept. The 0 that follows is a real mask
    // with both flags off, not a missing one.
    flags.SetMaskStamped(4);  // only bits 0 and 1 count
    EXPECT_EQ(flags.GetMask(), 0);
}

}  // namespace
