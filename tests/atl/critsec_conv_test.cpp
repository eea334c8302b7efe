/*
 * Checks the critical section wrappers with their guard, the string conversions between UTF-16 and
 * other code pages, and the turning of Win32 errors into exceptions. The lock tests read
 * RecursionCount, which counts how often the owning thread has entered.
 */
#include <atlbase.h>
#include <gtest/gtest.h>
#include <cstring>

namespace {

TEST(CComCriticalSection, OwnerMayEnterAgainAndTermIsIdempotent)
{
    CComCriticalSection lock;
    ASSERT_EQ(lock.Init(), S_OK);
    {
        CComCritSecLock<CComCriticalSection> outer(lock);
        CComCritSecLock<CComCriticalSection> inner(lock);
        EXPECT_EQ(lock.m_sec.RecursionCount, 2);
        inner.Unlock();
        inner.Unlock();  // a second unlock of the guard does nothing
        // Only the inner entry was given back; the outer guard still holds the lock.
        EXPECT_EQ(lock.m_sec.RecursionCount, 1);
    }
    EXPECT_EQ(lock.m_sec.RecursionCount, 0);
    EXPECT_EQ(lock.Term(), S_OK);
    EXPECT_EQ(lock.Term(), S_OK);
}

TEST(CComAutoCriticalSection, IsReadyAtConstruction)
{
    CComAutoCriticalSection lock;
    // With false the guard does not enter at construction, so the Lock call below makes the count
    // 1, not 2.
    CComCritSecLock<CComAutoCriticalSection> guard(lock, false);
    EXPECT_EQ(guard.Lock(), S_OK);
    EXPECT_EQ(lock.m_sec.RecursionCount, 1);
}

TEST(Conversions, Utf8BothWays)
{
    CW2A utf8(L"\u00E9a", CP_UTF8);
    // The literal is split because the hex escape would otherwise take the "a" as a further digit.
    // U+00E9 takes two bytes in UTF-8, so the length is 2 + 1 = 3.
    EXPECT_STREQ(utf8, "\xC3\xA9"
                       "a");
    EXPECT_EQ(utf8.length(), 3);

    const char bytes[] = "abc\0def";
    CA2W wide(bytes, CP_UTF8);  // reads up to the first zero byte
    EXPECT_STREQ(wide, L"abc");

    CW2A none(nullptr, CP_UTF8);
    EXPECT_EQ(static_cast<LPCSTR>(none), nullptr);
}

TEST(Conversions, RefusedConversionThrowsTheSystemError)
{
    try {
        CW2A bad(L"x", 12345);  // no such code page
        FAIL() << "no exception";
    } catch (const CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    }
}

TEST(AtlThrow, LastWin32ErrorOfZeroStillFails)
{
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(AtlHresultFromLastError(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // HRESULT_FROM_WIN32(0) is S_OK, and an exception must not carry a success code, so E_FAIL is
    // expected.
    SetLastError(0);
    try {
        AtlThrowLastWin32();
    } catch (const CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
}

}  // namespace
