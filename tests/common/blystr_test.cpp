/*
 * Checks the reference-counted strings BlyStr and BlyWStr down to their memory layout: a string
 * object is one pointer to characters, with a BlyStrHeader right in front of them. HeaderOf steps
 * back to that header so that tests can read count, length and capacity. The BlyStrFree fixture
 * hooks the freeing of blocks to see their sizes and whether they were wiped, while
 * HostStaticBlock and HostString forge strings on a foreign block with count -1. Other tests cover
 * sharing between threads, Assign, GetBuffer with ReleaseBuffer, Replace, destruction and string
 * resources.
 */
#include "common/blyexception.h"
#include "common/blystr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes the pointer to the first character, as c_str() returns it. With a pointer into the middle
// of the text, characters would be read as header fields.
template <typename Ch>
const BlyStrHeader& HeaderOf(const Ch* chars)
{
    return *(reinterpret_cast<const BlyStrHeader*>(chars) - 1);
}

// Records every block a string frees, and whether it was all zero by then.
struct FreedBlocks {
    // One list for the whole program, without a lock, so the hook suits tests that free their
    // strings on a single thread.
    static inline std::vector<std::pair<size_t, bool>> seen;
    static void Hook(void* block, size_t bytes)
    {
        const unsigned char* p = static_cast<const unsigned char*>(block);
        // The bytes have to be looked at before the free below; afterwards the block may no longer
        // be read.
        bool zero = true;
        for (size_t i = 0; i < bytes; ++i)
            zero = zero && p[i] == 0;
        seen.emplace_back(bytes, zero);
        // The hook takes over the block, so it has to free it itself or each string would leak.
        std::free(block);
    }
};

class BlyStrFree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Blocks recorded by an earlier test would spoil the counts of this one.
        FreedBlocks::seen.clear();
        previous_ = bly_testing::SetBlockFreeHook(&FreedBlocks::Hook);
    }
    // Puts the earlier hook back, so strings of tests outside this fixture are no longer recorded.
    void TearDown() override { bly_testing::SetBlockFreeHook(previous_); }
    bly_testing::BlockFreeHook previous_ = nullptr;
};

BlyStr Narrow(const char* text)
{
    BlyStr s;
    // strlen leaves the terminator out, so "abc" is assigned with length 3.
    s.Assign(static_cast<int>(std::strlen(text)), text);
    return s;
}

std::string Letters(int n)
{
    std::string s;
    // The alphabet starts again after 26 letters, so Letters(28) ends in "ZAB". The long string
    // resources must follow the same pattern, as LoadsWholeInBothWidths compares them with it.
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

}  // namespace

TEST(BlyStrLayout, HeaderInFrontOfTheCharacters)
{
    BlyStr s = Narrow("abc");
    const BlyStrHeader& h = HeaderOf(s.c_str());
    EXPECT_EQ(h.refs, 1);
    EXPECT_EQ(h.length, 3);
    // A first assignment allocates exactly what it needs; tests that rely on a text not fitting
    // build on this.
    EXPECT_EQ(h.capacity, 3);
    EXPECT_STREQ(s.c_str(), "abc");

    BlyWStr w(L"wide");
    EXPECT_EQ(HeaderOf(w.c_str()).length, 4);
    EXPECT_EQ(HeaderOf(w.c_str()).capacity, 4);
    EXPECT_EQ(w.c_str()[4], L'\0');
}

TEST(BlyStrLayout, SharedEmptyRepresentationPerWidth)
{
    BlyStr a, b;
    // A null pointer and an empty literal must both end up on the shared block, just like the
    // default constructor.
    BlyWStr w, nullText(static_cast<const wchar_t*>(nullptr)), emptyText(L"");
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(w.c_str(), nullText.c_str());
    EXPECT_EQ(w.c_str(), emptyText.c_str());
    // The count of -1 marks a block that is neither counted nor freed. Each character width has
    // one such block.
    for (const BlyStrHeader* h : {&HeaderOf(a.c_str()), &HeaderOf(w.c_str())}) {
        EXPECT_EQ(h->refs, -1);
        EXPECT_EQ(h->length, 0);
        EXPECT_EQ(h->capacity, 0);
    }
    EXPECT_EQ(a.c_str()[0], '\0');
    EXPECT_EQ(w.c_str()[0], L'\0');
}

TEST_F(BlyStrFree, CopyOfEmptyStaysOnTheSharedBlockAndFreesNothing)
{
    {
        BlyStr empty;
        BlyStr copy(empty);
        EXPECT_EQ(copy.c_str(), empty.c_str());
        EXPECT_EQ(HeaderOf(copy.c_str()).refs, -1);
        copy.Release();
        BlyStr assigned;
        // Assigning no characters must not allocate; the string goes back to the shared block.
        assigned.Assign(0, "");
        EXPECT_EQ(assigned.c_str(), empty.c_str());
    }
    // The inner scope has ended by now, so the destructors have run and would have shown up in the
    // list.
    EXPECT_TRUE(FreedBlocks::seen.empty());
}

TEST_F(BlyStrFree, CopySharesThenWriteUnsharesAndLastOwnerWipes)
{
    {
        BlyStr first = Narrow("secret");
        BlyStr second(first);
        EXPECT_EQ(second.c_str(), first.c_str());
        EXPECT_EQ(HeaderOf(first.c_str()).refs, 2);

        // The block has two owners here, so the text must go into a new block even though three
        // characters would fit into the old one.
        second.Assign(3, "new");
        EXPECT_NE(second.c_str(), first.c_str());
        EXPECT_STREQ(first.c_str(), "secret");
        EXPECT_STREQ(second.c_str(), "new");
        EXPECT_EQ(HeaderOf(first.c_str()).refs, 1);
        // Giving up a share frees nothing while first still owns the block.
        EXPECT_TRUE(FreedBlocks::seen.empty());
    }
    // The blocks take 12 + 3 + 1 = 16 and 12 + 6 + 1 = 19 bytes. Comparing the sum, 35, leaves the
    // order in which the two are freed open.
    ASSERT_EQ(FreedBlocks::seen.size(), 2u);
    for (const auto& [bytes, zero] : FreedBlocks::seen)
        EXPECT_TRUE(zero) << bytes;
    // 12 bytes of header, the characters and the terminator.
    EXPECT_EQ(FreedBlocks::seen[0].first + FreedBlocks::seen[1].first, (12u + 4u) + (12u + 7u));
}

TEST_F(BlyStrFree, WideBlockSizeAndWipe)
{
    {
        BlyWStr w(L"abcde");
    }
    ASSERT_EQ(FreedBlocks::seen.size(), 1u);
    // Five wide characters take 10 bytes, the header 12 and the wide terminator 2, 24 in all.
    EXPECT_EQ(FreedBlocks::seen[0].first, 2u * 5u + 14u);
    EXPECT_TRUE(FreedBlocks::seen[0].second);
}

TEST_F(BlyStrFree, BlockMadeByTheHostIsFreedWithFree)
{
    // The host's object is one pointer to characters behind a malloc'ed header.
    auto* block = static_cast<BlyStrHeader*>(std::malloc(sizeof(BlyStrHeader) + 4));
    *block = {1, 3, 3};
    // Four bytes, so the terminator goes along; block + 1 is the first byte behind the header.
    std::memcpy(block + 1, "abc", 4);
    char* chars = reinterpret_cast<char*>(block + 1);

    alignas(BlyStr) unsigned char storage[sizeof(BlyStr)];
    // Copying the pointer into raw storage makes a string without a constructor. No destructor
    // will run for it either, which is why the test ends with an explicit Release.
    std::memcpy(storage, &chars, sizeof chars);
    BlyStr& hostString = *reinterpret_cast<BlyStr*>(storage);

    // Ten characters do not fit into a capacity of 3, so the block is replaced. Its count of 1
    // makes this string the last owner, and the old 12 + 3 + 1 = 16 bytes are freed.
    hostString.Assign(10, "0123456789");
    ASSERT_EQ(FreedBlocks::seen.size(), 1u);
    EXPECT_EQ(FreedBlocks::seen[0].first, 16u);
    EXPECT_STREQ(hostString.c_str(), "0123456789");
    hostString.Release();
}

TEST_F(BlyStrFree, StaticBlockOfTheHostIsNeverCountedOrFreed)
{
    static struct {
        BlyStrHeader h;
        char text[4];
    } hostStatic = {{-1, 3, 3}, "abc"};
    char* chars = hostStatic.text;
    alignas(BlyStr) unsigned char storage[sizeof(BlyStr)];
    std::memcpy(storage, &chars, sizeof chars);
    BlyStr& hostString = *reinterpret_cast<BlyStr*>(storage);

    {
        // A count of -1 cannot be raised, so the copy gets its own block with the same text and
        // does not share.
        BlyStr copy(hostString);
        EXPECT_NE(copy.c_str(), hostString.c_str());
        EXPECT_STREQ(copy.c_str(), "abc");
    }
    // Releasing must leave the static block as it was; the checks below read its count and text
    // afterwards.
    hostString.Release();
    EXPECT_EQ(hostStatic.h.refs, -1);
    EXPECT_STREQ(hostStatic.text, "abc");
    ASSERT_EQ(FreedBlocks::seen.size(), 1u);  // only the copy's own block
}

// A block the host keeps for itself: count -1, room for 10 characters, "hello".
template <typename Ch>
struct HostStaticBlock {
    // The characters must follow the header without a gap, since strings find the header by
    // stepping back from the first character.
    BlyStrHeader header;
    Ch chars[11];
};

template <typename Ch>
HostStaticBlock<Ch> MakeHostStatic()
{
    // The empty braces zero the array, so the text ends at index 5 and the unused room has known
    // content for the later comparison.
    HostStaticBlock<Ch> block = {{-1, 5, 10}, {}};
    const char* text = "hello";
    for (int i = 0; i < 5; ++i)
        block.chars[i] = static_cast<Ch>(text[i]);
    return block;
}

// A string object of the host that points at the host's block.
template <typename S, typename Ch>
S& HostString(unsigned char (&storage)[sizeof(void*)], Ch* chars)
{
    // Works because a string object is exactly one pointer. The caller keeps the storage alive and
    // calls Release itself.
    std::memcpy(storage, &chars, sizeof chars);
    return *reinterpret_cast<S*>(storage);
}

// One change made to a string that holds "hello" in the host's block, and the text it must give. A
// plain function pointer is enough, as the lambdas capture nothing.
struct NegativeCountCase {
    const char* label;
    void (*change)(BlyWStr& s);
    const wchar_t* result;
};

TEST(BlyStrNegativeCount, ChangesWorkOnAFreshBlockAndLeaveTheHostsBlockAlone)
{
    const NegativeCountCase cases[] = {
        {"Assign within the capacity", [](BlyWStr& s) { s.Assign(3, L"xyz"); }, L"xyz"},
        {"Assign of nothing", [](BlyWStr& s) { s.Assign(0, L""); }, L""},
        {"GetBuffer within the capacity",
         [](BlyWStr& s) {
             // Eight characters would fit into the capacity of 10, yet the buffer must be a fresh
             // one that already holds "hello". J at index 0, ! at 5 and the NUL at 6 then make
             // "Jello!", and -1 measures up to that NUL.
             wchar_t* buffer = s.GetBuffer(8);
             buffer[0] = L'J';
             buffer[5] = L'!';
             buffer[6] = L'\0';
             s.ReleaseBuffer(-1);
         },
         L"Jello!"},
        {"GetBuffer of nothing",
         [](BlyWStr& s) {
             // Even a request for no characters must give a buffer with room for a terminator,
             // since the caller may write one.
             s.GetBuffer(0)[0] = L'\0';
             s.ReleaseBuffer(0);
         },
         L""},
        {"ReleaseBuffer shorter", [](BlyWStr& s) { s.ReleaseBuffer(2); }, L"he"},
        {"ReleaseBuffer up to the NUL", [](BlyWStr& s) { s.ReleaseBuffer(-1); }, L"hello"},
        {"Replace growing", [](BlyWStr& s) { EXPECT_EQ(s.Replace(L"l", L"LL"), 2); }, L"heLLLLo"},
        {"Replace shrinking", [](BlyWStr& s) { EXPECT_EQ(s.Replace(L"ll", L"l"), 1); }, L"helo"},
        {"Replace with the same length", [](BlyWStr& s) { EXPECT_EQ(s.Replace(L"h", L"c"), 1); }, L"cello"},
        {"Replace removing everything", [](BlyWStr& s) { EXPECT_EQ(s.Replace(L"hello", nullptr), 1); }, L""},
    };
    for (const NegativeCountCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new block for each case, so a change that wrote into it could not affect the next one.
        HostStaticBlock<wchar_t> host = MakeHostStatic<wchar_t>();
        const HostStaticBlock<wchar_t> before = host;
        unsigned char storage[sizeof(void*)];
        BlyWStr& s = HostString<BlyWStr>(storage, host.chars);

        c.change(s);
        EXPECT_EQ(std::wstring(s.c_str()), std::wstring(c.result));
        EXPECT_EQ(s.GetLength(), static_cast<int>(std::wcslen(c.result)));
        EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0) << "the host's block was written into";
        // The result must lie outside the host's characters, even where the new text would have
        // fitted there.
        EXPECT_FALSE(s.c_str() >= host.chars && s.c_str() <= host.chars + 10);
        s.Release();
        // Compared again because Release could still have lowered the count or wiped the text.
        EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0);
    }
}

TEST(BlyStrNegativeCount, NarrowAssignAndReleaseBuffer)
{
    HostStaticBlock<char> host = MakeHostStatic<char>();
    const HostStaticBlock<char> before = host;
    unsigned char storage[sizeof(void*)];
    BlyStr& s = HostString<BlyStr>(storage, host.chars);
    s.Assign(3, "abc");
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0);
    s.Release();

    // The storage can be used again: the string in it was released, and HostString overwrites the
    // pointer.
    BlyStr& t = HostString<BlyStr>(storage, host.chars);
    t.ReleaseBuffer(4);
    EXPECT_STREQ(t.c_str(), "hell");
    EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0);
    t.Release();
}

TEST(BlyStrNegativeCount, BufferOfAnEmptyStringIsNeverTheSharedEmptyBlock)
{
    BlyWStr empty;
    const wchar_t* shared = empty.c_str();
    BlyWStr s;
    wchar_t* buffer = s.GetBuffer(0);
    // The caller is free to write into this buffer; on the shared block such a write would show in
    // all the empty strings at once.
    EXPECT_NE(buffer, shared);
    EXPECT_EQ(HeaderOf(buffer).refs, 1);
    buffer[0] = L'\0';
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(HeaderOf(shared).refs, -1);
    EXPECT_EQ(HeaderOf(shared).length, 0);
    EXPECT_EQ(shared[0], L'\0');
}

TEST(BlyStrAssign, ReusesAnUnsharedBlockThatIsLargeEnough)
{
    BlyStr s = Narrow("0123456789");
    const char* before = s.c_str();
    s.Assign(3, "abc");
    // With a single owner and enough room the text is replaced in place: the pointer and the
    // capacity of 10 stay, and only the length drops to 3.
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(HeaderOf(s.c_str()).capacity, 10);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_STREQ(s.c_str(), "abc");

    s.Assign(11, "abcdefghijk");  // too large: a new block of exactly 11
    EXPECT_EQ(HeaderOf(s.c_str()).capacity, 11);
    // The source lies inside the string's own block, so the characters must survive until they are
    // copied. Five characters from index 2 of "abcdefghijk" are "cdefg".
    s.Assign(5, s.c_str() + 2);  // from its own characters
    EXPECT_STREQ(s.c_str(), "cdefg");
}

TEST(BlyStrAssign, NullOrNegativeSourceGivesEmpty)
{
    BlyStr s = Narrow("text");
    // A null source counts as empty whatever length comes with it, and so does a negative length
    // with a valid source.
    s.Assign(4, nullptr);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_STREQ(s.c_str(), "");
    s.Assign(-3, "abc");
    EXPECT_EQ(s.GetLength(), 0);
}

TEST(BlyStrAllocate, FailureThrowsMemoryExceptionAndLeavesEmpty)
{
    BlyStr narrow = Narrow("keep");
    // The size here, 0x7FFFFFF0 + 13 = 0x7FFFFFFD, does not wrap, unlike the wide case below. The
    // old text is gone after the exception; the string is empty and still usable.
    EXPECT_THROW(narrow.Allocate(0x7FFFFFF0), CBlyMemoryException);
    EXPECT_EQ(narrow.GetLength(), 0);

    // 2n + 14 bytes would wrap around in 32 bits.
    BlyWStr wide(L"keep");
    // Wrapped to 32 bits, 2 * 0x7FFFFFFF + 14 would come out as 12, a tiny block for a huge
    // length.
    EXPECT_THROW(wide.Allocate(INT_MAX), CBlyMemoryException);
    EXPECT_EQ(wide.GetLength(), 0);

    BlyWStr viaAssign(L"keep");
    // The exception has to come before any copying, as the source holds a single character.
    EXPECT_THROW(viaAssign.Assign(INT_MAX, L"x"), CBlyMemoryException);
    EXPECT_EQ(viaAssign.GetLength(), 0);

    BlyStr fresh;
    fresh.Allocate(4);
    EXPECT_EQ(HeaderOf(fresh.c_str()).refs, 1);
    // Allocate sets the length at once, not just the capacity, and ends the block with a
    // terminator. What the characters hold is left to the caller.
    EXPECT_EQ(fresh.GetLength(), 4);
    EXPECT_EQ(fresh.c_str()[4], '\0');
}

TEST(BlyStrBuffer, ReleaseBufferTakesTheLengthUpToTheFirstNul)
{
    BlyWStr w;
    wchar_t* buffer = w.GetBuffer(10);
    ASSERT_GE(HeaderOf(w.c_str()).capacity, 10);
    buffer[0] = L'a';
    buffer[1] = L'b';
    buffer[2] = L'\0';
    // A character behind the NUL, which must not count towards the measured length.
    buffer[3] = L'c';
    w.ReleaseBuffer(-1);
    EXPECT_EQ(w.GetLength(), 2);
    EXPECT_EQ(std::wstring(w.c_str()), L"ab");

    // Index 2 held the NUL and index 3 the c from above, so "abz" comes out right only if
    // ReleaseBuffer puts a terminator at the given length.
    w.GetBuffer(10)[2] = L'z';
    w.ReleaseBuffer(3);
    EXPECT_EQ(std::wstring(w.c_str()), L"abz");
    w.ReleaseBuffer(1000);  // a length past the capacity stops at the capacity
    EXPECT_EQ(w.GetLength(), HeaderOf(w.c_str()).capacity);
}

TEST(BlyStrBuffer, GetBufferUnsharesAndKeepsTheText)
{
    BlyWStr a(L"shared");
    BlyWStr b(a);
    // Asks for less than the current length: the new block must still take all six characters, not
    // three.
    wchar_t* buffer = b.GetBuffer(3);
    EXPECT_NE(buffer, a.c_str());
    EXPECT_EQ(std::wstring(buffer), L"shared");
    EXPECT_EQ(HeaderOf(a.c_str()).refs, 1);
    EXPECT_EQ(HeaderOf(b.c_str()).capacity, 6);  // max(n, current length)
    buffer[0] = L'S';
    b.ReleaseBuffer(-1);
    EXPECT_EQ(std::wstring(a.c_str()), L"shared");
    EXPECT_EQ(std::wstring(b.c_str()), L"Shared");
}

TEST(BlyStrBuffer, ReleaseBufferOnASharedBlockLeavesTheOtherStringAlone)
{
    BlyStr a = Narrow("abc");
    BlyStr b(a);
    // Shortening writes a terminator and a length, so the block must be unshared first, or the
    // other string would become "a" as well.
    b.ReleaseBuffer(1);
    EXPECT_NE(b.c_str(), a.c_str());
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_EQ(a.GetLength(), 3);
    EXPECT_EQ(HeaderOf(a.c_str()).refs, 1);
    EXPECT_STREQ(b.c_str(), "a");
    EXPECT_EQ(b.GetLength(), 1);
}

TEST(BlyStrThreads, CopiesOnManyThreadsKeepTheCountRight)
{
    BlyStr source = Narrow("shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each round adds two references and drops both again, 80000 rounds in all. A count
        // changed without an atomic operation would lose updates and end at something other than
        // 1.
        threads.emplace_back([&source] {
            for (int i = 0; i < 20000; ++i) {
                BlyStr copy(source);
                BlyStr other;
                other = copy;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Read after the joins, when no other thread touches the count.
    EXPECT_EQ(HeaderOf(source.c_str()).refs, 1);
}

struct ReplaceCase {
    const wchar_t* text;
    const wchar_t* oldText;
    const wchar_t* newText;
    int count;
    const wchar_t* result;
};

class BlyWStrReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(BlyWStrReplace, ReplacesEveryOccurrence)
{
    const ReplaceCase& c = GetParam();
    BlyWStr s(c.text);
    const int before = s.GetLength();
    EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count);
    EXPECT_EQ(std::wstring(s.c_str()), std::wstring(c.result));
    const int newLength = c.newText ? static_cast<int>(wcslen(c.newText)) : 0;
    const int oldLength = c.oldText ? static_cast<int>(wcslen(c.oldText)) : 0;
    // Each replacement changes the length by the same amount: "a&b&c" has 5 characters and grows
    // by 5 - 1 twice, to 13. A null replacement counts as length 0.
    EXPECT_EQ(s.GetLength(), before + (newLength - oldLength) * c.count);
}

// Matches do not overlap: "aaaa" holds "aa" twice, because the search goes on behind a match. An
// empty or null search text matches nothing and leaves the string as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlyWStrReplace,
    ::testing::Values(ReplaceCase{L"a&b&c", L"&", L"&amp;", 2, L"a&amp;b&amp;c"},
                      ReplaceCase{L"a--b--c--", L"--", nullptr, 3, L"abc"}, ReplaceCase{L"aaaa", L"aa", L"b", 2, L"bb"},
                      ReplaceCase{L"xyz", L"xyz", L"", 1, L""}, ReplaceCase{L"abc", L"q", L"zz", 0, L"abc"},
                      ReplaceCase{L"abc", L"", L"zz", 0, L"abc"}, ReplaceCase{L"abc", nullptr, L"zz", 0, L"abc"},
                      ReplaceCase{L"", L"a", L"b", 0, L""}));

TEST(BlyWStrReplaceBlocks, NoOccurrenceLeavesASharedBlockShared)
{
    BlyWStr a(L"a&b");
    BlyWStr b(a);
    // A search without a match must not unshare, so both strings keep the same block and its count
    // of 2.
    EXPECT_EQ(b.Replace(L"<", L"&lt;"), 0);
    EXPECT_EQ(b.c_str(), a.c_str());
    EXPECT_EQ(HeaderOf(a.c_str()).refs, 2);

    EXPECT_EQ(b.Replace(L"&", L"&amp;"), 1);
    EXPECT_EQ(std::wstring(a.c_str()), L"a&b");
    EXPECT_EQ(std::wstring(b.c_str()), L"a&amp;b");
}

TEST(BlyWStrReplaceBlocks, ShrinkingStaysInPlaceAndSearchesPastEmbeddedNuls)
{
    BlyWStr s;
    wchar_t* buffer = s.GetBuffer(7);
    // Copied by count, since a string copy would stop at the NUL in the middle.
    std::wmemcpy(buffer, L"a&&\0&&b", 7);
    // The length is given, because -1 would stop at the NUL and keep three characters.
    s.ReleaseBuffer(7);
    const wchar_t* block = s.c_str();

    // Each match loses one character, 7 - 2 = 5. The block has one owner and the text gets
    // shorter, so the pointer must stay the same.
    EXPECT_EQ(s.Replace(L"&&", L"+"), 2);
    EXPECT_EQ(s.c_str(), block);
    ASSERT_EQ(s.GetLength(), 5);
    EXPECT_EQ(std::wstring(s.c_str(), 5), std::wstring(L"a+\0+b", 5));
    EXPECT_EQ(s.c_str()[5], L'\0');

    // Grows from 5 to 15 characters, as each "+" becomes six; the NUL is carried over into the
    // larger text.
    EXPECT_EQ(s.Replace(L"+", L"<plus>"), 2);
    EXPECT_EQ(std::wstring(s.c_str(), s.GetLength()), std::wstring(L"a<plus>\0<plus>b", 15));
}

TEST(BlyWStrReplaceBlocks, TextsFromTheStringItself)
{
    BlyWStr s(L"abcdabc");
    // The search text is the tail of the string itself. Rewriting the block in place while still
    // comparing against it would lose the second match.
    EXPECT_EQ(s.Replace(s.c_str() + 4, L"x"), 2);
    EXPECT_EQ(std::wstring(s.c_str()), L"xdx");
    BlyWStr t(L"ab");
    // Here the replacement is the string's own text, which must stay readable until the new text
    // is complete.
    EXPECT_EQ(t.Replace(L"b", t.c_str()), 1);
    EXPECT_EQ(std::wstring(t.c_str()), L"aab");
}

TEST(BlyStrDestroy, ArrayAndRangeReleaseEveryBlock)
{
    BlyStr narrow[3] = {Narrow("a"), Narrow("b"), Narrow("c")};
    // Shares the block of the middle element, so that block must survive the array with a count of
    // 1.
    BlyStr keep(narrow[1]);
    // The elements are left as valid empty strings, because their own destructors still run when
    // the array goes out of scope.
    DestroyBlyStrArray(narrow, 3);
    for (const BlyStr& s : narrow)
        EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(HeaderOf(keep.c_str()).refs, 1);
    DestroyBlyStrArray(nullptr, 3);

    std::vector<BlyWStr> wide = {BlyWStr(L"x"), BlyWStr(L"y")};
    DestroyBlyWStrRange(wide.data(), wide.data() + wide.size());
    for (const BlyWStr& s : wide)
        EXPECT_EQ(s.GetLength(), 0);
    DestroyBlyWStrRange(wide.data() + 2, wide.data());  // reversed: nothing
}

// Strings from this test program's own resources (bly_strings.rc).
struct LoadCase {
    UINT id;
    int length;        // 0: no such resource
    int wideCapacity;  // capacity of the wide block afterwards
    int narrowCapacity;
};

class BlyStrLoadString : public ::testing::TestWithParam<LoadCase> {};

TEST_P(BlyStrLoadString, LoadsWholeInBothWidths)
{
    const LoadCase& c = GetParam();
    // Ids 1 and 5 have words of their own; the others hold the repeated alphabet in the given
    // length. For the missing id 7 that is the empty text.
    const std::string expected = c.id == 1 ? "Hello" : c.id == 5 ? "Five" : Letters(c.length);

    // Starting from "old" gives the string an unshared block of capacity 3, which a failed load
    // keeps but empties.
    BlyWStr w(L"old");
    EXPECT_EQ(w.LoadString(c.id), c.length > 0);
    EXPECT_EQ(w.GetLength(), c.length);
    EXPECT_EQ(std::wstring(w.c_str()), std::wstring(expected.begin(), expected.end()));
    EXPECT_EQ(HeaderOf(w.c_str()).capacity, c.wideCapacity);

    BlyStr n = Narrow("old");
    EXPECT_EQ(n.LoadString(c.id), c.length > 0);
    EXPECT_EQ(n.GetLength(), c.length);
    EXPECT_EQ(std::string(n.c_str()), expected);
    EXPECT_EQ(HeaderOf(n.c_str()).capacity, c.narrowCapacity);
}

// The wide slack is one character, the narrow one two: texts that fill the
// first 256-character buffer that far are loaded again into a growing buffer
// (511, then 767 characters).
INSTANTIATE_TEST_SUITE_P(Resources, BlyStrLoadString,
                         ::testing::Values(LoadCase{1, 5, 5, 5}, LoadCase{10, 255, 511, 511},
                                           LoadCase{11, 254, 254, 511}, LoadCase{12, 253, 253, 253},
                                           LoadCase{13, 511, 767, 767}, LoadCase{14, 600, 767, 767},
                                           LoadCase{7, 0, 3, 3}));  // an unshared block is kept, emptied

TEST(BlyWStrFromPointer, SmallPointerValueIsAResourceId)
{
    // A pointer value below 0x10000 is not an address but a resource id, as MAKEINTRESOURCE makes
    // it, so it must not be read as text.
    BlyWStr five(reinterpret_cast<const wchar_t*>(5));
    EXPECT_EQ(std::wstring(five.c_str()), L"Five");
    BlyWStr missing(reinterpret_cast<const wchar_t*>(7));
    EXPECT_EQ(missing.GetLength(), 0);
    // A new string has no block to keep, so a missing resource leaves it on the shared empty
    // block.
    EXPECT_EQ(HeaderOf(missing.c_str()).refs, -1);
    // 0xFFFF is the largest value still taken as an id. There is no such resource, so the result
    // is empty.
    BlyWStr highBitsIgnored(reinterpret_cast<const wchar_t*>(0x10000 - 1));
    EXPECT_EQ(highBitsIgnored.GetLength(), 0);
}
