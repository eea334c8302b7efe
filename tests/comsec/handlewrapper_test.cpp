// The watch's handle owners.
#include <gtest/gtest.h>

#include "comsec/handlewrapper.h"
#include "support/test_files.h"

using comsec::CloseFileChangeHandleWrapper;
using comsec::HandleWrapper;
using orva::test::TempFolder;

namespace {

// GetHandleInformation fails for a handle that is closed. Windows may reuse the value for a new
// handle, so ask before anything else is opened.
bool IsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

HANDLE NewEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(HandleWrapper, ClosesOnceAndReportsWhatItClosed)
{
    HANDLE event = NewEvent();
    HandleWrapper owner(event);
    EXPECT_TRUE(owner);
    // The first Close reports non-zero because it closed something. The second below has nothing
    // left and gives 0.
    EXPECT_NE(owner.Close(), 0);
    EXPECT_FALSE(IsOpen(event));
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.Close(), 0);
}

TEST(HandleWrapper, ResetClosesTheOldHandleButNotTheSameOne)
{
    HANDLE first = NewEvent();
    HANDLE second = NewEvent();
    HandleWrapper owner(first);
    // Resetting to the handle already held must not close it, or the owner would keep a dead
    // handle.
    owner.Reset(first);
    EXPECT_TRUE(IsOpen(first));
    owner.Reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    EXPECT_EQ(owner.Get(), second);
    owner.Reset(nullptr);
    EXPECT_FALSE(IsOpen(second));
    EXPECT_FALSE(owner);
}

TEST(HandleWrapper, DetachHandsTheHandleOver)
{
    HANDLE event = NewEvent();
    {
        // The block ends the owner's life, so the check after it shows that a detached handle is
        // left open by the destructor.
        HandleWrapper owner(event);
        EXPECT_EQ(owner.Detach(), event);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(IsOpen(event));
    HandleWrapper(event).Close();
}

TEST(HandleWrapper, EmptyOwnerHoldsNothing)
{
    HandleWrapper owner;
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.Detach(), nullptr);
}

TEST(CloseFileChangeHandleWrapper, ClosesTheNotificationItHolds)
{
    TempFolder folder;
    // Fails with INVALID_HANDLE_VALUE and not with null, and its handle is closed with
    // FindCloseChangeNotification, hence an owner type of its own.
    HANDLE change = FindFirstChangeNotificationW(folder.path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(change, INVALID_HANDLE_VALUE);
    {
        CloseFileChangeHandleWrapper owner(change);
        EXPECT_TRUE(owner);
    }
    EXPECT_FALSE(IsOpen(change));

    // The failure value counts as empty here, so a failed call's result can be passed in directly.
    CloseFileChangeHandleWrapper none(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(none);
}

}  // namespace
