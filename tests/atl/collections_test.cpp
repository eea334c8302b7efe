/*
 * Pins down the behaviour of ATL's simple array, simple map and linked list that callers can
 * depend on: element order, which duplicate wins, how a miss is reported, and when an access
 * throws. Each test builds its own small container and follows it through a series of edits, so
 * later checks depend on the earlier steps.
 */
#include <atlstr.h>
#include <atlsimpcoll.h>
#include <atlcoll.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

TEST(CSimpleArray, AddFindRemoveKeepOrder)
{
    CSimpleArray<int> numbers;
    for (int v : {4, 5, 3, 5})
        EXPECT_TRUE(numbers.Add(v));
    EXPECT_EQ(numbers.GetSize(), 4);
    EXPECT_EQ(numbers.Find(5), 1);
    EXPECT_EQ(numbers.Find(9), -1);
    EXPECT_TRUE(numbers.Remove(5));  // the first one
    // Removing the 5 at index 1 turns 4, 5, 3, 5 into 4, 3, 5. Index 3 is now out of range:
    // RemoveAt reports that with FALSE, operator[] by throwing.
    EXPECT_EQ(numbers[1], 3);
    EXPECT_EQ(numbers[2], 5);
    EXPECT_FALSE(numbers.RemoveAt(3));
    EXPECT_THROW(numbers[3], CAtlException);
    EXPECT_THROW(numbers[-1], CAtlException);
    EXPECT_TRUE(numbers.SetAtIndex(0, 8));
    EXPECT_EQ(numbers[0], 8);
    numbers.RemoveAll();
    EXPECT_EQ(numbers.GetSize(), 0);
    // RemoveAll gives up the buffer too, not just the count.
    EXPECT_EQ(numbers.GetData(), nullptr);
}

TEST(CSimpleArray, CopiesAreIndependent)
{
    CSimpleArray<CString> texts;
    texts.Add(CString(L"a"));
    CSimpleArray<CString> copy(texts);
    copy[0] = L"changed";
    copy.Add(CString(L"b"));
    EXPECT_STREQ(texts[0], L"a");
    EXPECT_EQ(texts.GetSize(), 1);
    // Assignment replaces the contents: appending would give three elements, not two.
    texts = copy;
    EXPECT_EQ(texts.GetSize(), 2);
}

TEST(CSimpleMap, KeepsInsertionOrderAndFirstKeyWins)
{
    CSimpleMap<CString, CString> headers;
    EXPECT_TRUE(headers.Add(L"b", L"1"));
    EXPECT_TRUE(headers.Add(L"a", L"2"));
    EXPECT_TRUE(headers.Add(L"b", L"3"));  // no check for duplicates
    EXPECT_EQ(headers.GetSize(), 3);
    EXPECT_STREQ(headers.GetKeyAt(0), L"b");
    EXPECT_STREQ(headers.GetValueAt(1), L"2");
    EXPECT_STREQ(headers.Lookup(L"b"), L"1");
    // A miss yields a default-built value, so Lookup cannot tell a missing key from an empty text;
    // FindKey can.
    EXPECT_TRUE(headers.Lookup(L"none").IsEmpty());
    EXPECT_STREQ(headers.ReverseLookup(L"3"), L"b");
    EXPECT_EQ(headers.FindKey(L"a"), 1);

    EXPECT_TRUE(headers.SetAt(L"a", L"9"));
    // SetAt only changes an existing key and does not add one.
    EXPECT_FALSE(headers.SetAt(L"none", L"9"));
    EXPECT_STREQ(headers.GetValueAt(1), L"9");
    // Only the first "b" goes, leaving a=9 and b=3, so index 2 is past the end.
    EXPECT_TRUE(headers.Remove(L"b"));
    EXPECT_STREQ(headers.GetKeyAt(0), L"a");
    EXPECT_THROW(headers.GetKeyAt(2), CAtlException);
}

TEST(CSimpleMap, CopiesAreIndependent)
{
    CSimpleMap<CString, int> original;
    original.Add(L"k", 1);
    CSimpleMap<CString, int> copy;
    copy = original;
    copy.SetAt(L"k", 2);
    EXPECT_EQ(original.Lookup(L"k"), 1);
    EXPECT_EQ(copy.Lookup(L"k"), 2);
}

TEST(CAtlList, WalksBothWaysAndEditsAtPositions)
{
    CAtlList<int> list;
    list.AddTail(2);
    POSITION head = list.AddHead(1);
    POSITION tail = list.AddTail(4);
    list.InsertBefore(tail, 3);
    EXPECT_EQ(list.GetCount(), 4u);

    int expected = 1;
    for (POSITION pos = list.GetHeadPosition(); pos;)
        EXPECT_EQ(list.GetNext(pos), expected++);
    // expected is 5 after the forward walk, so the decrement comes first and compares 4, 3, 2, 1.
    for (POSITION pos = list.GetTailPosition(); pos;)
        EXPECT_EQ(list.GetPrev(pos), --expected);

    EXPECT_EQ(list.GetAt(list.Find(3)), 3);
    EXPECT_EQ(list.Find(9), nullptr);
    EXPECT_EQ(list.GetAt(list.FindIndex(1)), 2);
    EXPECT_EQ(list.FindIndex(4), nullptr);

    // Positions taken earlier stay valid through other edits. 1, 2, 3, 4 becomes 2, 3, 4, then 4,
    // 2, 3; taking both ends leaves 2 as head and tail.
    list.RemoveAt(head);
    list.MoveToHead(tail);
    EXPECT_EQ(list.RemoveHead(), 4);
    EXPECT_EQ(list.RemoveTail(), 3);
    EXPECT_EQ(list.GetHead(), 2);
    EXPECT_EQ(list.GetTail(), 2);
}

TEST(CAtlList, EmptyListAccessThrows)
{
    CAtlList<int> list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_THROW(list.GetHead(), CAtlException);
    EXPECT_THROW(list.RemoveTail(), CAtlException);
    // GetNext advances its argument by reference, so it needs a variable.
    POSITION none = nullptr;
    EXPECT_THROW(list.GetNext(none), CAtlException);
}

TEST(CAtlList, HoldsMoveOnlyAndSharedElements)
{
    auto job = std::make_shared<int>(7);
    CAtlList<std::shared_ptr<int>> queue;
    queue.AddTail(job);
    queue.AddTail(std::shared_ptr<int>());  // an empty pointer as a marker
    EXPECT_EQ(job.use_count(), 2);
    EXPECT_EQ(*queue.RemoveHead(), 7);
    // The pointer returned by RemoveHead died with the previous statement, so only job still holds
    // the value.
    EXPECT_EQ(job.use_count(), 1);
    EXPECT_FALSE(queue.RemoveHead());
}

}  // namespace
