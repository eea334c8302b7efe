/*
 * Checks that the DLL loads into the test process and exports GetServerVersion.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "common/unique_handle.h"

TEST(Harness, LoadsTheLibrary)
{
    orva::unique_hmodule dll(LoadLibraryW(L"OrvaclientCOM.dll"));
    ASSERT_TRUE(dll);
    EXPECT_NE(GetProcAddress(dll.get(), "GetServerVersion"), nullptr);
}
