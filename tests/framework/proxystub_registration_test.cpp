// The proxy/stub DLLs built from the IDL files register themselves as COM
// finds them: each interface names the proxy's class, whose in-process server
// is the DLL, ThreadingModel "Both".
#include <gtest/gtest.h>

#include <string>

#include "common/guidtext.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/registration.h"
#include "support/local_server.h"

namespace framework_tests {
namespace {

// Reads a string value below HKEY_CLASSES_ROOT; a null name means the default value. A failure
// comes back as the text "(missing)", which then shows up in the failed comparison.
std::wstring ReadText(const std::wstring& path, const wchar_t* name) {
    wchar_t value[MAX_PATH + 1] = {};
    // Leaves the last character out of the size, so value stays terminated: 261 characters are 522
    // bytes, of which 520 are offered. Longer text makes the read fail and also yields
    // "(missing)".
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"(missing)";
    return value;
}

struct ProxyCase {
    const char* name;
    IID iid;
    const wchar_t* dll;
    IID proxyClass;  // the IID of the first interface of the DLL's IDL
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyStubRegistration : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyStubRegistration, InterfaceNamesTheProxyClassServedByTheDll) {
    // Repeated in each case, so that a case also works when it is run alone through a test filter.
    ASSERT_EQ(S_OK, orva::test::RegisterProxyStubs());
    const ProxyCase& c = GetParam();
    const std::wstring proxyClass = orva::GuidToRegistryText(c.proxyClass);
    EXPECT_EQ(proxyClass, ReadText(L"Interface\\" + orva::GuidToRegistryText(c.iid) + L"\\ProxyStubClsid32", nullptr));
    const std::wstring server = L"CLSID\\" + proxyClass + L"\\InprocServer32";
    const std::wstring path = ReadText(server, nullptr);
    // Windows paths compare without regard to case, hence _wcsicmp.
    EXPECT_EQ(0, _wcsicmp(path.c_str(), (vornstandin::ProgramFolder() + L"\\" + c.dll).c_str())) << path;
    EXPECT_EQ(L"Both", ReadText(server, L"ThreadingModel"));
}

// The steering interface is served by a DLL of its own, so in its row this id is both the
// interface and the proxy class.
const IID kSteering = {0xB6A4F2D1, 0x5C3E, 0x4B7A, {0x9E, 0x21, 0x7D, 0x0C, 0x3A, 0x8F, 0x6E, 0x15}};

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ProxyStubRegistration,
    ::testing::Values(ProxyCase{"IVORNClient", IID_IVORNClient, L"vornframework_ps.dll", IID_IVORNClient},
                      ProxyCase{"IVORNServer", IID_IVORNServer, L"vornframework_ps.dll", IID_IVORNClient},
                      ProxyCase{"IFileDownloader", IID_IFileDownloader, L"vornframework_ps.dll", IID_IVORNClient},
                      ProxyCase{"ITIBER", IID_ITIBER, L"vornframework_ps.dll", IID_IVORNClient},
                      ProxyCase{"IVORNRegistrationInfo", IID_IVORNRegistrationInfo, L"vornframework_ps.dll",
                                IID_IVORNClient},
                      ProxyCase{"ISecureClassFactory", IID_ISecureClassFactory, L"vornframework_ps.dll",
                                IID_IVORNClient},
                      ProxyCase{"IVornStandinControl", kSteering, L"vornstandin_control_ps.dll", kSteering}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace framework_tests
