// Steering that crosses into the local server's process by more than plain
// values: an event handle for a held call, arrays handed in and out.
#include <gtest/gtest.h>

#include <atlbase.h>

#include <cstring>
#include <optional>

#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"
#include "support/background_call.h"
#include "support/local_server.h"

namespace framework_tests {
namespace {

const CLSID kLocalClsid = {0x6c1f0b7e, 0x2d4a, 0x4e93, {0xa1, 0x58, 0x3b, 0x7e, 0x90, 0xc2, 0x4d, 0x16}};

class LocalSteering : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        local_.emplace(kLocalClsid);
        ASSERT_EQ(S_OK, local_->Result());
        vornstandin::Reset();
        CComPtr<ISecureClassFactory> factory;
        ASSERT_EQ(S_OK, CoGetClassObject(kLocalClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_ISecureClassFactory,
                                         reinterpret_cast<void**>(&factory)));
        BYTE buffer[16] = {};
        orva::unique_safearray secret;
        ASSERT_EQ(S_OK, factory->BeginCreate(GetCurrentProcessId(),
                                             static_cast<LONGLONG>(reinterpret_cast<INT_PTR>(buffer)), secret.put()));
        ASSERT_TRUE(secret);
        memcpy(buffer, secret.get()->pvData, 16);
        ASSERT_EQ(S_OK, factory->CompleteCreate(GetCurrentProcessId(), 0, IID_IVORNServer,
                                                reinterpret_cast<void**>(&server_)));
    }
    void TearDown() override
    {
        server_.Release();
        vornstandin::Reset();
        if (local_) {
            EXPECT_TRUE(local_->Stop());
            local_.reset();
        }
        CoUninitialize();
    }

    std::optional<orva::test::LocalStandin> local_;
    CComPtr<IVORNServer> server_;
};

TEST_F(LocalSteering, AHeldCallWaitsForTheTestsEvent)
{
    orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"TriggerSync", release.get(), 1);
    IVORNServer* server = server_.p;
    orva_test::BackgroundCall<HRESULT> call([server] { return server->TriggerSync(); });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"TriggerSync", 1, 20000));
    EXPECT_EQ(vornstandin::CallsOf(L"TriggerSync")[0].result, VORNSTANDIN_E_HELD);  // logged, then held
    ASSERT_TRUE(SetEvent(release.get()));  // the event of this process releases the server's call
    ASSERT_TRUE(call.WaitFor(20000));
    EXPECT_EQ(call.Get(), S_OK);
    EXPECT_EQ(vornstandin::CallsOf(L"TriggerSync")[0].result, S_OK);
}

TEST_F(LocalSteering, ConfiguredArraysComeBackAndCopiesAreKept)
{
    auto configured = vornstandin::MakeByteArray("<policy/>");
    vornstandin::SetOutArray(L"GetPolicyContent", 2, configured.get());
    orva::unique_safearray content;
    ASSERT_EQ(S_OK, server_->GetPolicyContent(30, 2, content.put()));
    ASSERT_TRUE(content);
    EXPECT_EQ(content.get()->rgsabound[0].cElements, 9u);
    EXPECT_EQ(0, memcmp(content.get()->pvData, "<policy/>", 9));

    auto record = vornstandin::MakeByteArray("record");
    ASSERT_EQ(S_OK, server_->LOG_CreateLogRecord(4, record.get()));
    const auto calls = vornstandin::CallsOf(L"LOG_CreateLogRecord");
    ASSERT_EQ(calls.size(), 1u);
    const int index = VORN_STANDIN(CallCount)() - 1;
    orva::unique_safearray copy;
    EXPECT_EQ(S_OK, VORN_STANDIN(CallArray)(index, 1, copy.put()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(0, memcmp(copy.get()->pvData, "record", 6));
}

}  // namespace
}  // namespace framework_tests
