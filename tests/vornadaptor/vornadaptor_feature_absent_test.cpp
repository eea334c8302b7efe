// An adaptor whose feature-state library cannot be had, because no folder
// holds it or because the one found cannot be used: Init logs why and goes on
// to connect and start its monitor.

#include "vornadaptor/vornadaptor.h"

#include "vornadaptor_test_support.h"

#include "kelmis/featurestandin.h"
#include "support/import_patch.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>

using kelmis_test::FeatureStandIn;
using orva_test::PeerCall;

namespace {

// LoadLibraryExW as this program imports it, with no tavkelmis.dll in any
// folder; other libraries load as usual.
void* g_loadLibraryEx = nullptr;

HMODULE WINAPI LoadWithoutFeatureLibrary(LPCWSTR name, HANDLE file, DWORD flags)
{
    static const wchar_t kFile[] = L"tavkelmis.dll";
    const size_t fileLength = std::wcslen(kFile);
    const size_t length = name ? std::wcslen(name) : 0;
    if (length >= fileLength && _wcsicmp(name + length - fileLength, kFile) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<decltype(&LoadLibraryExW)>(g_loadLibraryEx)(name, file, flags);
}

struct AbsentCase {
    const char* name;
    bool inAnyFolder;     // false: no folder holds the library
    const char* version;  // the API version of the library found
    const char* thrown;   // what the wrapper threw
};

const AbsentCase kAbsentCases[] = {
    {"no folder holds it", false, nullptr, "Failed to load tavkelmis.dll"},
    {"the one found is of another version", true, "2.0.2.0", "Non-supported tavkelmis.dll version"},
};

class FeatureLibraryAbsentTest : public adaptor_test::AdaptorFixture {};

TEST_F(FeatureLibraryAbsentTest, InitLogsWhyAndGoesOnToConnect)
{
    for (const AbsentCase& c : kAbsentCases) {
        SCOPED_TRACE(c.name);
        std::optional<orva_test::ImportPatch> patch;
        std::optional<FeatureStandIn> found;
        if (c.inAnyFolder) {
            found.emplace();
            found->setVersion(c.version);
        } else {
            patch.emplace("KERNEL32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&LoadWithoutFeatureLibrary));
            ASSERT_TRUE(patch->Applied());
            g_loadLibraryEx = patch->Original();
        }
        vornstandin::Reset();
        orva_test::LogCapture captured;
        adaptor = MakeAdaptor();

        EXPECT_EQ(adaptor->Init(13, &peer), S_OK);
        EXPECT_TRUE(captured.Has(4, "VornAdaptor::SetFeatureTelemetryCB",
                                 std::string("Failed to load tavkelmis.dll: ") + c.thrown));
        EXPECT_TRUE(adaptor->GetServer()) << "Init stopped short of the connection";
        EXPECT_EQ(vornstandin::CallsOf(L"Register").size(), 1u);
        EXPECT_TRUE(adaptor->IsMonitorRunning());
        EXPECT_TRUE(peer.EventsOf(PeerCall::AdaptorError).empty());
        if (found) {
            void* context = nullptr;
            TavkelmisEventCallback callback = nullptr;
            EXPECT_FALSE(found->registration(&context, &callback));
        }

        EXPECT_EQ(adaptor->Stop(), S_OK);
        adaptor.reset();
        ExpectStandinHoldsNothing();
    }
}

}  // namespace
