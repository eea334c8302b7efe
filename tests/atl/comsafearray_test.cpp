/*
 * Checks CComSafeArray against the SAFEARRAY it wraps: bounds, element types, element access,
 * growth, copying and the handing over of ownership. An array that the wrapper creates or attaches
 * carries one lock, and Detach takes that lock off again; several tests read cLocks to hold this
 * rule. An array written through GetSafeArrayPtr skips both the type check and the lock. Where an
 * OleAllocScope is used it is declared first, so it ends after the arrays and strings of the test.
 */
#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>
#include "common/unique_handle.h"
#include "support/ole_alloc_counter.h"

namespace {

// Runs f and returns the HRESULT carried by a CAtlException, or S_OK when nothing was thrown. This
// lets a test compare the code, where EXPECT_THROW sees only the type. The lambdas passed in must
// capture nothing, or they would not convert to a function pointer.
HRESULT thrownBy(void (*f)())
{
    try {
        f();
    } catch (const CAtlException& e) {
        return e;
    }
    return S_OK;
}

TEST(CComSafeArray, CreateLocksOnceAndReportsBounds)
{
    // Four elements counted from 1, so the upper bound is 1 + 4 - 1 = 4.
    CComSafeArray<BYTE> bytes(4, 1);
    ASSERT_NE(bytes.m_psa, nullptr);
    EXPECT_EQ(bytes.m_psa->cLocks, 1u);
    EXPECT_EQ(bytes.GetDimensions(), 1u);
    EXPECT_EQ(bytes.GetCount(), 4u);
    EXPECT_EQ(bytes.GetLowerBound(), 1);
    EXPECT_EQ(bytes.GetUpperBound(), 4);
    EXPECT_EQ(bytes.GetType(), VT_UI1);

    // The named ULONG selects the constructor that takes a count. A literal 0 could also be read
    // as a null pointer.
    const ULONG none = 0;
    CComSafeArray<BYTE> empty(none);  // an array without elements is still an array
    EXPECT_NE(empty.m_psa, nullptr);
    EXPECT_EQ(empty.GetCount(), 0u);
}

// With three elements, an index is inside when it lies from lowerBound to lowerBound + 2. For
// lower bound 1 that makes 3 valid and 0 invalid; for lower bound 0 it is the other way round.
struct IndexCase {
    LONG lowerBound;
    LONG index;
    bool inside;
};

class CComSafeArrayGetAt : public ::testing::TestWithParam<IndexCase> {};

TEST_P(CComSafeArrayGetAt, ChecksTheIndexAgainstTheBounds)
{
    CComSafeArray<LONG> numbers(3, GetParam().lowerBound);
    if (GetParam().inside) {
        // GetAt returns a reference, so the assignment writes into the array itself.
        numbers.GetAt(GetParam().index) = 42;
        EXPECT_EQ(numbers[GetParam().index], 42);
        EXPECT_EQ(numbers.SetAt(GetParam().index, 7), S_OK);
    } else {
        try {
            numbers.GetAt(GetParam().index);
            FAIL() << "no exception";
        } catch (const CAtlException& e) {
            EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
        }
        // SetAt reports the same bad index through its return value, where GetAt throws.
        EXPECT_EQ(numbers.SetAt(GetParam().index, 7), E_INVALIDARG);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, CComSafeArrayGetAt,
                         ::testing::Values(IndexCase{0, 0, true}, IndexCase{0, 2, true}, IndexCase{0, 3, false},
                                           IndexCase{0, -1, false}, IndexCase{1, 0, false}, IndexCase{1, 3, true}));

TEST(CComSafeArray, AccessWithoutAnArrayThrowsTheBoundQueryFailure)
{
    EXPECT_EQ(thrownBy([] {
                  CComSafeArray<BYTE> none;
                  none.GetAt(0);
              }),
              E_INVALIDARG);
    EXPECT_EQ(thrownBy([] {
                  CComSafeArray<BYTE> none;
                  none.GetLowerBound();
              }),
              E_INVALIDARG);
    CComSafeArray<BYTE> none;
    // Count and dimensions of a missing array are simply 0, while the bound query and the element
    // access above throw.
    EXPECT_EQ(none.GetCount(), 0u);
    EXPECT_EQ(none.GetDimensions(), 0u);
    // A dimension the array does not have.
    CComSafeArray<BYTE> one(2u);
    // Dimensions are numbered from 0 here, so 1 asks for a second dimension. The count answers 0,
    // but the bound throws.
    EXPECT_EQ(one.GetCount(1), 0u);
    EXPECT_EQ(thrownBy([] {
                  CComSafeArray<BYTE> a(2u);
                  a.GetUpperBound(1);
              }),
              DISP_E_BADINDEX);
}

// Checks one element type in three ways: an array made by the wrapper, a foreign array of the
// wrong type, and one of the right type.
template <class T>
void expectElementType(VARTYPE expected)
{
    CComSafeArray<T> made(2u);
    EXPECT_EQ(made.GetType(), expected);
    EXPECT_EQ(CComSafeArray<T>::ElementType(), expected);

    // An array of another element type is refused and stays the caller's.
    SAFEARRAY* other = SafeArrayCreateVector(expected == VT_R8 ? VT_I2 : VT_R8, 0, 2);
    CComSafeArray<T> attached;
    EXPECT_THROW(attached.Attach(other), CAtlException);
    EXPECT_EQ(attached.m_psa, nullptr);
    EXPECT_THROW(CComSafeArray<T> copied(other), CAtlException);
    // A refused array must come back without a lock, because SafeArrayDestroy fails on a locked
    // array.
    EXPECT_EQ(other->cLocks, 0u);
    EXPECT_EQ(SafeArrayDestroy(other), S_OK);

    // One of the right type is adopted and locked.
    SAFEARRAY* right = SafeArrayCreateVector(expected, 0, 2);
    ASSERT_EQ(attached.Attach(right), S_OK);
    // The same pointer is held, not a copy. The wrapper now owns the array, so the test does not
    // destroy it.
    EXPECT_EQ(attached.m_psa, right);
    EXPECT_EQ(right->cLocks, 1u);
}

TEST(CComSafeArray, EachElementTypeHasItsVartype)
{
    expectElementType<BYTE>(VT_UI1);
    expectElementType<LONG>(VT_I4);
    expectElementType<INT>(VT_I4);
    expectElementType<BSTR>(VT_BSTR);
    expectElementType<VARIANT>(VT_VARIANT);
    expectElementType<DOUBLE>(VT_R8);
}

TEST(CComSafeArray, NullSourceIsRefusedWithInvalidArg)
{
    EXPECT_EQ(thrownBy([] { CComSafeArray<BSTR> copy(static_cast<const SAFEARRAY*>(nullptr)); }), E_INVALIDARG);
    EXPECT_EQ(thrownBy([] {
                  CComSafeArray<BSTR> a;
                  a.Attach(nullptr);
              }),
              E_INVALIDARG);
}

TEST(CComSafeArray, TwoDimensionsAddressColumnFirst)
{
    orva::test::OleAllocScope scope;
    // The first bound is the column count and the second the row count, both starting at 0.
    CComSafeArrayBound bounds[2] = {CComSafeArrayBound(3), CComSafeArrayBound(5)};
    CComSafeArray<BSTR> table;
    ASSERT_EQ(table.Create(bounds, 2), S_OK);
    EXPECT_EQ(table.GetDimensions(), 2u);
    EXPECT_EQ(table.GetCount(0), 3u);
    EXPECT_EQ(table.GetCount(1), 5u);

    const LONG cell[2] = {2, 4};  // column 2 of row 4
    ASSERT_EQ(table.MultiDimSetAt(cell, CComBSTR(L"value")), S_OK);
    // The three cells of a row lie next to each other.
    EXPECT_STREQ(static_cast<BSTR*>(table.m_psa->pvData)[4 * 3 + 2], L"value");

    BSTR read = nullptr;
    ASSERT_EQ(table.MultiDimGetAt(cell, read), S_OK);  // a copy for the caller
    EXPECT_STREQ(read, L"value");
    EXPECT_NE(read, static_cast<BSTR*>(table.m_psa->pvData)[14]);
    CComBSTR owned;
    // The copy belongs to the caller; the CComBSTR adopts it and frees it at the end of the test.
    owned.Attach(read);

    // Valid columns are 0 to 2, so column 3 is just past the end.
    const LONG outside[2] = {3, 0};
    EXPECT_EQ(table.MultiDimSetAt(outside, CComBSTR(L"x")), DISP_E_BADINDEX);
    EXPECT_EQ(table.MultiDimGetAt(outside, read), DISP_E_BADINDEX);
    EXPECT_THROW(table.GetAt(0), CAtlException);  // element access by one index is for one dimension
}

TEST(CComSafeArray, VariantCellsAreCopiedInAndOut)
{
    orva::test::OleAllocScope scope;
    CComSafeArrayBound bounds[2] = {CComSafeArrayBound(2), CComSafeArrayBound(3)};
    CComSafeArray<VARIANT> rows(bounds, 2);
    const LONG cell[2] = {1, 2};
    ASSERT_EQ(rows.MultiDimSetAt(cell, CComVariant(1001, VT_INT)), S_OK);
    CComVariant read(L"replaced");  // cleared before the copy lands in it
    ASSERT_EQ(rows.MultiDimGetAt(cell, read), S_OK);
    EXPECT_EQ(read.vt, VT_INT);
    EXPECT_EQ(read.intVal, 1001);
}

TEST(CComSafeArray, AddGrowsAndMakesTheArrayWhenNeeded)
{
    orva::test::OleAllocScope scope;
    CComSafeArray<BSTR> texts;
    CComBSTR first(L"first");
    // There is no array yet, so the first Add has to create one, with lower bound 0.
    ASSERT_EQ(texts.Add(first), S_OK);
    ASSERT_EQ(texts.Add(CComBSTR(L"second")), S_OK);
    EXPECT_EQ(texts.GetCount(), 2u);
    EXPECT_EQ(texts.GetLowerBound(), 0);
    EXPECT_NE(texts[0], first.m_str);  // copied
    EXPECT_STREQ(texts[1], L"second");

    // FALSE means no copy: the array stores this very pointer and frees it later, so the test must
    // not.
    BSTR adopted = SysAllocString(L"adopted");
    ASSERT_EQ(texts.Add(adopted, FALSE), S_OK);
    EXPECT_EQ(texts[2], adopted);

    CComSafeArray<VARIANT> row;
    ASSERT_EQ(row.Add(CComVariant(L"name")), S_OK);
    ASSERT_EQ(row.Add(CComVariant(3ul)), S_OK);
    EXPECT_EQ(row[0].vt, VT_BSTR);
    EXPECT_EQ(row[1].vt, VT_UI4);

    const LONG values[3] = {5, 3, 9};
    CComSafeArray<LONG> numbers;
    ASSERT_EQ(numbers.Add(3, values), S_OK);
    EXPECT_EQ(numbers.GetCount(), 3u);
    EXPECT_EQ(numbers[2], 9);
    // SafeArrayRedim refuses a locked array, so growing has to unlock and then lock again. A count
    // of 1 shows that the two stayed balanced.
    EXPECT_EQ(numbers.m_psa->cLocks, 1u);  // still locked once after growing
}

TEST(CComSafeArray, CopiesAreDeepAndDetachHandsOverUnlocked)
{
    orva::test::OleAllocScope scope;
    CComSafeArray<BSTR> original;
    original.Add(CComBSTR(L"a"));
    CComSafeArray<BSTR> copy(original);
    ASSERT_NE(copy.m_psa, original.m_psa);
    EXPECT_NE(copy[0], original[0]);
    EXPECT_STREQ(copy[0], L"a");

    CComSafeArray<BSTR> assigned;
    // Assigning a raw SAFEARRAY copies it; original keeps its own array and is moved from further
    // down.
    assigned = original.m_psa;
    EXPECT_STREQ(assigned[0], L"a");
    assigned = CComSafeArray<BSTR>();  // an empty one
    EXPECT_EQ(assigned.m_psa, nullptr);

    // The lock has to come off on the way out, or the SafeArrayDestroy below would fail.
    SAFEARRAY* detached = copy.Detach();
    EXPECT_EQ(copy.m_psa, nullptr);
    EXPECT_EQ(detached->cLocks, 0u);
    EXPECT_EQ(SafeArrayDestroy(detached), S_OK);

    CComSafeArray<BSTR> moved(std::move(original));
    EXPECT_EQ(original.m_psa, nullptr);
    EXPECT_STREQ(moved[0], L"a");
}

TEST(CComSafeArray, OutParameterAddressDestroysTheHeldArray)
{
    orva::test::OleAllocScope scope;
    CComSafeArray<BYTE> held(3u);
    orva::unique_safearray source(SafeArrayCreateVector(VT_UI1, 0, 5));
    // GetSafeArrayPtr destroys the held three-byte array first and then gives the address for the
    // new one. SafeArrayCopy writes there directly, so the wrapper has no chance to lock what
    // arrives.
    ASSERT_EQ(SafeArrayCopy(source.get(), held.GetSafeArrayPtr()), S_OK);
    EXPECT_EQ(held.GetCount(), 5u);
    EXPECT_EQ(held.m_psa->cLocks, 0u);  // adopted as it came
    EXPECT_EQ(held.Destroy(), S_OK);
    EXPECT_EQ(held.m_psa, nullptr);
}

TEST(CComSafeArray, ResizeKeepsTheLowerBoundGiven)
{
    CComSafeArray<INT> numbers(2u);
    numbers[0] = 1;
    numbers[1] = 2;
    // Growing keeps the old values, and shrinking to 1 below keeps the first.
    ASSERT_EQ(numbers.Resize(4), S_OK);
    EXPECT_EQ(numbers.GetCount(), 4u);
    EXPECT_EQ(numbers[1], 2);
    ASSERT_EQ(numbers.Resize(1), S_OK);
    EXPECT_EQ(numbers.GetCount(), 1u);
    EXPECT_EQ(numbers[0], 1);
}

TEST(CComSafeArray, ReadsWiderElementsAsBytesWithoutOverrun)
{
    SAFEARRAY* words = SafeArrayCreateVector(VT_I4, 0, 2);
    // In little-endian order the bytes are 01, 02, 03, 04, so the byte at index 1 is 0x02.
    static_cast<LONG*>(words->pvData)[0] = 0x04030201;
    CComSafeArray<BYTE> bytes;
    *bytes.GetSafeArrayPtr() = words;  // an unchecked arrival
    EXPECT_EQ(bytes.GetAt(1), 0x02);

    SAFEARRAY* narrow = SafeArrayCreateVector(VT_UI1, 0, 2);
    CComSafeArray<LONG> longs;
    *longs.GetSafeArrayPtr() = narrow;
    EXPECT_THROW(longs.GetAt(0), CAtlException);  // 4-byte reads would run past 2 bytes
}

}  // namespace
