/*
 * Checks the allocation counter that other tests use to find leaked or doubly freed BSTRs and
 * SAFEARRAYs. An OleAllocScope records from its construction until finish(), which returns a
 * report with leaks, double frees and totals. Owners sit in an inner block where their destructors
 * must run before finish(), or what they hold would be reported as leaked. Tests that leak on
 * purpose free the objects after finish(), so the report still shows them.
 */
#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>
#include "support/ole_alloc_counter.h"

using orva::test::OleAllocReport;
using orva::test::OleAllocScope;

namespace {

// Looks for the text anywhere in each line, so the tests depend neither on the order of the
// entries nor on their full wording.
bool mentions(const std::vector<std::string>& lines, const char* text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(OleAllocCounter, CatchesALeakedBstrAndArray)
{
    OleAllocScope scope;
    BSTR leaked = SysAllocString(L"left behind");
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
    const OleAllocReport report = scope.finish();

    EXPECT_EQ(report.leaks.size(), 2u);
    EXPECT_TRUE(mentions(report.leaks, "\"left behind\" from SysAllocString"));
    EXPECT_TRUE(mentions(report.leaks, "SAFEARRAY"));
    EXPECT_TRUE(report.doubleFrees.empty());
    SysFreeString(leaked);
    SafeArrayDestroy(array);
}

TEST(OleAllocCounter, CatchesLeakedCopiesHandedOut)
{
    CComSafeArray<BSTR> texts;
    texts.Add(CComBSTR(L"element"));
    CComVariant source(L"variant text");
    // Opened only after texts and source are filled, so their own strings are not counted and just
    // the two copies below remain as leaks.
    OleAllocScope scope;
    const LONG index = 0;
    BSTR copy = nullptr;
    ASSERT_EQ(texts.MultiDimGetAt(&index, copy), S_OK);
    VARIANT copied;
    // VariantCopy clears its destination first, so the variant must be initialised.
    VariantInit(&copied);
    ASSERT_EQ(VariantCopy(&copied, &source), S_OK);
    const OleAllocReport report = scope.finish();

    EXPECT_EQ(report.leaks.size(), 2u);
    EXPECT_TRUE(mentions(report.leaks, "\"element\" from SafeArrayGetElement"));
    EXPECT_TRUE(mentions(report.leaks, "\"variant text\" from VariantCopy"));
    SysFreeString(copy);
    VariantClear(&copied);
}

TEST(OleAllocCounter, CatchesDoubleFreesWithoutPassingThemOn)
{
    OleAllocScope scope;
    BSTR text = SysAllocString(L"twice");
    SysFreeString(text);
    // The counter has to record this call and keep it from oleaut32, where freeing the same string
    // again could damage the heap.
    SysFreeString(text);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    // The repeated call still returns S_OK; only the report shows the double free.
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    const OleAllocReport report = scope.finish();

    EXPECT_TRUE(report.leaks.empty());
    ASSERT_EQ(report.doubleFrees.size(), 2u);
    EXPECT_TRUE(mentions(report.doubleFrees, "BSTR"));
    EXPECT_TRUE(mentions(report.doubleFrees, "SafeArrayDestroy"));
}

TEST(OleAllocCounter, CatchesAnElementFreedByItsArrayAndByTheCaller)
{
    OleAllocScope scope;
    {
        CComSafeArray<BSTR> texts;
        BSTR shared = SysAllocString(L"shared");
        texts.Add(shared, FALSE);  // the array owns it now
        SysFreeString(shared);     // and the caller frees it as well
    }
    const OleAllocReport report = scope.finish();
    ASSERT_EQ(report.doubleFrees.size(), 1u);
    // The caller's free came first, so the later one, made when the array is destroyed at the end
    // of the block, is the one reported.
    EXPECT_TRUE(mentions(report.doubleFrees, "SafeArrayDestroy"));
}

TEST(OleAllocCounter, CountsAllocationsAndFrees)
{
    OleAllocScope scope;
    {
        CComBSTR a(L"a");
        CComBSTR b(a);
        CComSafeArray<BYTE> bytes(3u);
    }
    const OleAllocReport report = scope.finish();
    EXPECT_TRUE(report.clean()) << report.describe();
    // One string for a and one for its copy b; the byte array counts separately as an array.
    EXPECT_EQ(report.bstrAllocations, 2u);
    EXPECT_EQ(report.bstrFrees, 2u);
    EXPECT_EQ(report.arrayAllocations, 1u);
    EXPECT_EQ(report.arrayFrees, 1u);
}

// Ownership handed over inside oleaut32 is followed, so that correct code is
// clean: texts stored into arrays and variants, copies handed out, elements
// replaced and cut off.
TEST(OleAllocCounter, FollowsOwnershipThroughOleautCalls)
{
    OleAllocScope scope;
    {
        CComSafeArray<BSTR> adopted;
        adopted.Add(SysAllocString(L"owned by the array"), FALSE);
        adopted.Add(CComBSTR(L"copied"));
        // Overwrites element 1 without copying the new text. The string stored there before has to
        // be freed by the array and counted as such.
        adopted.SetAt(1, SysAllocString(L"replaces the copy"), FALSE);
        adopted.Resize(1);  // frees the cut-off element

        CComSafeArrayBound bounds[2] = {CComSafeArrayBound(3), CComSafeArrayBound(2)};
        CComSafeArray<BSTR> table(bounds, 2);
        const LONG cell[2] = {1, 1};
        table.MultiDimSetAt(cell, CComBSTR(L"first"));
        table.MultiDimSetAt(cell, CComBSTR(L"second"));  // the old cell is freed by the array
        CComBSTR read;
        // Passing m_str directly lets the CComBSTR own the copy and free it at the end of the
        // block.
        table.MultiDimGetAt(cell, read.m_str);  // a copy the caller owns

        CComSafeArray<VARIANT> row;
        row.Add(CComVariant(L"name"));
        VARIANT owned;
        VariantInit(&owned);
        V_VT(&owned) = VT_BSTR;
        V_BSTR(&owned) = SysAllocString(L"adopted by the row");
        // The row takes over the variant with its text, so owned is not cleared afterwards.
        row.Add(owned, FALSE);
        // Copies the array along with its strings, and the Add below copies all of it once more,
        // so nested contents are followed too.
        CComVariant withArray(adopted.m_psa);
        row.Add(withArray);

        CComVariant number(L"42");
        number.ChangeType(VT_I4);  // the text is freed by the conversion
        CComVariant text(7);
        text.ChangeType(VT_BSTR);
    }
    const OleAllocReport report = scope.finish();
    EXPECT_TRUE(report.clean()) << report.describe();
    // A lower limit is enough: it shows that counting was on, so the clean report is not due to an
    // empty record.
    EXPECT_GT(report.bstrAllocations, 5u);
}

TEST(OleAllocCounter, UncountedObjectsFreedHereAreNoError)
{
    // Made without the program's import table, as a stand-in DLL would.
    auto alloc = reinterpret_cast<BSTR(WINAPI*)(const OLECHAR*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"oleaut32.dll"), "SysAllocString")));
    ASSERT_NE(alloc, nullptr);
    OleAllocScope scope;
    BSTR foreign = alloc(L"from elsewhere");
    SysFreeString(foreign);
    const OleAllocReport report = scope.finish();
    EXPECT_TRUE(report.clean()) << report.describe();
    // The allocation went straight to the exported function and was not counted, while
    // SysFreeString was. A free of an unknown string therefore adds to the total but is no double
    // free.
    EXPECT_EQ(report.bstrAllocations, 0u);
    EXPECT_EQ(report.bstrFrees, 1u);
}

TEST(OleAllocCounter, ReallocationFreesTheOldText)
{
    OleAllocScope scope;
    BSTR text = SysAllocString(L"short");
    ASSERT_TRUE(SysReAllocString(&text, L"a longer text"));
    // The source is the string being replaced, so its characters must be copied before the old
    // text is freed.
    ASSERT_TRUE(SysReAllocStringLen(&text, text, 3));  // from its own characters
    EXPECT_STREQ(text, L"a l");
    SysFreeString(text);
    const OleAllocReport report = scope.finish();
    EXPECT_TRUE(report.clean()) << report.describe();
    // Each reallocation counts as one allocation and one free: 1 + 2 allocations, and 2 frees plus
    // the final one.
    EXPECT_EQ(report.bstrAllocations, 3u);
    EXPECT_EQ(report.bstrFrees, 3u);
}

TEST(OleAllocCounter, OtherModulesCanBeCounted)
{
    EXPECT_TRUE(orva::test::CountOleAllocationsOf(GetModuleHandleW(nullptr)));
    // kernel32 imports nothing from oleaut32, so there is nothing to count in it and the call
    // returns false.
    EXPECT_FALSE(orva::test::CountOleAllocationsOf(GetModuleHandleW(L"kernel32.dll")));
}

}  // namespace
