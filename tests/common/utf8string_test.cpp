/*
 * Tests Utf8String, the free Utf8 functions it stands beside, and the case and class tables. Text
 * is built from code points with Encode or written as raw escapes, made into a string by Make and
 * read back by Bytes, so that sizes in bytes and positions in code points can be checked side by
 * side. The parameterised suites run one rule over a list of cases, while the plain tests follow
 * edits on a string and its block. The invalid-text suite writes down the expected cut of a text
 * by hand and holds the iterator, the stepping functions and the searching members to it.
 */
#include "common/utf8string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Serves two ways below: as the answer of a failed find, and as a count that means up to the end
// of the text.
const auto npos = Utf8String::npos;

// Builds on the encoder under test, so EncodeAndDecode below compares that encoder with raw bytes
// instead. A code point without a UTF-8 form adds nothing, because the encoder returns 0 for it.
std::string Encode(std::initializer_list<char32_t> codePoints)
{
    std::string bytes;
    for (char32_t c : codePoints) {
        char form[4];
        // The length argument is evaluated before append runs, so form is already filled when
        // append reads it. For 0xE9 the encoder writes C3 A9 and returns 2, and the other two
        // bytes of form are ignored.
        bytes.append(form, Utf8EncodeCodePoint(c, form));
    }
    return bytes;
}

// Passes an explicit byte range, so the text may hold cut or stray bytes and its size does not
// depend on a terminator. Empty input gives an empty range, which makes a string without a block.
Utf8String Make(const std::string& bytes)
{
    return Utf8String(bytes.data(), bytes.data() + bytes.size());
}

std::string Bytes(const Utf8String& s)
{
    // An empty string may own no block at all, so its data() is not used.
    return s.empty() ? std::string() : std::string(s.data(), s.size());
}

// A string whose text ends inside a multi-byte sequence while the block still
// holds the rest of that sequence after the end: a walk that leaves the text
// would see the whole sequence.
Utf8String CutAfterStaleBytes(const std::string& whole, std::size_t keep)
{
    Utf8String s = Make(whole);
    // Removing the tail by an edit keeps the block in place; building a string from the shorter
    // range would leave no stale bytes to trip over. With "a" plus the euro sign, 4 bytes, and
    // keep 3, one byte is dropped and the size becomes 3.
    s.ReplaceBytes(keep, 0, whole.size() - keep);
    return s;
}

// Written as raw bytes, so that tests using it do not lean on the encoder. Its three bytes allow a
// cut after one or after two of them.
const std::string kEuro = "\xE2\x82\xAC";

// --- length and size -----------------------------------------------------------------

struct LengthCase {
    // Becomes the suffix of the test name, so googletest needs it to be unique in the suite and
    // made of letters, digits or underscores.
    const char* name;
    std::string bytes;
    // Expected count of code points; the expected size in bytes is taken from the bytes field
    // itself.
    std::size_t length;
};

class Utf8Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Utf8Length, CountsSequenceStartsWithinTheText)
{
    const Utf8String s = Make(GetParam().bytes);
    EXPECT_EQ(s.length(), GetParam().length);
    EXPECT_EQ(s.size(), GetParam().bytes.size());
}

// In EndsInsideThreeByte the cut pair E2 82 is one code point, so with "a" the length is 2. Stray
// bytes count singly: 80, BF and "a" make 3. The literal is split there because a hex escape
// swallows all hex digits after it, and "\xBFa" would be one value too large for a char.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Length,
                         ::testing::Values(LengthCase{"OneToFourBytes", Encode({0x61, 0xE9, 0x20AC, 0x1F600}), 4},
                                           LengthCase{"TwoByteAlone", Encode({0xE9}), 1}, LengthCase{"Empty", "", 0},
                                           LengthCase{"EndsInsideThreeByte", "a\xE2\x82", 2},
                                           LengthCase{"LoneFourByteLead", "\xF0", 1},
                                           LengthCase{"StrayContinuationBytes",
                                                      "\x80\xBF"
                                                      "a",
                                                      3}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// --- find ------------------------------------------------------------------------------

struct FindCase {
    const char* name;
    std::string text;
    std::string needle;
    // Where the search starts, as a code point index and not a byte offset.
    std::size_t pos;
    // Index counted from the start of the text, whatever pos is, or npos.
    std::size_t expected;
};

class Utf8Find : public ::testing::TestWithParam<FindCase> {};

TEST_P(Utf8Find, GivesCodePointIndex)
{
    const FindCase& c = GetParam();
    EXPECT_EQ(Make(c.text).find(Make(c.needle), c.pos), c.expected);
}

// The bytes are 61 C3 A9 62, so "b" has code point index 2 but byte offset 3. A find that answered
// in bytes would show up here.
const std::string kAeB = Encode({0x61, 0xE9, 0x62});

// IndexCountsFromPos searches euro, "a", euro from index 1 and expects 2, not the distance 1 from
// pos. An empty needle is found at pos even when pos equals the length, while a pos beyond the
// length gives npos.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Find,
                         ::testing::Values(FindCase{"OneByteNeedle", kAeB, "b", 0, 2},
                                           FindCase{"MultiByteNeedle", kAeB, Encode({0xE9, 0x62}), 0, 1},
                                           FindCase{"NeedleLongerThanText", kAeB, kAeB + "x", 0, npos},
                                           FindCase{"EmptyNeedleAtEnd", kAeB, "", 3, 3},
                                           FindCase{"StartsAfterTheMatch", kAeB, "a", 1, npos},
                                           FindCase{"FromPositionPastTheEnd", kAeB, "b", 7, npos},
                                           // A one-byte needle names the sequence that holds the byte.
                                           FindCase{"ByteInsideSequence", kAeB, "\xA9", 0, 1},
                                           // Longer needles match only where a sequence starts.
                                           FindCase{"NoMatchInsideSequence", kAeB,
                                                    "\xA9"
                                                    "b",
                                                    0, npos},
                                           FindCase{"IndexCountsFromPos", Encode({0x20AC, 0x61, 0x20AC}), kEuro, 1, 2},
                                           FindCase{"CutSequenceDoesNotMatchWhole", "a\xE2\x82", kEuro, 0, npos},
                                           FindCase{"CutSequenceFoundAsBytes", "a\xE2\x82", "\xE2\x82", 0, 1},
                                           FindCase{"PosInsideCutSequence", "a\xE2\x82", "a", 5, npos}),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

TEST(Utf8FindForms, TextCountAndCodePointNeedles)
{
    // Code point indexes: "a" 0, euro 1, "b" 2, euro 3, "c" 4.
    const Utf8String s = Make(Encode({0x61, 0x20AC, 0x62, 0x20AC, 0x63}));
    EXPECT_EQ(s.find(kEuro.c_str()), 1u);
    EXPECT_EQ(s.find(kEuro.c_str(), 2), 3u);
    // The count limits the needle, not the text: two code points leave "b" and the euro sign, and
    // the "zzz" after them must not spoil the match.
    EXPECT_EQ(s.find("b\xE2\x82\xAC"
                     "zzz",
                     0, 2),
              2u);  // the first two code points of the text
    EXPECT_EQ(s.find(U'\u20AC', 2), 3u);
    EXPECT_EQ(s.find(U'c'), 4u);
    EXPECT_EQ(s.find(char32_t{0x110000}), npos);  // no UTF-8 form: nothing can match
    // A string without a block can still be searched: a real needle is not found, and the empty
    // one is found at 0.
    EXPECT_EQ(Utf8String().find("a"), npos);
    EXPECT_EQ(Utf8String().find(""), 0u);
}

// --- one rule for invalid sequences ----------------------------------------------------------
// Every walk cuts invalid text into the same sequences: a lead byte takes the
// continuation bytes that follow it, at most as many as it announces; a
// continuation byte that no lead takes is a code point of its own.

struct InvalidTextCase {
    const char* name;
    std::vector<std::string> sequences;  // the text, cut as every walk must cut it
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// InvalidTextCase. Without it a failing case would be printed as a dump of the object's raw bytes.
void PrintTo(const InvalidTextCase& c, std::ostream* os)
{
    *os << c.name;
}

// Text and Starts are both derived from the list of sequences, so the hand-written cut is the one
// source of the bytes and of the expected positions.
class Utf8InvalidText : public ::testing::TestWithParam<InvalidTextCase> {
protected:
    std::string Text() const
    {
        std::string text;
        for (const std::string& sequence : GetParam().sequences) {
            text += sequence;
        }
        return text;
    }
    // Byte offset of the start of each sequence, and the end of the text last.
    std::vector<std::size_t> Starts() const
    {
        // Holds one entry more than there are sequences. For C3 A9 | 80 | b the result is 0, 2, 3,
        // 4, where the last entry is the size of the text.
        std::vector<std::size_t> starts{0};
        for (const std::string& sequence : GetParam().sequences) {
            starts.push_back(starts.back() + sequence.size());
        }
        return starts;
    }
};

TEST_P(Utf8InvalidText, EveryWalkCountsTheSameCodePoints)
{
    const std::string text = Text();
    const std::vector<std::size_t> starts = Starts();
    const std::size_t count = GetParam().sequences.size();
    Utf8String s = Make(text);
    // The overloads that take no end pointer stop at the NUL c_str() provides. This works because
    // none of the texts contains a NUL of its own.
    const char* b = text.c_str();
    const char* e = b + text.size();

    EXPECT_EQ(s.length(), count);
    EXPECT_EQ(Utf8CountCodePoints(b), count);
    std::size_t steps = 0;
    for (Utf8String::iterator it = s.begin(); it != s.end(); ++it, ++steps) {
        // An assertion that ends the test, because an iterator making too many steps would
        // otherwise index past starts and sequences below.
        ASSERT_LT(steps, count);
        EXPECT_EQ(it.base(), s.data() + starts[steps]) << steps;
        const std::string& sequence = GetParam().sequences[steps];
        // No sequence is said to start at a stray continuation byte; any other is measured whole.
        const bool stray = (static_cast<unsigned char>(sequence[0]) & 0xC0) == 0x80;
        // Here the iterator and the free function differ on purpose of the check: at a stray 80
        // the iterator reports 0, while Utf8SequenceLength, called on the same byte, reports 1.
        EXPECT_EQ(it.sequence_length(), stray ? 0u : sequence.size()) << steps;
        EXPECT_EQ(Utf8SequenceLength(b + starts[steps], e), sequence.size()) << steps;
        // With a null end the NUL bounds the sequence, so a cut lead at the end of the text must
        // still be measured by the bytes present.
        EXPECT_EQ(Utf8SequenceLength(b + starts[steps], nullptr), sequence.size()) << steps;
    }
    EXPECT_EQ(Utf8SequenceLength(e, e), 0u);
    EXPECT_EQ(Utf8SequenceLength(e, nullptr), 0u);
    EXPECT_EQ(steps, count);
    // Runs up to count itself, so that the end of the text is tested as a target too. Stepping on
    // from there has no next sequence, hence the check of i below.
    for (std::size_t i = 0; i <= count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Utf8Advance(b, e, i), b + starts[i]);
        EXPECT_EQ(Utf8Advance(b, i), b + starts[i]);
        EXPECT_EQ(Utf8ByteOffset(b, i), static_cast<std::ptrdiff_t>(starts[i]));
        if (i < count) {
            EXPECT_EQ(Utf8NextSequence(b + starts[i], e), b + starts[i + 1]);
            EXPECT_EQ(Utf8NextSequence(b + starts[i]), b + starts[i + 1]);
            // Stepping back must land on the same cut as stepping forward. In F0 9F 98 80 | 80 |
            // 80 | z a step back from offset 6 gives 5; taking the whole run of continuation bytes
            // back to its lead would wrongly give 0.
            EXPECT_EQ(Utf8PrevSequence(b, b + starts[i + 1]), b + starts[i]);
        }
    }
}

TEST_P(Utf8InvalidText, AtCopyFindAndCompareSeeEachSequence)
{
    const std::string text = Text();
    const std::vector<std::size_t> starts = Starts();
    const std::vector<std::string>& sequences = GetParam().sequences;
    const Utf8String s = Make(text);

    for (std::size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& sequence = sequences[i];
        // The expected value is the decoder's answer for the sequence alone, so this checks that
        // at() picks the right bytes. The decoder's own values are pinned in EncodeAndDecode.
        EXPECT_EQ(s.at(i), Utf8DecodeCodePoint(sequence.data(), sequence.data() + sequence.size()));

        // A buffer of exactly the bytes the walks give, with a guard after it.
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        // The return value counts code points, not bytes: it is 1 even when four bytes are
        // written.
        EXPECT_EQ(s.copy(buffer, 1, i), 1u);
        EXPECT_EQ(std::string(buffer, sequence.size()), sequence);
        EXPECT_EQ(buffer[sequence.size()], '#') << "copy wrote past the sequence";

        // Searches from i rather than from 0, because the same bytes may occur earlier: in
        // StrayRunAfterAscii the byte 80 stands four times, and from 0 the first one would be the
        // answer for all of them.
        EXPECT_EQ(s.find(Make(sequence), i), i);
        EXPECT_EQ(s.compare(i, 1, Make(sequence)), 0);
        EXPECT_EQ(s.compare(i, 1, sequence.c_str(), 1), 0);
    }

    // One byte longer than the text, so the last element stays as a guard that copy must leave
    // alone.
    std::vector<char> whole(text.size() + 1, '#');
    EXPECT_EQ(s.copy(whole.data(), npos, 0), sequences.size());
    EXPECT_EQ(std::string(whole.data(), text.size()), text);
    EXPECT_EQ(whole.back(), '#');
}

TEST_P(Utf8InvalidText, OneByteFindNamesTheSequenceHoldingTheByteAtOrAfterPos)
{
    const std::string text = Text();
    const std::vector<std::size_t> starts = Starts();
    const std::size_t count = GetParam().sequences.size();
    const Utf8String s = Make(text);
    for (std::size_t pos = 0; pos <= count; ++pos) {
        // Starts at 1 because the needle is passed as NUL-terminated text, and a zero byte would
        // make it the empty needle.
        for (unsigned value = 1; value < 256; ++value) {
            const char needle[2] = {static_cast<char>(value), '\0'};
            // The expected answer by the cut: the first sequence from pos that holds the byte.
            std::size_t expected = npos;
            // A plain scan over the hand-written cut, kept free of the string's own walks so that
            // a fault shared by them cannot hide here. The second condition stops it at the first
            // hit.
            for (std::size_t i = pos; i < count && expected == npos; ++i) {
                if (GetParam().sequences[i].find(needle[0]) != std::string::npos) {
                    expected = i;
                }
            }
            EXPECT_EQ(s.find(needle, pos), expected) << "byte " << std::hex << value << " from " << pos;
        }
    }
}

// F8 takes at most three continuation bytes in a walk, so in FiveByteForm the fifth byte stands
// alone. C0 and C1 are cut like two-byte leads although no valid text uses them. ValidText shows
// that the same rule gives the ordinary cut when nothing is wrong.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8InvalidText,
    ::testing::Values(InvalidTextCase{"StrayAfterTwoByte", {"\xC3\xA9", "\x80", "b"}},
                      InvalidTextCase{"StrayRunAfterAscii", {"a", "\x80", "\x80", "\x80", "\x80"}},
                      InvalidTextCase{"StraysAfterFourByte", {"\xF0\x9F\x98\x80", "\x80", "\x80", "z"}},
                      InvalidTextCase{"StrayAtTheStart", {"\xA9", "a", "\xC3\xA9"}},
                      InvalidTextCase{"CutLeadBeforeAscii", {"\xE2", "a", "b"}},
                      InvalidTextCase{"CutLeadBeforeALead", {"\xE2\x82", "\xC3\xA9", "x"}},
                      InvalidTextCase{"LeadAfterLead", {"\xF0", "\xE2\x82\xAC"}},
                      InvalidTextCase{"CutLeadAtTheEnd", {"a", "\xF0\x9F"}},
                      InvalidTextCase{"FiveByteForm", {"\xF8\x88\x80\x80", "\x80"}},
                      InvalidTextCase{"OverlongAndStray", {"\xC0\x80", "\x80", "\xC1"}},
                      InvalidTextCase{"ValidText", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}}),
    [](const ::testing::TestParamInfo<InvalidTextCase>& info) { return info.param.name; });

TEST(Utf8InvalidTextFind, ACutLeadDoesNotHideWhatFollowsIt)
{
    // E2 announces two more bytes, but "a" and "b" are not continuation bytes, so it ends after
    // itself. A walk that jumped by the announced length would step over "ab" and miss both.
    const Utf8String s = Make("\xE2"
                              "ab"
                              "\xC3"
                              "\xE2\x82\xAC");  // E2 | a | b | C3 | euro
    EXPECT_EQ(s.find("ab"), 1u);
    EXPECT_EQ(s.find("b"), 2u);
    EXPECT_EQ(s.find(U'\u20AC'), 4u);
    EXPECT_EQ(s.find(kEuro.c_str(), 4), 4u);
    EXPECT_EQ(s.at(4), char32_t{0x20AC});
}

TEST(Utf8InvalidTextFind, NeverBeforeThePositionGiven)
{
    // Neighbouring strays are separate code points, so a search from 2 must answer 2 and not go
    // back to the start of the run at 1. From 3 just "b" is left.
    const Utf8String s = Make("a\x80\x80"
                              "b");  // a | 80 | 80 | b
    EXPECT_EQ(s.find("\x80", 1), 1u);
    EXPECT_EQ(s.find("\x80", 2), 2u);
    EXPECT_EQ(s.find("\x80", 3), npos);
}

// --- walks stay inside the text -------------------------------------------------------------

TEST(Utf8BoundedWalk, TextEndingInsideASequenceIsNotReadPastItsEnd)
{
    // "a" and the first two bytes of the euro sign; its last byte stays in the block.
    const Utf8String s = CutAfterStaleBytes("a" + kEuro, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.length(), 2u);
    // The lead E2 contributes 2 and the byte 82 contributes 2, so the value is 2 x 64 + 2 = 0x82.
    EXPECT_EQ(s.at(1), char32_t{0x82});  // the two bytes there, not the euro sign
    // The text has two code points, at 0 and 1; a position after them reads as 0 rather than as
    // the stale byte.
    EXPECT_EQ(s.at(2), char32_t{0});
    EXPECT_EQ(s.find(Make(kEuro)), npos);
    EXPECT_EQ(s.find(U'\u20AC'), npos);
    // AC is the stale byte just behind the end, so finding it would prove a read outside the text.
    EXPECT_EQ(s.find("\xAC"), npos);
    EXPECT_EQ(s.compare(1, npos, "\xE2\x82"), 0);

    // Zeroed because copy adds no terminator; the zeros after the three copied bytes end the
    // string built below. Five code points are asked for and two are there, so the result is 2.
    char buffer[8] = {};
    EXPECT_EQ(s.copy(buffer, 5, 0), 2u);
    EXPECT_EQ(std::string(buffer), "a\xE2\x82");
}

TEST(Utf8BoundedWalk, PositionsPastACutSequenceStopAtTheEnd)
{
    Utf8String s = CutAfterStaleBytes("a" + kEuro, 3);
    s.insert(2, "z");  // the walk of two code points ends at the end of the text
    EXPECT_EQ(Bytes(s), "a\xE2\x82z");

    // Two bytes are kept, "a" and a lone E2. Replacing five code points from index 1 therefore
    // removes a single byte, not the stale ones behind it.
    Utf8String t = CutAfterStaleBytes("a" + kEuro, 2);
    t.replace(1, 5, "q");
    EXPECT_EQ(Bytes(t), "aq");
    Utf8String u = CutAfterStaleBytes("a" + kEuro, 2);
    u.erase(1, 9);
    EXPECT_EQ(Bytes(u), "a");
    // The text is shorter than five code points, so one fill character is appended; it is not
    // padded up to five.
    Utf8String v = CutAfterStaleBytes("a" + kEuro, 3);
    v.truncate(5, U'x');  // two code points only: appends
    EXPECT_EQ(Bytes(v), "a\xE2\x82x");

    Utf8String w = CutAfterStaleBytes("a" + kEuro, 2);
    Utf8String::iterator it = w.begin();
    ++it;
    EXPECT_EQ(it.sequence_length(), 1u);  // what is left of the sequence
    ++it;
    EXPECT_EQ(it, w.end());
    // An iterator at the end stays there when advanced, so a loop that steps once too often does
    // not leave the text.
    ++it;
    EXPECT_EQ(it, w.end());
}

TEST(Utf8BoundedWalk, NulTerminatedTextEndingInsideASequence)
{
    // The NUL after E2 ends the text, and the continuation bytes behind it are bait: a walk that
    // took two more bytes on the word of the lead would pass the NUL and reach them.
    const char text[] = {'a', '\xE2', '\0', '\x82', '\xAC', '\0'};
    EXPECT_EQ(Bytes(Utf8String(text, 5)), "a\xE2");
    EXPECT_EQ(Utf8ByteOffset(text, 2), 2);
    // Two code points exist, so index 2 is the end at byte 2 and index 3 cannot be reached, which
    // gives -1. Utf8Advance differs: with too large a count it stops at the terminating NUL.
    EXPECT_EQ(Utf8ByteOffset(text, 3), -1);
    EXPECT_EQ(Utf8Advance(text, 9), text + 2);
    EXPECT_EQ(Utf8NextSequence(text + 2), text + 2);
    EXPECT_EQ(Utf8CountCodePoints(text), 2u);
    // With nothing to continue it, the lead gives just its own value bits, E2 & 0F = 2.
    EXPECT_EQ(Utf8DecodeCodePoint(text + 1), char32_t{0x2});
    EXPECT_FALSE(Utf8IsValidSequence(text + 1));
    EXPECT_FALSE(Utf8IsValidText(text));

    Utf8String s("xyz");
    s.insert(1, text, 5);
    EXPECT_EQ(Bytes(s), "xa\xE2yz");
    // The needle is cut at its NUL as well, so it is "a" and E2 even though five code points are
    // allowed.
    EXPECT_EQ(Make("a\xE2").find(text, 0, 5), 0u);
}

// --- splice and growth -----------------------------------------------------------------------

TEST(Utf8Replace, ByCodePoints)
{
    Utf8String s = Make(kAeB);
    // One code point goes out as two bytes, C3 A9, and three bytes come in, so the tail "b" has to
    // move.
    s.replace(1, 1, Utf8String("xyz"));
    EXPECT_EQ(Bytes(s), "axyzb");
}

TEST(Utf8Replace, WholeTextGrowsByDoublingOrToTheNewSize)
{
    Utf8String s("abc");
    // A string made from NUL-terminated text gets a block of its size plus one for the terminator:
    // 3 + 1.
    ASSERT_EQ(s.capacity(), 4u);
    const char ten[] = "0123456789";
    s.replace(s.begin(), s.end(), ten, ten + 10);
    EXPECT_EQ(Bytes(s), ten);
    EXPECT_EQ(s.capacity(), 10u);  // max(2 x 4, 10)
    // Called for its effect on the block; the returned pointer is not needed. The ten bytes fill
    // the block exactly, so the terminator forces it to grow.
    s.c_str();
    EXPECT_EQ(s.capacity(), 20u);  // no spare byte for the terminator: max(11, 2 x 10)
}

TEST(Utf8Replace, ShrinkingAndGrowingIntoSpareBytesKeepTheBlock)
{
    Utf8String s("abcdef");
    const char* block = s.data();
    // Three bytes become one, leaving 4 in the 7-byte block. Shrinking does not give bytes back,
    // which is why the next replace can grow to 6 without a new block.
    s.replace(1, 3, Utf8String("X"));
    EXPECT_EQ(Bytes(s), "aXef");
    s.replace(1, 1, Utf8String("123"));  // two more bytes fit in the 7-byte block
    EXPECT_EQ(Bytes(s), "a123ef");
    EXPECT_EQ(s.data(), block);
    EXPECT_EQ(s.capacity(), 7u);
    // 6 + 2 = 8 bytes do not fit in 7, so the block grows to max(2 x 7, 8) = 14.
    s.insert(0, "++");
    EXPECT_EQ(Bytes(s), "++a123ef");
    EXPECT_EQ(s.capacity(), 14u);
}

TEST(Utf8Replace, SourceInsideTheStringItself)
{
    Utf8String s("abcd");
    // The source "bc" lies in the very bytes being replaced, so it has to survive the edit that
    // overwrites them.
    s.replace(s.begin(), s.end(), s.data() + 1, s.data() + 3);
    EXPECT_EQ(Bytes(s), "bc");
    // Inserting the string into itself must use the text as it was before the call: "b" + "bc" +
    // "c".
    s.insert(1, s);
    EXPECT_EQ(Bytes(s), "bbcc");
    s.assign(s, 1, 2);
    EXPECT_EQ(Bytes(s), "bc");
}

TEST(Utf8CStr, WritesTheTerminatorIntoTheSpareByte)
{
    // A default string has no block, so c_str() must create one byte to hold the terminator. As
    // c_str() can change the block, pointers and iterators taken earlier may no longer be valid
    // after it.
    Utf8String empty;
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.capacity(), 1u);

    Utf8String s("abc");
    // Here the spare byte exists from the start, so c_str() leaves the block where it is.
    const char* block = s.data();
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.data(), block);
    EXPECT_EQ(s.capacity(), 4u);
}

TEST(Utf8Construction, BlocksAndForms)
{
    // Empty and null text both get a one-byte block, unlike the empty range and the default
    // string, which get none.
    EXPECT_EQ(Utf8String("").capacity(), 1u);
    EXPECT_EQ(Utf8String(static_cast<const char*>(nullptr)).capacity(), 1u);
    const char* text = "xyz";
    EXPECT_EQ(Utf8String(text, text).capacity(), 0u);  // empty range: no block
    const Utf8String none;
    EXPECT_EQ(Utf8String(none).capacity(), 0u);
    Utf8String ab("ab");
    ab.reserve(10);
    // The reserved room is not copied: 2 + 1 = 3, although the source was given at least 10.
    EXPECT_EQ(Utf8String(ab).capacity(), 3u);  // a copy holds size + 1

    const std::string four = Encode({0x61, 0x20AC, 0x62, 0x1F600});
    // The count is in code points: "a" and the euro sign are 1 + 3 = 4 bytes, in a block of 5. A
    // count beyond the text, 9 below, takes what is there.
    const Utf8String firstTwo(four.c_str(), Utf8String::size_type{2});
    EXPECT_EQ(Bytes(firstTwo), "a" + kEuro);
    EXPECT_EQ(firstTwo.capacity(), 5u);
    EXPECT_EQ(Bytes(Utf8String(four.c_str(), Utf8String::size_type{9})), four);

    EXPECT_EQ(Bytes(Utf8String(3, U'\u20AC')), kEuro + kEuro + kEuro);
    // Three times three bytes, plus one for the terminator.
    EXPECT_EQ(Utf8String(3, U'\u20AC').capacity(), 10u);
    EXPECT_EQ(Bytes(Utf8String(2, U'z')), "zz");
    // A fill value with no UTF-8 form yields an empty string however often it is repeated.
    EXPECT_EQ(Bytes(Utf8String(2, char32_t{0x110000})), "");
}

// --- the other members ----------------------------------------------------------------------

TEST(Utf8Members, InsertForms)
{
    Utf8String s = Make(Encode({0x61, 0xE9, 0x62}));
    s.insert(1, Utf8String("XY"));
    EXPECT_EQ(Bytes(s), Encode({0x61, 'X', 'Y', 0xE9, 0x62}));
    s.insert(0, Make(Encode({0x20AC, 0x31, 0x32})), 1, 5);  // sublen cut at the end
    EXPECT_EQ(Bytes(s), Encode({'1', '2', 0x61, 'X', 'Y', 0xE9, 0x62}));
    // The string now has seven code points, so index 7 is its end and the insertion appends.
    s.insert(7, 2, U'\u00E9');
    EXPECT_EQ(Bytes(s), Encode({'1', '2', 0x61, 'X', 'Y', 0xE9, 0x62, 0xE9, 0xE9}));

    Utf8String t = Make(Encode({0xE9, 0x62}));
    Utf8String::iterator at = t.begin();
    ++at;
    // The returned iterator stands on the inserted euro sign, as the length 3 shows. It replaces
    // the old one, which an insertion that changes the block would leave pointing at former
    // storage.
    at = t.insert(at, U'\u20AC');
    EXPECT_EQ(at.sequence_length(), 3u);
    EXPECT_EQ(Bytes(t), Encode({0xE9, 0x20AC, 0x62}));
    const char bytes[] = "[]";
    t.insert(t.end(), bytes, bytes + 2);
    EXPECT_EQ(Bytes(t), Encode({0xE9, 0x20AC, 0x62, '[', ']'}));
}

TEST(Utf8Members, EraseForms)
{
    Utf8String s = Make(Encode({0x61, 0xE9, 0x20AC, 0x62}));
    // Two code points, but 2 + 3 = 5 bytes.
    s.erase(1, 2);
    EXPECT_EQ(Bytes(s), "ab");
    s.erase(1, npos);
    EXPECT_EQ(Bytes(s), "a");

    Utf8String t = Make(Encode({0xE9, 0x62}));
    Utf8String::iterator next = t.erase(t.begin());
    EXPECT_EQ(Bytes(t), "b");
    EXPECT_EQ(next, t.begin());

    // No sequence starts at a stray continuation byte: nothing to erase there.
    Utf8String u = Make("\x80z");
    u.erase(u.begin());
    EXPECT_EQ(Bytes(u), "\x80z");

    Utf8String v("abcdef");
    Utf8String::iterator first = v.begin();
    ++first;
    Utf8String::iterator last = first;
    ++last;
    ++last;
    // The range is half open: first stands on "b" and last on "d", so "b" and "c" go and "d"
    // stays.
    v.erase(first, last);
    EXPECT_EQ(Bytes(v), "adef");
}

TEST(Utf8Members, ReplaceForms)
{
    const std::string base = Encode({0x61, 0xE9, 0x62});
    // Lambdas that capture nothing convert to plain function pointers, so the table can hold the
    // calls themselves. A new case must not capture anything.
    struct Case {
        const char* name;
        void (*apply)(Utf8String&);
        std::string expected;
    } cases[] = {
        {"SubRange",
         [](Utf8String& s) {
             // The last two arguments select inside the source: one code point from index 1, which
             // is the euro sign between "1" and "2".
             s.replace(1, 1, Make(Encode({0x31, 0x20AC, 0x32})), 1, 1);
         },
         "a" + kEuro + "b"},
        {"TextCount", [](Utf8String& s) { s.replace(0, 2, "\xE2\x82\xACxyz", 2); }, kEuro + "xb"},
        {"Text", [](Utf8String& s) { s.replace(2, 9, "!"); }, Encode({0x61, 0xE9, '!'})},
        {"Repeated", [](Utf8String& s) { s.replace(1, 1, 3, U'-'); }, "a---b"},
        {"IteratorText", [](Utf8String& s) { s.replace(s.begin(), s.end(), "new"); }, "new"},
        {"IteratorTextCount",
         [](Utf8String& s) {
             // Moves past "a", so the two-byte sequence and "b" are replaced. The count 2 keeps
             // the "z" of the new text out.
             Utf8String::iterator b = s.begin();
             ++b;
             s.replace(b, s.end(), "\xC3\xA9\xC3\xA9z", 2);
         },
         Encode({0x61, 0xE9, 0xE9})},
        {"IteratorRepeated", [](Utf8String& s) { s.replace(s.begin(), s.begin(), 2, U'\u20AC'); },
         kEuro + kEuro + base},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so that no replacement sees the result of another.
        Utf8String s = Make(base);
        c.apply(s);
        EXPECT_EQ(Bytes(s), c.expected) << c.name;
    }
}

TEST(Utf8Members, AppendAssignTruncatePushBack)
{
    Utf8String s("ab");
    s.append("\xC3\xA9");
    EXPECT_EQ(Bytes(s), Encode({'a', 'b', 0xE9}));

    Utf8String t;
    t.assign(Make(Encode({0x20AC, 0x61, 0x62, 0x63})), 1, 2);
    EXPECT_EQ(Bytes(t), "ab");

    Utf8String u = Make(Encode({0x61, 0xE9, 0x62}));
    // Keeps two code points, which are three bytes. The fill value is not used when the text is
    // long enough.
    u.truncate(2, U'x');
    EXPECT_EQ(Bytes(u), Encode({0x61, 0xE9}));
    u.truncate(2, U'x');  // exactly two: unchanged
    EXPECT_EQ(Bytes(u), Encode({0x61, 0xE9}));
    u.truncate(3, U'\u20AC');
    EXPECT_EQ(Bytes(u), Encode({0x61, 0xE9, 0x20AC}));

    Utf8String v("ab");  // block of 3: one spare byte
    const char* block = v.data();
    v.push_back(U'c');
    EXPECT_EQ(v.data(), block);
    // The "c" has filled the block of 3. Two more bytes need 5, so it doubles to max(6, 5) = 6.
    v.push_back(U'\u00E9');
    EXPECT_EQ(Bytes(v), Encode({'a', 'b', 'c', 0xE9}));
    EXPECT_EQ(v.capacity(), 6u);
    // A value with no UTF-8 form appends nothing, so the length stays at 4.
    v.push_back(char32_t{0x110000});
    EXPECT_EQ(v.length(), 4u);
}

TEST(Utf8Members, AtCopyAndIteration)
{
    const std::string text = Encode({0x61, 0xE9, 0x20AC, 0x1F600});
    Utf8String s = Make(text);
    EXPECT_EQ(s.at(0), char32_t{0x61});
    EXPECT_EQ(s.at(2), char32_t{0x20AC});
    EXPECT_EQ(s.at(3), char32_t{0x1F600});
    EXPECT_EQ(s.at(4), char32_t{0});

    char buffer[16] = {};
    // Arguments are destination, count and start position, the last two in code points: two from
    // index 1.
    EXPECT_EQ(s.copy(buffer, 2, 1), 2u);
    EXPECT_EQ(std::string(buffer), Encode({0xE9, 0x20AC}));

    std::size_t lengths[4] = {};
    std::size_t n = 0;
    for (Utf8String::iterator it = s.begin(); it != s.end(); ++it) {
        lengths[n++] = it.sequence_length();
    }
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(lengths[3], 4u);
    Utf8String::iterator second = s.begin();
    ++second;
    EXPECT_TRUE(s.begin() < second);
    EXPECT_EQ(second.base(), s.data() + 1);
}

TEST(Utf8Members, CompareForms)
{
    const Utf8String s = Make(Encode({0x61, 0xE9, 0x62}));
    EXPECT_EQ(s.compare(1, 1, Make(Encode({0xE9}))), 0);
    EXPECT_EQ(s.compare(0, npos, s), 0);
    EXPECT_EQ(s.compare(0, 0, Utf8String()), 0);
    // Comparison goes by signed bytes, so a sequence starting with C3 comes before any ASCII
    // letter.
    EXPECT_LT(s.compare(1, 2, Utf8String("b")), 0);  // C3 taken as negative
    EXPECT_EQ(s.compare(2, 1, Make(Encode({0x20AC, 0x62})), 1, 1), 0);
    EXPECT_EQ(s.compare(0, 2, "a\xC3\xA9zz", 2), 0);
    EXPECT_EQ(s.compare(0, npos, kAeB.c_str(), npos), 0);

    // The exact values matter here, not just the signs. Against "a" the shorter text gives its
    // terminator, so the result is 'b' - 0. When this string ends first the result is -1 whatever
    // follows, as for "abc".
    const struct {
        const char* text;
        int expected;
    } texts[] = {{"ab", 0}, {"abc", -1}, {"a", 'b'}, {"ac", 'b' - 'c'}, {"", 'a'}};
    const Utf8String ab("ab");
    for (const auto& c : texts) {
        EXPECT_EQ(ab.compare(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(Utf8String().compare(""), 0);
    EXPECT_EQ(Utf8String().compare("x"), -1);
}

TEST(Utf8Members, ToUpperMapsValidSequencesOnly)
{
    // E3 has no entry in the case table and the euro sign and U+1F600 have no upper form there, so
    // they pass unchanged between letters that are mapped.
    Utf8String s = Make(Encode({0x61, 0xE9, 0xE3, 0x3B1, 0x1E83, 0x20AC, 0x1F600, 0x7A}));
    s.to_upper();
    EXPECT_EQ(Bytes(s), Encode({0x41, 0xC9, 0xE3, 0x391, 0x1E82, 0x20AC, 0x1F600, 0x5A}));
    EXPECT_EQ(s.capacity(), s.size() + 1);

    // Stray, cut and overlong bytes pass unchanged; a cut lead byte E9 is no code point E9.
    Utf8String bad = Make("a\x80"
                          "b\xC1\xA1\xE9");
    bad.to_upper();
    EXPECT_EQ(Bytes(bad), "A\x80"
                          "B\xC1\xA1\xE9");

    Utf8String empty;
    // Nothing to map, so no block is created either.
    empty.to_upper();
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(Utf8Members, CopyAndMoveAreValues)
{
    Utf8String a("abc");
    Utf8String b = a;
    // Changing the copy must leave the original's bytes alone, which shows that the two do not
    // share a block.
    b.push_back(U'd');
    EXPECT_EQ(Bytes(a), "abc");
    a = b;
    EXPECT_TRUE(a == b);
    Utf8String c = std::move(b);
    EXPECT_EQ(Bytes(c), "abcd");
    // The moved-from string is left without a block; its text has gone to c.
    EXPECT_EQ(b.capacity(), 0u);
    // Assigning a string to itself must keep its text, so the old block cannot simply be dropped
    // before the source is read.
    a = a;
    EXPECT_EQ(Bytes(a), "abcd");
}

// --- comparison ---------------------------------------------------------------------------

TEST(Utf8CompareBytes, SignedBytesThenSizes)
{
    // Bytes are compared as signed, so text starting above ASCII sorts before ASCII text, the
    // reverse of code point order. A change to unsigned comparison would flip the first case.
    const struct {
        std::string a, b;
        int sign;
    } cases[] = {
        {Encode({0xE9}), "a", -1}, {"ab", "abc", -1}, {"abc", "abc", 0}, {"b", "a", 1}, {"", "", 0}, {"a", "", 1},
    };
    for (const auto& c : cases) {
        const int r = Utf8Compare(c.a.data(), c.a.data() + c.a.size(), c.b.data(), c.b.data() + c.b.size());
        // Reduces the result to -1, 0 or 1, since this table states the order and not the size of
        // the difference.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    }
    const std::string e9 = Encode({0xE9});
    // C3 is 195, as a signed byte 195 - 256 = -61, and "a" is 97, so the result is -158.
    EXPECT_EQ(Utf8Compare(e9.data(), e9.data() + 2, "a", "a" + 1), -61 - 'a');
    EXPECT_EQ(Utf8Compare("ab", "ab" + 2, "abc", "abc" + 3), -1);
    // One side has no block and the other a one-byte block; equality looks at the text alone.
    EXPECT_TRUE(Utf8String() == Utf8String(""));
    EXPECT_FALSE(Utf8String("a") == Utf8String("b"));
}

// --- sequences --------------------------------------------------------------------------

struct EncodeCase {
    char32_t codePoint;
    std::string bytes;
};

TEST(Utf8Sequences, EncodeAndDecode)
{
    // The values sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and
    // 10000. D800 is a surrogate: the encoder gives it a form, though the validity check further
    // down rejects those same bytes. Zero needs the sized string constructor, because "\0" alone
    // would make an empty string.
    const EncodeCase cases[] = {
        {0x0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const EncodeCase& c : cases) {
        char form[4] = {};
        ASSERT_EQ(Utf8EncodeCodePoint(c.codePoint, form), c.bytes.size()) << std::hex << c.codePoint;
        EXPECT_EQ(std::string(form, c.bytes.size()), c.bytes);
        // Puts NULs behind the sequence for the overload that is given no end, so a read beyond it
        // still stays within this string.
        const std::string text = c.bytes + std::string(4, '\0');
        EXPECT_EQ(Utf8DecodeCodePoint(text.c_str()), c.codePoint);
        EXPECT_EQ(Utf8DecodeCodePoint(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.codePoint);
    }
    char form[4] = {};
    EXPECT_EQ(Utf8EncodeCodePoint(0x110000, form), 0u);

    std::size_t written = 0;
    // The euro sign needs three bytes, so room for two makes the call fail and room for three is
    // just enough.
    EXPECT_FALSE(Utf8EncodeCodePoint(0x20AC, form, 2, &written));
    EXPECT_TRUE(Utf8EncodeCodePoint(0x20AC, form, 3, &written));
    EXPECT_EQ(written, 3u);

    // The general decoder: a lone continuation byte, a five-byte form, a cut sequence.
    const char lone[] = "\xA9";
    // A9 & 3F = 0x29: a continuation byte on its own gives its six value bits.
    EXPECT_EQ(Utf8DecodeCodePoint(lone, lone + 1), char32_t{0x29});
    const char five[] = "\xF8\x88\x80\x80\x80";
    // F8 adds nothing and 88 gives 8, followed by three groups of six zero bits: 8 x 64 x 64 x 64
    // = 0x200000. Given all five bytes the decoder uses them, while the walks above cut after the
    // fourth.
    EXPECT_EQ(Utf8DecodeCodePoint(five, five + 5), char32_t{0x200000});
    EXPECT_EQ(Utf8DecodeCodePoint(kEuro.data(), kEuro.data() + 2), char32_t{0x82});
}

struct ValidityCase {
    const char* name;
    std::string bytes;
    bool valid;
};

class Utf8Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Utf8Validity, WholeText)
{
    const ValidityCase& c = GetParam();
    EXPECT_EQ(Utf8IsValid(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.valid);
    // The form without an end must agree, which it can because no case has a NUL inside its bytes.
    EXPECT_EQ(Utf8IsValidText(c.bytes.c_str()), c.valid);
}

// The rejected cases lie next to the limits. E0 9F BF would be 0x7FF, which fits in two bytes; F0
// 8F BF BF would be 0xFFFF, which fits in three; F4 90 80 80 would be 0x110000, one above the
// largest. ED 9F BF is 0xD7FF, the last value before the surrogates.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Validity,
                         ::testing::Values(ValidityCase{"Empty", "", true}, ValidityCase{"Ascii", "abc", true},
                                           ValidityCase{"AllLengths", Encode({0x61, 0xE9, 0x20AC, 0x1F600}), true},
                                           ValidityCase{"Largest", "\xF4\x8F\xBF\xBF", true},
                                           ValidityCase{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
                                           ValidityCase{"OverlongTwo", "\xC0\x80", false},
                                           ValidityCase{"OverlongThree", "\xE0\x9F\xBF", false},
                                           ValidityCase{"OverlongFour", "\xF0\x8F\xBF\xBF", false},
                                           ValidityCase{"Surrogate", "\xED\xA0\x80", false},
                                           ValidityCase{"AboveLargest", "\xF4\x90\x80\x80", false},
                                           ValidityCase{"LeadF8", "\xF8\x88\x80\x80\x80", false},
                                           ValidityCase{"LeadFF", "\xFF", false},
                                           ValidityCase{"LoneContinuation", "a\x80", false},
                                           ValidityCase{"CutAtEnd", "a\xE2\x82", false},
                                           ValidityCase{"NotContinued",
                                                        "\xC3"
                                                        "A",
                                                        false}),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

TEST(Utf8Sequences, ValidSequenceAndStepping)
{
    const std::string text = Encode({0x61, 0xE9, 0x20AC});  // offsets 0, 1, 3; size 6
    const char* b = text.c_str();
    const char* e = b + text.size();
    EXPECT_TRUE(Utf8IsValidSequence(b + 3));
    EXPECT_TRUE(Utf8IsValidSequence(b + 3, e));
    // The end now falls before the last byte of the euro sign, so the bytes that complete it must
    // not be counted in.
    EXPECT_FALSE(Utf8IsValidSequence(b + 3, e - 1));
    EXPECT_FALSE(Utf8IsValidSequence(b + 2));  // continuation byte
    EXPECT_FALSE(Utf8IsValidSequence("\xF8\x80\x80\x80"));

    EXPECT_EQ(Utf8NextSequence(b + 1), b + 3);
    // The step over a cut sequence stops at the given end and not where the full sequence would
    // finish.
    EXPECT_EQ(Utf8NextSequence(b + 3, e - 1), e - 1);
    EXPECT_EQ(Utf8PrevSequence(b, e), b + 3);
    EXPECT_EQ(Utf8PrevSequence(b, b + 3), b + 1);
    EXPECT_EQ(Utf8PrevSequence(b + 4, b + 5), b + 4);  // never before the start it is given
    EXPECT_EQ(Utf8PrevSequence(b, b), b);

    EXPECT_EQ(Utf8Advance(b, 2), b + 3);
    EXPECT_EQ(Utf8Advance(b, e, 2), b + 3);
    EXPECT_EQ(Utf8Advance(b, e, npos), e);
    EXPECT_EQ(Utf8Advance(b, e - 1, 5), e - 1);

    EXPECT_EQ(Utf8CountCodePoints(b), 3u);
    EXPECT_EQ(Utf8ByteOffset(b, 0), 0);
    EXPECT_EQ(Utf8ByteOffset(b, 2), 3);
    EXPECT_EQ(Utf8ByteOffset(b, 3), 6);
    EXPECT_EQ(Utf8ByteOffset(b, 4), -1);
}

// --- case and class tables ------------------------------------------------------------------

TEST(Utf8Case, ToUpper)
{
    // Rows with equal values state that a code point without an entry comes back unchanged, from 0
    // up to the largest one.
    const struct {
        char32_t lower, upper;
    } cases[] = {
        {0x61, 0x41},
        {0x7A, 0x5A},
        {0x41, 0x41},
        {0xE0, 0xC0},
        {0xFE, 0xDE},
        {0xFF, 0xFF},
        // Left out of the table on purpose, and callers rely on it.
        {0xE3, 0xE3},
        {0xF7, 0xF7},
        {0xFB, 0xFB},
        {0x3B1, 0x391},
        {0x3C2, 0x3A3},
        {0x3C9, 0x3A9},
        {0x451, 0x401},
        {0x45D, 0x45D},
        {0x259, 0x18F},
        {0x292, 0x1B7},
        {0x586, 0x556},
        {0x1E83, 0x1E82},
        {0x1E85, 0x1E85},
        {0x0, 0x0},
        {0x10FFFF, 0x10FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUpper(c.lower), c.upper) << std::hex << c.lower;
    }
}

TEST(Utf8Case, TableShape)
{
    // Stops the test on a wrong size, since the last row is read through it just below.
    ASSERT_EQ(Utf8CaseTableSize, 226u);
    EXPECT_EQ(Utf8CaseTable[0].lower, 0x61u);
    EXPECT_EQ(Utf8CaseTable[Utf8CaseTableSize - 1].lower, 0x1E83u);
    for (std::size_t i = 1; i < Utf8CaseTableSize; ++i) {
        // Strictly rising, so no code point can have two rows.
        EXPECT_LT(Utf8CaseTable[i - 1].lower, Utf8CaseTable[i].lower) << i;
    }
}

struct TableCase {
    const char* name;
    const Utf8RangeTable* table;
    std::size_t count;
    // Ranges are half open: low belongs to the range and high does not, so {0x41, 0x5B} covers "A"
    // to "Z" and ends at 0x5A.
    Utf8Range first;
    Utf8Range last;
};

class Utf8ClassTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(Utf8ClassTable, SortedDisjointWithItsEnds)
{
    const TableCase& c = GetParam();
    const Utf8RangeTable& t = *c.table;
    // Must hold before the rows are read, because the last one is reached through the count.
    ASSERT_EQ(t.count, c.count);
    EXPECT_EQ(t.rows[0].low, c.first.low);
    EXPECT_EQ(t.rows[0].high, c.first.high);
    EXPECT_EQ(t.rows[t.count - 1].low, c.last.low);
    EXPECT_EQ(t.rows[t.count - 1].high, c.last.high);
    for (std::size_t i = 0; i < t.count; ++i) {
        EXPECT_LT(t.rows[i].low, t.rows[i].high) << i;
        if (i > 0) {
            EXPECT_LT(t.rows[i - 1].high, t.rows[i].low) << i;  // apart, so merged where adjacent
        }
    }
    // Bisection agrees with a scan at both ends of every row.
    for (std::size_t i = 0; i < t.count; ++i) {
        EXPECT_TRUE(IsInRangeTable(t.rows[i].low, t.rows, t.count));
        EXPECT_TRUE(IsInRangeTable(t.rows[i].high - 1, t.rows, t.count));
        // High is already outside its row, and the gap required above keeps it out of the next row
        // too. The same gap makes low - 1 a miss.
        EXPECT_FALSE(IsInRangeTable(t.rows[i].high, t.rows, t.count));
        EXPECT_FALSE(IsInRangeTable(t.rows[i].low - 1, t.rows, t.count));
    }
}

// Counts are those the Unicode 4.1 data gives (tools/gen_utf8tables.py explains
// the two that differ from the shapes the callers were written against).
INSTANTIATE_TEST_SUITE_P(
    Tables, Utf8ClassTable,
    ::testing::Values(TableCase{"Letter", &Utf8LetterTable, 407, {0x41, 0x5B}, {0x2F800, 0x2FA1E}},
                      TableCase{"Upper", &Utf8UpperTable, 478, {0x41, 0x5B}, {0x1D790, 0x1D7A9}},
                      TableCase{"Lower", &Utf8LowerTable, 485, {0x61, 0x7B}, {0x1D7C4, 0x1D7CA}},
                      TableCase{"Digit", &Utf8DigitTable, 23, {0x30, 0x3A}, {0x1D7CE, 0x1D800}},
                      TableCase{"OtherNumeric", &Utf8OtherNumericTable, 98, {0xBC, 0xBF}, {0x2626D, 0x2626E}},
                      TableCase{"WhiteSpace", &Utf8WhiteSpaceTable, 11, {0x9, 0xE}, {0x3000, 0x3001}},
                      TableCase{"Ideograph", &Utf8IdeographTable, 9, {0x3006, 0x3008}, {0x2F800, 0x2FA1E}},
                      TableCase{"EastAsian", &Utf8EastAsianTable, 71, {0x2E80, 0x2E9A}, {0x2F800, 0x2FA1E}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST(Utf8Classes, Predicates)
{
    // The samples mostly come in pairs around a border, one inside the class and one outside, such
    // as 0x9FBB and 0x9FBC for ideographs.
    const struct {
        bool (*predicate)(char32_t);
        char32_t codePoint;
        bool expected;
        const char* what;
    } cases[] = {
        {Utf8IsLetter, 0x241, true, "last letter below 250"},
        {Utf8IsLetter, 0x242, false, "assigned after 4.1"},
        {Utf8IsLetter, 0xD7, false, "multiplication sign"},
        {Utf8IsUpper, 0xDE, true, "thorn"},
        {Utf8IsUpper, 0xDF, false, "sharp s"},
        {Utf8IsLower, 0xDF, true, "sharp s"},
        {Utf8IsLower, 0xAA, true, "feminine ordinal"},
        {Utf8IsDigit, 0x39, true, "nine"},
        {Utf8IsDigit, 0xB2, false, "superscript two"},
        {Utf8IsOtherNumeric, 0xBD, true, "one half"},
        {Utf8IsOtherNumeric, 0x9F8, false, "no value in 4.1"},
        {Utf8IsWhiteSpace, 0x180E, true, "Mongolian vowel separator"},
        {Utf8IsWhiteSpace, 0x200B, false, "zero width space"},
        {Utf8IsIdeograph, 0x9FBB, true, "end of the CJK block"},
        {Utf8IsIdeograph, 0x9FBC, false, "assigned after 4.1"},
        {Utf8IsIdeograph, 0xFA30, false, "not ideographic in 4.1"},
        {Utf8IsEastAsian, 0x3000, true, "ideographic space"},
        {Utf8IsEastAsian, 0x3001, false, "ideographic comma"},
        {Utf8IsEastAsian, 0x2FA1D, true, "last compatibility ideograph"},
        {Utf8IsLetter, char32_t{0xFFFFFFFF}, false, "no code point"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.predicate(c.codePoint), c.expected) << c.what;
    }
    // Two small rows with a gap give the misses by hand: -5 lies below both and 25 between them.
    const Utf8Range two[] = {{10, 20}, {30, 40}};
    EXPECT_FALSE(IsInRangeTable(-5, two, 2));
    EXPECT_FALSE(IsInRangeTable(25, two, 2));
    // With a count of 0 the rows must not be touched, so a null pointer is accepted. The same
    // count hides real rows in the next check, where 15 would otherwise be found.
    EXPECT_FALSE(IsInRangeTable(15, nullptr, 0));
    EXPECT_FALSE(IsInRangeTable(15, two, 0));
}

}  // namespace
