// The bridge as the framework uses it: registered with the framework's
// stand-in, called from several threads of the multithreaded apartment at once;
// the stand-in in this process, and as the local server in its own, where
// every call into the bridge (IVORNClient, ITIBER) is marshalled.
#include "vornadaptor/clientbridge.h"

#include "vornadaptor/vornadaptor.h"

#include "support/background_call.h"
#include "support/local_server.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"
#include "support/standin_server.h"

#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

using orva_test::PeerCall;
using orva_test::RecordingPeer;

namespace {

// A class id of this test program's own for the stand-in.
const CLSID kClsid = {0x3d5e7a21, 0x94c4, 0x4f0b, {0x8e, 0x2a, 0x71, 0x0c, 0x5b, 0x93, 0xd6, 0x4e}};
const GUID kOpGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
const wchar_t kPolicyXml[] =
    L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"1700000000123\"></file>";
constexpr int kThreads = 8;

enum class Where { InProcess, LocalServer };

class BridgeThroughFramework : public testing::TestWithParam<Where> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        if (GetParam() == Where::InProcess) {
            registration.emplace(kClsid, vornstandin::ServerValue::InProcServer32);
            ASSERT_EQ(registration->Result(), S_OK);
        } else {
            local.emplace(kClsid);
            ASSERT_EQ(local->Result(), S_OK);
        }
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        ASSERT_EQ(Activate(), S_OK);

        bridge = new VORNClientBridge;
        bridge->AddRef();
        adaptor.SetKelmType(13);
        bridge->SetAdaptor(&adaptor);
        bridge->SetNotificationPeer(&peer);
        CComSafeArray<LONG> types(1);
        types.SetAt(0, 30);
        ASSERT_EQ(server->Register(bridge, &cookie, 13, types), S_OK);
    }

    void TearDown() override
    {
        if (server) {
            EXPECT_EQ(server->Unregister(cookie), S_OK);
            server.Release();
        }
        if (bridge) {
            bridge->Terminate();
            EXPECT_EQ(bridge->Release(), 0u);
        }
        vornstandin::Reset();
        if (local) {
            EXPECT_TRUE(local->Stop());
            local.reset();
        }
        registration.reset();
        CoUninitialize();
    }

    // The secure class factory's handshake, as the product's activation does it.
    HRESULT Activate()
    {
        CComPtr<ISecureClassFactory> factory;
        const DWORD context = GetParam() == Where::InProcess ? CLSCTX_INPROC_SERVER : CLSCTX_LOCAL_SERVER;
        const HRESULT hr = CoGetClassObject(kClsid, context, nullptr, IID_ISecureClassFactory,
                                            reinterpret_cast<void**>(&factory));
        if (FAILED(hr))
            return hr;
        return orva_test::CreateStandinServer(factory, &server);
    }

    void ExpectAll(const HRESULT (&results)[kThreads], HRESULT expected)
    {
        for (HRESULT hr : results)
            EXPECT_EQ(hr, expected);
    }

    std::optional<vornstandin::ScopedServerRegistration> registration;
    std::optional<orva::test::LocalStandin> local;
    orva::test::OleAllocScope allocations;
    VornAdaptor adaptor;
    RecordingPeer peer;
    CComPtr<IVORNServer> server;
    VORNClientBridge* bridge = nullptr;
    DWORD cookie = 0;
};

TEST_P(BridgeThroughFramework, ConcurrentPushesReachThePeerOneAfterAnotherOnTheWorker)
{
    CComSafeArray<BYTE> payload(5);
    for (LONG i = 0; i < 5; ++i)
        payload.SetAt(i, static_cast<BYTE>("reply"[i]));
    HRESULT pushed[kThreads], policies[kThreads], activations[kThreads];
    CComSafeArray<LONG> pacs(2);
    pacs.SetAt(0, 4);
    pacs.SetAt(1, 9);
    ASSERT_EQ(VORN_STANDIN(CallPushData)(cookie, kThreads, payload, L"Store", pushed), S_OK);
    ASSERT_EQ(VORN_STANDIN(CallPolicyArrival)(cookie, kThreads, kPolicyXml, policies), S_OK);
    ASSERT_EQ(VORN_STANDIN(CallActivatePolicies)(cookie, kThreads, pacs, activations), S_OK);
    ExpectAll(pushed, S_OK);
    ExpectAll(policies, S_OK);
    ExpectAll(activations, S_OK);

    bridge->Terminate(); // the worker runs what it holds
    EXPECT_EQ(peer.Count(PeerCall::PayloadResponse), size_t(kThreads));
    EXPECT_EQ(peer.Count(PeerCall::NewPolicy), size_t(kThreads));
    EXPECT_EQ(peer.Count(PeerCall::ActivationStatusChanged), size_t(kThreads));
    std::set<DWORD> threads;
    for (auto& e : peer.Events()) {
        threads.insert(e.threadId);
        if (e.call == PeerCall::PayloadResponse) {
            EXPECT_EQ(e.data, L"reply");
        } else if (e.call == PeerCall::ActivationStatusChanged) {
            EXPECT_EQ(e.pacList, (std::vector<int>{4, 9}));
        } else {
            EXPECT_EQ(e.policy.pac, 2);
        }
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(peer.MaxConcurrentWorkerCalls(), 1);
}

TEST_P(BridgeThroughFramework, OperationsGetThreadsOfTheirOwnAndIncidentsStayOnTheCallersThreads)
{
    HRESULT operations[kThreads], incidents[kThreads];
    ASSERT_EQ(VORN_STANDIN(CallOperationArrival)(cookie, kThreads, &kOpGuid, 77, L"content", operations), S_OK);
    VornStandinIncident incident{L"incident", 1, L"t3", L"t4", L"t5", 6, 7, 8, L"t9"};
    ASSERT_EQ(VORN_STANDIN(CallReportIncident)(cookie, kThreads, &incident, incidents), S_OK);
    ExpectAll(operations, S_OK);
    ExpectAll(incidents, S_OK);
    ASSERT_TRUE(peer.WaitForFinished(PeerCall::NewOperation, kThreads));

    std::set<DWORD> operationThreads, incidentThreads;
    for (auto& e : peer.EventsOf(PeerCall::NewOperation)) {
        operationThreads.insert(e.threadId);
        EXPECT_EQ(e.text, L"content");
        EXPECT_EQ(e.opType, 77u);
    }
    for (auto& e : peer.EventsOf(PeerCall::ReportIncident)) {
        incidentThreads.insert(e.threadId);
        EXPECT_EQ(e.incidentTexts[0], L"incident");
        EXPECT_EQ(e.incidentValues[3], 8u);
    }
    EXPECT_EQ(operationThreads.size(), size_t(kThreads));
    // Across processes the callers' threads are COM's threads of this
    // process, which take one call after another.
    if (GetParam() == Where::InProcess) {
        EXPECT_EQ(incidentThreads.size(), size_t(kThreads));
    } else {
        EXPECT_GE(incidentThreads.size(), 1u);
        EXPECT_EQ(peer.Count(PeerCall::ReportIncident), size_t(kThreads));
    }
    for (DWORD id : incidentThreads)
        EXPECT_EQ(operationThreads.count(id), 0u);
}

TEST_P(BridgeThroughFramework, PullsAndUnansweredCallsGetTheirResults)
{
    HRESULT pulls[kThreads], active[kThreads], closing[kThreads];
    SAFEARRAY* payloads[kThreads] = {};
    BSTR types[kThreads] = {};
    ASSERT_EQ(VORN_STANDIN(CallPullData)(cookie, kThreads, pulls, payloads, types), S_OK);
    ASSERT_EQ(VORN_STANDIN(CallSimple)(cookie, kThreads, L"GetActivePolicies", active), S_OK);
    ASSERT_EQ(VORN_STANDIN(CallSimple)(cookie, kThreads, L"ServerClosing", closing), S_OK);
    ExpectAll(pulls, S_OK);
    ExpectAll(active, E_NOTIMPL);
    ExpectAll(closing, S_OK);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(payloads[i], nullptr); // no payload is queued
        EXPECT_EQ(types[i], nullptr);
    }
}

TEST_P(BridgeThroughFramework, IncidentsAreRefusedUnlessTheKelmIsForensic)
{
    adaptor.SetKelmType(1001);
    HRESULT incidents[kThreads];
    VornStandinIncident incident{L"incident", 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
    ASSERT_EQ(VORN_STANDIN(CallReportIncident)(cookie, kThreads, &incident, incidents), S_OK);
    ExpectAll(incidents, E_NOINTERFACE);
    EXPECT_EQ(peer.Count(PeerCall::ReportIncident), 0u);
}

// Terminate while the framework's threads keep calling: what started before
// it has finished when it returns, and nothing reaches the peer afterwards.
TEST_P(BridgeThroughFramework, NothingReachesThePeerAfterTerminateReturns)
{
    constexpr int kMany = 32;
    peer.HoldOn(PeerCall::ReportIncident);
    orva_test::BackgroundCall<HRESULT> calls([&] {
        VornStandinIncident incident{L"incident", 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
        HRESULT results[kMany];
        HRESULT all = VORN_STANDIN(CallReportIncident)(cookie, kMany, &incident, results);
        for (HRESULT hr : results) {
            if (hr != S_OK && hr != E_FAIL && hr != E_NOINTERFACE)
                return hr;
        }
        return all;
    });
    ASSERT_TRUE(peer.WaitUntilHeld());
    orva_test::BackgroundCall<size_t> terminated([&] {
        bridge->Terminate();
        return peer.Count(PeerCall::ReportIncident);
    });
    peer.ReleaseHeld();
    ASSERT_TRUE(terminated.WaitFor(30000));
    ASSERT_TRUE(calls.WaitFor(30000));
    EXPECT_EQ(calls.Get(), S_OK);
    EXPECT_GE(terminated.Get(), 1u);
    EXPECT_EQ(peer.Count(PeerCall::ReportIncident), terminated.Get());
    EXPECT_EQ(peer.Finished(PeerCall::ReportIncident), terminated.Get());
}

INSTANTIATE_TEST_SUITE_P(Servers, BridgeThroughFramework, testing::Values(Where::InProcess, Where::LocalServer),
                         [](const testing::TestParamInfo<Where>& info) {
                             return std::string(info.param == Where::LocalServer ? "LocalServer" : "InProcess");
                         });

} // namespace
