/*
 * Pins down the ownership rules of the handle owners on real Windows objects: what closes the held
 * value, what passes it on, and which value counts as empty. Several tests keep a raw copy of an
 * event handle and ask the system through isOpen whether it outlived a step. The kinds differ in
 * their empty value and their close function, so later tests repeat the basics for files, registry
 * keys, modules, memory and arrays.
 */
#include "common/unique_handle.h"
#include "support/ole_alloc_counter.h"

#include <atlbase.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// The query fails for a closed handle. Windows reuses handle values, so ask before opening
// anything new, or a closed handle may look open again.
bool isOpen(HANDLE h)
{
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != 0;
}

HANDLE newEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(UniqueHandle, ClosesOnDestructionAndReset)
{
    HANDLE raw = newEvent();
    {
        orva::unique_event owner(raw);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), raw);
    }
    EXPECT_FALSE(isOpen(raw));

    HANDLE first = newEvent();
    HANDLE second = newEvent();
    orva::unique_handle owner(first);
    owner.reset(second);
    EXPECT_FALSE(isOpen(first));
    owner.reset(second);  // the held value again: kept open
    EXPECT_TRUE(isOpen(second));
    owner.reset();
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(owner);
}

TEST(UniqueHandle, MoveTransfersAndReleaseHandsBack)
{
    HANDLE raw = newEvent();
    orva::unique_handle source(raw);
    orva::unique_handle target(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(target.get(), raw);

    orva::unique_handle other(newEvent());
    HANDLE otherRaw = other.get();
    // The target of a move assignment closes what it held before taking over the new value.
    other = std::move(target);
    EXPECT_FALSE(isOpen(otherRaw));
    EXPECT_EQ(other.get(), raw);

    HANDLE released = other.release();
    EXPECT_FALSE(other);
    EXPECT_TRUE(isOpen(released));
    // Takes the released handle back, so that the event is closed when the test ends.
    orva::unique_handle adopted(released);
}

TEST(UniqueHandle, CloseNowGivesTheCloseFunctionsResult)
{
    HANDLE raw = newEvent();
    orva::unique_handle owner(raw);
    EXPECT_NE(owner.close(), FALSE);
    EXPECT_FALSE(owner);
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(owner.close(), FALSE);  // nothing held: nothing closed

    orva::unique_hkey key;
    // An empty key owner reports success, while the empty event owner above reports FALSE. Both
    // are numerically 0, but mean opposite things for the two close functions.
    EXPECT_EQ(key.close(), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(key.close(), ERROR_SUCCESS);
    EXPECT_FALSE(key);
}

TEST(UniqueHandle, ArrayLockIsUndoneOnce)
{
    orva::unique_safearray array(SafeArrayCreateVector(VT_UI1, 0, 4));
    ASSERT_TRUE(array);
    ASSERT_EQ(SafeArrayLock(array.get()), S_OK);
    {
        // The owner doesn't lock; it takes over the lock made by the call above. A count of 1 here
        // shows that it added none, and 0 afterwards that it undid exactly one.
        orva::unique_safearray_lock locked(array.get());
        EXPECT_EQ(array.get()->cLocks, 1u);
    }
    EXPECT_EQ(array.get()->cLocks, 0u);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array.get(), &data), S_OK);
    {
        // SafeArrayAccessData raises the same lock count, so this owner is checked the same way.
        orva::unique_safearray_access accessed(array.get());
        EXPECT_EQ(array.get()->cLocks, 1u);
    }
    EXPECT_EQ(array.get()->cLocks, 0u);
}

TEST(UniqueHandle, PutClosesTheHeldValueFirst)
{
    HANDLE old = newEvent();
    orva::unique_handle owner(old);
    // The slot is meant for an out parameter. Had the old handle not been closed first,
    // overwriting the slot would leak it.
    HANDLE* slot = owner.put();
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(*slot, nullptr);
    *slot = newEvent();
    EXPECT_TRUE(owner);

    HANDLE* same = owner.addressof();  // no close
    EXPECT_TRUE(isOpen(*same));
}


// Checks that the three views of emptiness agree: the bool test, the stored value and the static
// invalid().
template <class Owner>
bool emptyOwnerHolds(HANDLE expected)
{
    Owner owner;
    return !owner && owner.get() == expected && Owner::invalid() == expected;
}

TEST(UniqueHandle, EachKindKnowsItsInvalidValue)
{
    EXPECT_TRUE(emptyOwnerHolds<orva::unique_handle>(nullptr));
    EXPECT_TRUE(emptyOwnerHolds<orva::unique_file>(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(emptyOwnerHolds<orva::unique_change_notification>(INVALID_HANDLE_VALUE));

    orva::unique_file file(INVALID_HANDLE_VALUE);  // a failed CreateFile result: nothing to close
    EXPECT_FALSE(file);
    orva::unique_file nullFile(nullptr);  // null is a value for this kind, not "none"
    EXPECT_TRUE(nullFile);
    // Given up before the destructor runs, which would otherwise try to close null as a real
    // handle.
    nullFile.release();
}

TEST(UniqueHandle, OtherKindsCloseWithTheirOwnFunction)
{
    orva::unique_hkey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_TRUE(key);
    key.reset();

    orva::unique_hmodule module(LoadLibraryW(L"oleaut32.dll"));
    EXPECT_TRUE(module);

    orva::unique_local_mem mem(LocalAlloc(LMEM_FIXED, 16));
    EXPECT_TRUE(mem);
    mem.reset();
    EXPECT_FALSE(mem);

    wchar_t dir[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    orva::unique_change_notification watch(FindFirstChangeNotificationW(dir, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME));
    EXPECT_TRUE(watch);

    // Starts before the array and the string exist and is finished after the inner block has
    // destroyed both. The element copy inside the array must therefore be freed too, by the owner
    // that received the array in the move.
    orva::test::OleAllocScope scope;
    {
        orva::unique_safearray array(SafeArrayCreateVector(VT_BSTR, 0, 2));
        ASSERT_TRUE(array);
        LONG index = 1;
        CComBSTR text(L"text");
        ASSERT_EQ(SafeArrayPutElement(array.get(), &index, text.m_str), S_OK);  // the array holds a copy
        orva::unique_safearray other(std::move(array));
        EXPECT_FALSE(array);
    }
    EXPECT_TRUE(scope.finish().clean());
}

}  // namespace
