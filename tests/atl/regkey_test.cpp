/*
 * Checks CRegKey from atlbase.h against the live registry of the current user. The fixture creates
 * the running test's key and keeps it open in m_key; the tests write values and subkeys below it,
 * and TearDown deletes the whole tree. String sizes are counted in characters with the NUL. One
 * variable carries the buffer's capacity in and the needed or written count out, so the tests set
 * it again before a call that reads into a buffer.
 */
#include <atlbase.h>
#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include <string>

namespace {

// Each test works under a key of its own below HKCU and removes it at the end.
class CRegKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps two runs at the same time apart: StringValuesCountTheirNul in
        // process 1234 works under atl_1234_StringValuesCountTheirNul.
        m_path = L"Software\\OrvaclientCOMTests\\atl_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                 std::wstring(info->name(), info->name() + std::strlen(info->name()));
        ASSERT_EQ(m_key.Create(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // Windows removes a deleted key only once its last handle is closed, so m_key lets go
        // first.
        m_key.Close();
        CRegKey parent;
        if (parent.Open(HKEY_CURRENT_USER, L"Software\\OrvaclientCOMTests") == ERROR_SUCCESS) {
            EXPECT_EQ(parent.RecurseDeleteKey(m_path.c_str() + std::wcslen(L"Software\\OrvaclientCOMTests\\")),
                      ERROR_SUCCESS);
        }
        parent.Close();
        CRegKey software;
        if (software.Open(HKEY_CURRENT_USER, L"Software") == ERROR_SUCCESS)
            software.DeleteSubKey(L"OrvaclientCOMTests");  // fails while another test still has its key there
    }

    std::wstring m_path;
    CRegKey m_key;
};

TEST_F(CRegKeyTest, StringValuesCountTheirNul)
{
    ASSERT_EQ(m_key.SetStringValue(L"name", L"abc"), ERROR_SUCCESS);

    // A size query may ask for one character more than the text needs: it
    // cannot see whether the stored text ends in a NUL.
    ULONG chars = 0;
    EXPECT_EQ(m_key.QueryStringValue(L"name", nullptr, &chars), ERROR_SUCCESS);
    EXPECT_GE(chars, 4u);
    EXPECT_LE(chars, 5u);

    wchar_t exact[4];
    chars = 4;
    ASSERT_EQ(m_key.QueryStringValue(L"name", exact, &chars), ERROR_SUCCESS);
    EXPECT_STREQ(exact, L"abc");
    EXPECT_EQ(chars, 4u);

    wchar_t small[3];
    chars = 3;
    // Three characters hold the text but not its NUL: the read must fail and report the size
    // needed.
    EXPECT_EQ(m_key.QueryStringValue(L"name", small, &chars), ERROR_MORE_DATA);
    EXPECT_GE(chars, 4u);

    chars = 4;
    EXPECT_EQ(m_key.QueryStringValue(L"missing", exact, &chars), ERROR_FILE_NOT_FOUND);
}

TEST_F(CRegKeyTest, StringStoredWithoutNulIsTerminatedOnReading)
{
    // Six bytes are stored: three characters and no NUL.
    ASSERT_EQ(m_key.SetValue(L"raw", REG_SZ, L"abc", 3 * sizeof(wchar_t)), ERROR_SUCCESS);
    wchar_t room[8];
    // The filler proves that the NUL after abc was written by the query and was not there by
    // chance.
    std::fill(std::begin(room), std::end(room), L'#');
    ULONG chars = 8;
    ASSERT_EQ(m_key.QueryStringValue(L"raw", room, &chars), ERROR_SUCCESS);
    EXPECT_STREQ(room, L"abc");
    EXPECT_EQ(chars, 4u);

    wchar_t exactNoRoom[3];
    chars = 3;
    EXPECT_EQ(m_key.QueryStringValue(L"raw", exactNoRoom, &chars), ERROR_MORE_DATA);
    EXPECT_GE(chars, 4u);
}

TEST_F(CRegKeyTest, TypedReadsRefuseOtherTypes)
{
    ASSERT_EQ(m_key.SetDWORDValue(L"number", 7), ERROR_SUCCESS);
    ASSERT_EQ(m_key.SetStringValue(L"text", L"7"), ERROR_SUCCESS);
    const BYTE blob[] = {1, 2, 3};
    ASSERT_EQ(m_key.SetBinaryValue(L"blob", blob, sizeof(blob)), ERROR_SUCCESS);

    DWORD number = 0;
    EXPECT_EQ(m_key.QueryDWORDValue(L"number", number), ERROR_SUCCESS);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(m_key.QueryDWORDValue(L"text", number), ERROR_INVALID_DATA);
    wchar_t text[4];
    ULONG chars = 4;
    EXPECT_EQ(m_key.QueryStringValue(L"number", text, &chars), ERROR_INVALID_DATA);
    BYTE read[8];
    ULONG bytes = sizeof(read);
    EXPECT_EQ(m_key.QueryBinaryValue(L"blob", read, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    // The blob read left 3 here. With 8 the four-byte DWORD would fit, so only its type can be the
    // reason for the refusal.
    bytes = sizeof(read);
    EXPECT_EQ(m_key.QueryBinaryValue(L"number", read, &bytes), ERROR_INVALID_DATA);
}

TEST_F(CRegKeyTest, FailedOpenKeepsTheOpenKey)
{
    HKEY before = m_key.m_hKey;
    EXPECT_EQ(m_key.Open(HKEY_CURRENT_USER, (m_path + L"\\missing").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_key.m_hKey, before);

    CRegKey moved(std::move(m_key));
    EXPECT_EQ(m_key.m_hKey, nullptr);
    EXPECT_EQ(moved.m_hKey, before);
    // The handle goes back into m_key, which TearDown closes before it deletes the key.
    m_key = std::move(moved);
    EXPECT_EQ(m_key.m_hKey, before);
}

TEST_F(CRegKeyTest, RecurseDeleteRemovesNestedKeys)
{
    ASSERT_EQ(m_key.SetKeyValue(L"a\\b\\c", L"deep"), ERROR_SUCCESS);
    CRegKey deep;
    ASSERT_EQ(deep.Open(m_key, L"a\\b\\c", KEY_READ), ERROR_SUCCESS);
    deep.Close();
    EXPECT_NE(m_key.DeleteSubKey(L"a"), ERROR_SUCCESS);  // not empty
    EXPECT_EQ(m_key.RecurseDeleteKey(L"a"), ERROR_SUCCESS);
    EXPECT_EQ(deep.Open(m_key, L"a", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(CRegKeyTest, NotifyFiresOnASubkeyWrite)
{
    orva::unique_event owner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(owner);
    const HANDLE event = owner.get();
    // The call returns at once and the event is signalled by a later change, so it has to come
    // before the write. TRUE watches the subtree as well; the write below goes into a child key.
    ASSERT_EQ(m_key.NotifyChangeKeyValue(TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(m_key.SetKeyValue(L"child", L"v", L"name"), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
}

}  // namespace
