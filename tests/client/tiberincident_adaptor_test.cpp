// The incident report through the library's own adaptor, against the
// framework stand-in with real secure activation: what the framework
// receives, its refusal, no adaptor, and a stop of the adaptor that waits
// for a report under way.
#include "client/exports.h"
#include "client/module_state.h"
#include "client/tiberincident.h"

#include "vornadaptor/vornadaptor.h"

#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"
#include "support/background_call.h"
#include "support/ole_alloc_counter.h"
#include "support/sentrel_control.h"

#include <atlbase.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x80580004UL);
constexpr HRESULT kCallFailed = static_cast<HRESULT>(0x80580005UL);

VornAdaptor* Adaptor()
{
    // The lock covers just the reading of the pointer. Once it is released the adaptor may be
    // destroyed, so the result serves for a null check and shouldn't be called through.
    CBlyCritSectionLock hold(adaptorLock);
    return vornAdaptorOwner.get();
}

class IncidentThroughAdaptor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(registration.Result(), S_OK);
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        allocations.emplace();
        tiber_test::SetIncidentSender(nullptr);
    }
    void TearDown() override
    {
        // The adaptor is stopped before it is destroyed, and the references are counted after
        // both, since a living adaptor may still hold some. Clearing adaptorStopped lets the next
        // test start an adaptor in the same process.
        COM_StopVornAdaptor();
        {
            CBlyCritSectionLock hold(adaptorLock);
            vornAdaptorOwner.DestroyOwned();
            adaptorStopped = false;
        }
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        vornstandin::Reset();
        allocations.reset();
        CoUninitialize();
    }
    void StartAdaptor()
    {
        COM_NotifyVornAdaptorForRunning();
        ASSERT_NE(Adaptor(), nullptr);
        // Waiting for the Register call makes sure that the connection to the framework is under
        // way before a test sends a report.
        ASSERT_TRUE(vornstandin::WaitForCalls(L"Register", 1));
    }

    std::optional<orva::test::OleAllocScope> allocations;
    SentrelControl sentrel;
    vornstandin::ScopedServerRegistration registration{CLSID_VORNServer, vornstandin::ServerValue::InProcServer32};
};

TEST_F(IncidentThroughAdaptor, WithoutAnAdaptorNothingIsSent)
{
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<TIBEREvent/>")), kNotConnected);
    EXPECT_TRUE(vornstandin::CallsOf(L"ReportIncident").empty());
}

TEST_F(IncidentThroughAdaptor, TheFrameworkReceivesTheDocumentNinthAndEightZeros)
{
    StartAdaptor();
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<TIBEREvent a=\"1\"/>")), S_OK);
    const auto calls = vornstandin::CallsOf(L"ReportIncident");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::wstring>{L"null", L"0", L"null", L"null", L"null", L"0", L"0", L"0",
                                                        L"\"<TIBEREvent a=\"1\"/>\""}));
}

TEST_F(IncidentThroughAdaptor, RefusalsAndAMissingInterfaceAreTheAdaptorsCodes)
{
    StartAdaptor();
    // A failure of the framework isn't passed on: E_FAIL comes back as the adaptor's own code. A
    // success code such as S_FALSE does come through unchanged, and a missing interface has a code
    // of its own.
    vornstandin::FailMethod(L"ReportIncident", E_FAIL, 1);
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<x/>")), kCallFailed);
    vornstandin::SetSuccessCode(L"ReportIncident", S_FALSE);
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<x/>")), S_FALSE);
    vornstandin::HideInterface(IID_ITIBER);
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<x/>")), static_cast<HRESULT>(0x8058000BUL));
}

TEST_F(IncidentThroughAdaptor, AStopWaitsForTheReportUnderWay)
{
    StartAdaptor();
    // A manual-reset event that starts unsignalled, so the report is held until the test sets it,
    // and it stays set from then on.
    const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"ReportIncident", release.get(), 1);
    orva_test::BackgroundCall<HRESULT> report([] {
        // COM is initialized per thread, so the background thread has to do it for itself.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const HRESULT hr = SendIncidentToFramework(CComBSTR(L"<x/>"));
        CoUninitialize();
        return hr;
    });
    // The stop may begin only once the report has reached the framework. Otherwise it could win
    // the race, and the report would find no adaptor.
    ASSERT_TRUE(vornstandin::WaitForCalls(L"ReportIncident", 1));
    orva_test::BackgroundCall<int> stop([] {
        COM_StopVornAdaptor();
        return 0;
    });
    // The adaptor is not freed under the report: the stop waits for it.
    EXPECT_FALSE(stop.WaitFor(200));
    // Releasing the report lets both calls finish in order: the report still succeeds although a
    // stop is waiting, then the stop returns, and a further report is turned away.
    SetEvent(release.get());
    ASSERT_TRUE(report.WaitFor(30000));
    EXPECT_EQ(report.Get(), S_OK);
    ASSERT_TRUE(stop.WaitFor(30000));
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<x/>")), kNotConnected);
}

}  // namespace
