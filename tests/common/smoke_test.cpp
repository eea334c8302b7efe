#include <gtest/gtest.h>
#include <windows.h>

TEST(Harness, LoadsTheLibrary)
{
    HMODULE dll = LoadLibraryW(L"OrvaclientCOM.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_NE(GetProcAddress(dll, "GetServerVersion"), nullptr);
    FreeLibrary(dll);
}
