// Finding and judging the server binary registered for a class.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "comsec/serverregistration.h"
#include "standins/vornserver/registration.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"
#include "test_class.h"

using comsec::FindServer;
using comsec::GetServerPath;
using orva::test::TempFolder;

namespace {

// The two registry values are the input, and the path and context are what FindServer must return.
// An empty path goes with context 0, meaning that no server was found.
struct RegistrationCase {
    const char* name;
    const wchar_t* local;   // LocalServer32 default value; null: no such subkey
    const wchar_t* inproc;  // InProcServer32 default value; null: no such subkey
    const wchar_t* path;
    DWORD context;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RegistrationCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServerPathTest : public ::testing::TestWithParam<RegistrationCase> {
protected:
    TestClass cls;
};

TEST_P(ServerPathTest, ReadsLocalServerFirstThenInProcServer)
{
    const auto& c = GetParam();
    // The key is created explicitly because "NoServerSubkeys" sets no value, and it is meant to
    // test a class key that exists but is bare.
    cls.CreateKey();
    // Null and empty differ: null leaves the subkey out, while an empty string creates it with an
    // empty default value.
    if (c.local)
        cls.SetDefault(L"LocalServer32", c.local);
    if (c.inproc)
        cls.SetDefault(L"InProcServer32", c.inproc);
    const comsec::ServerRegistration server = FindServer(cls.Clsid());
    EXPECT_EQ(server.path, c.path);
    EXPECT_EQ(server.context, c.context);
    // GetServerPath must agree with FindServer on the path, though it does not report the context.
    EXPECT_EQ(GetServerPath(cls.Clsid()), c.path);
}

constexpr DWORD kLocal = CLSCTX_LOCAL_SERVER;
constexpr DWORD kInProc = CLSCTX_INPROC_SERVER;

// Quotes are dropped only when the value both starts and ends with one. With "-Embedding" at the
// end the value therefore stays whole, quotes included. A lone quote satisfies both conditions and
// leaves nothing, so it counts as empty: the search moves on to InProcServer32, and if that is
// empty too, the result is an empty path with context 0.
INSTANTIATE_TEST_SUITE_P(
    Values, ServerPathTest,
    ::testing::Values(
        RegistrationCase{"LocalPlain", L"C:\\vorn\\server.exe", nullptr, L"C:\\vorn\\server.exe", kLocal},
        RegistrationCase{"LocalQuoted", L"\"C:\\Program Files\\vorn\\server.exe\"", nullptr,
                         L"C:\\Program Files\\vorn\\server.exe", kLocal},
        RegistrationCase{"LocalQuotedWithArguments", L"\"C:\\vorn\\server.exe\" -Embedding", nullptr,
                         L"\"C:\\vorn\\server.exe\" -Embedding", kLocal},
        RegistrationCase{"OpeningQuoteOnly", L"\"C:\\vorn\\server.exe", nullptr, L"\"C:\\vorn\\server.exe", kLocal},
        RegistrationCase{"InProcOnly", nullptr, L"C:\\vorn\\server.dll", L"C:\\vorn\\server.dll", kInProc},
        RegistrationCase{"InProcQuoted", nullptr, L"\"C:\\vorn\\server.dll\"", L"C:\\vorn\\server.dll", kInProc},
        RegistrationCase{"BothTakeTheLocalOne", L"C:\\vorn\\server.exe", L"C:\\vorn\\server.dll",
                         L"C:\\vorn\\server.exe", kLocal},
        RegistrationCase{"EmptyLocalFallsBackToInProc", L"", L"C:\\vorn\\server.dll", L"C:\\vorn\\server.dll", kInProc},
        RegistrationCase{"QuoteOnlyLocalFallsBackToInProc", L"\"", L"C:\\vorn\\server.dll", L"C:\\vorn\\server.dll",
                         kInProc},
        RegistrationCase{"TwoQuotesAreEmpty", L"\"\"", nullptr, L"", 0},
        RegistrationCase{"QuoteOnly", nullptr, L"\"", L"", 0}, RegistrationCase{"EmptyValues", L"", L"", L"", 0},
        RegistrationCase{"NoServerSubkeys", nullptr, nullptr, L"", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerRegistration, SubkeyWithoutADefaultValueFallsBack)
{
    TestClass cls;
    // The subkey exists and holds a usable path, but under a named value. Only the default value
    // counts, so the in-process server is chosen.
    cls.SetValue(L"LocalServer32", L"NotTheDefault", L"C:\\vorn\\server.exe");
    cls.SetDefault(L"InProcServer32", L"C:\\vorn\\server.dll");
    EXPECT_EQ(GetServerPath(cls.Clsid()), L"C:\\vorn\\server.dll");
}

TEST(ServerRegistration, ClassWithoutAKeyHasNoServer)
{
    TestClass cls;
    EXPECT_EQ(GetServerPath(cls.Clsid()), L"");
    EXPECT_EQ(FindServer(cls.Clsid()).context, 0u);
    CRegKey key;
    // Here even the class key is absent, unlike in "NoServerSubkeys". Opening it must fail and
    // leave the caller's key object empty.
    EXPECT_FALSE(comsec::OpenClsidKey(cls.Clsid(), key));
    EXPECT_EQ(key.m_hKey, nullptr);
}

TEST(ServerRegistration, OpenClsidKeyOpensTheClassKeyForReading)
{
    TestClass cls;
    cls.SetDefault(L"InProcServer32", L"C:\\vorn\\server.dll");
    CRegKey key;
    ASSERT_TRUE(comsec::OpenClsidKey(cls.Clsid(), key));
    // ReadServerValue works relative to the open class key, and a missing subkey reads as an empty
    // string rather than as an error.
    EXPECT_EQ(comsec::ReadServerValue(key, L"InProcServer32"), L"C:\\vorn\\server.dll");
    EXPECT_EQ(comsec::ReadServerValue(key, L"NoSuchSubkey"), L"");
    // Read access only.
    EXPECT_NE(RegSetValueExW(key, L"x", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"y"), 4), ERROR_SUCCESS);
}

// The fresh control in each test matters: the recorded check and the call counts then stem from
// that test alone.
class ServerValidity : public ::testing::Test {
protected:
    SentrelControl sentrel;
    TempFolder folder;
    TestClass cls;
};

TEST_F(ServerValidity, TheLibraryJudgesTheRegisteredBinary)
{
    const std::wstring binary = folder.Copy(vornstandin::ProgramFolder() + L"\\sentrel.dll", L"server.dll");
    // The path is registered in quotes, so the comparison with the bare path below shows that they
    // are removed before the library is asked.
    cls.SetDefault(L"InProcServer32", L"\"" + binary + L"\"");
    EXPECT_TRUE(comsec::IsServerValid(cls.Clsid()));
    const auto check = sentrel.LastCheck();
    EXPECT_EQ(check.path, binary);
    EXPECT_EQ(check.option1, 1u);
    EXPECT_EQ(check.option2, 9u);

    // The registration and the file stay as they were, so the changed verdict can come only from
    // the library. It must reach the caller both through the class and through the path given
    // directly.
    sentrel.Deny(binary);
    EXPECT_FALSE(comsec::IsServerValid(cls.Clsid()));
    EXPECT_FALSE(comsec::IsServerFileValid(binary));
}

TEST_F(ServerValidity, NonImageAndMissingBinariesAreInvalid)
{
    // The file exists and is named like a library, but its content is plain text, so existence and
    // extension are not enough.
    cls.SetDefault(L"InProcServer32", folder.Write(L"server.dll", "not an image"));
    EXPECT_FALSE(comsec::IsServerValid(cls.Clsid()));
    // Setting the default value again replaces the first path, so the second check sees only the
    // missing file.
    cls.SetDefault(L"InProcServer32", (folder / L"missing.dll"));
    EXPECT_FALSE(comsec::IsServerValid(cls.Clsid()));
}

TEST_F(ServerValidity, NoRegistrationIsInvalidWithoutAsking)
{
    // A lone quote reads as an empty path. There is then nothing to judge, and the zero call count
    // shows that the answer is given without consulting the library.
    cls.SetDefault(L"InProcServer32", L"\"");
    EXPECT_FALSE(comsec::IsServerValid(cls.Clsid()));
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 0);
}

}  // namespace
