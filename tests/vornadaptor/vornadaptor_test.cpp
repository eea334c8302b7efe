// The adaptor's context and lifecycle: Kelm types and GUIDs, Init, Start,
// Stop and teardown, the path helpers and the one shape of a service wrapper.
// The framework is the stand-in, reached through the injected factory.
#include "vornadaptor/vornadaptor.h"

#include "vornadaptor/guidtostring.h"
#include "vornadaptor_test_support.h"

#include "support/background_call.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using adaptor_test::CountOf;
using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::PeerEvent;
using orva_test::RecordingPeer;

namespace {

// Gives a GUID as UTF-8 text, so that the expectations compare readable strings and a failure
// prints both values.
std::string Text(const GUID& guid)
{
    return orva_test::Utf8(GuidToString(guid).GetString());
}

class AdaptorTest : public adaptor_test::AdaptorFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AdaptorFixture::SetUp());
        adaptor = MakeAdaptor();
    }
    // Filters the events recorded up to this moment, so tests call it again after each step whose
    // notices they count.
    std::vector<PeerEvent> Errors() { return peer.EventsOf(PeerCall::AdaptorError); }
};

// ---- Kelm types ----

struct InitCase {
    const char* name;
    int type;
    // True passes the fixture's peer to Init, false passes nullptr, which is what brings the
    // monitoring conversion into play.
    bool withPeer;
    HRESULT result;
    // The type expected after Init, even when connecting fails. Without a peer 0 becomes 0 + 1001
    // = 1001 and 48 becomes 48 + 1001 = 1049, while 49 stays 49. Refused types expect -1.
    int storedType;
    const char* guid;  // nullptr: GUID_NULL
    // Kept apart from result because the two don't go together: the rows for 48 and 999 return
    // E_VORN_CONNECT_CRITICAL and still expect a running monitor.
    bool running;
};

// The rows sit on the borders of the rules: 48 and 49 differ in whether a missing peer is
// tolerated, and 999 and 1000 in whether the type is accepted at all.
const InitCase kInitCases[] = {
    {"zero without peer moves to 1001", 0, false, S_OK, 1001, "83aa2823-822f-47d9-8ed2-5834f1fde890", true},
    {"48 without peer has no GUID", 48, false, E_VORN_CONNECT_CRITICAL, 1049, nullptr, true},
    {"49 without peer needs one", 49, false, E_VORN_CONNECT_CRITICAL, 49, "0fd795e6-9d62-4e6c-ae11-c92ed292fc82",
     false},
    {"13 with peer", 13, true, S_OK, 13, "a3918ab7-7d4b-4195-b24a-ed6bc751f9bb", true},
    {"999 with peer is accepted", 999, true, E_VORN_CONNECT_CRITICAL, 999, nullptr, true},
    {"1000 is refused", 1000, true, E_VORN_INVALID_ARGUMENT, -1, nullptr, false},
    {"-1 is refused", -1, true, E_VORN_INVALID_ARGUMENT, -1, nullptr, false},
    {"INT_MIN is refused", INT_MIN, true, E_VORN_INVALID_ARGUMENT, -1, nullptr, false},
};

TEST_F(AdaptorTest, InitAppliesTheKelmTypeRules)
{
    for (const InitCase& c : kInitCases) {
        SCOPED_TRACE(c.name);
        // Init on a running adaptor is refused, so every row needs a fresh one.
        adaptor = MakeAdaptor();
        // Clears the recorded calls once the new adaptor is in place, so the Register counts below
        // belong to this row's Init alone.
        vornstandin::Reset();
        EXPECT_EQ(adaptor->Init(c.type, c.withPeer ? &peer : nullptr), c.result);
        EXPECT_EQ(adaptor->GetKelmType(), c.storedType);
        EXPECT_EQ(Text(adaptor->GetKelmGuid()), c.guid ? c.guid : "00000000-0000-0000-0000-000000000000");
        EXPECT_EQ(adaptor->IsMonitorRunning(), c.running);
        // A refused type and a missing peer reach no framework call.
        if (c.result == E_VORN_INVALID_ARGUMENT || !c.running)
            EXPECT_EQ(CountOf(L"Register"), 0u);
        else
            EXPECT_EQ(CountOf(L"Register"), 1u);
        // Tears the adaptor down while the row's trace is still active, so that a failure during
        // teardown names its row.
        adaptor.reset();
    }
}

TEST_F(AdaptorTest, InitLogsTheConversionAndARefusedTypeTellsNobody)
{
    EXPECT_EQ(adaptor->Init(1000, &peer), E_VORN_INVALID_ARGUMENT);
    const auto messages = log.MessagesOf("VornAdaptor::Init");
    // Fatal on a wrong count, because the next checks index both messages.
    ASSERT_EQ(messages.size(), 2u);
    // rfind with position 0 is a "starts with" test. The pointer value that follows the prefix
    // differs from run to run and is left out.
    EXPECT_EQ(messages[0].rfind("Called - client kelmType: 1000, pNotificationPeer: ", 0), 0u);
    EXPECT_EQ(messages[1], "Kelm type value: 1000, should not be used. Use values in range below: "
                           "e_KelmType_MONITORING");
    EXPECT_TRUE(Errors().empty());

    // The same adaptor is used again: a refused Init must leave it able to accept a valid type,
    // not in the running state.
    EXPECT_EQ(adaptor->Init(0, nullptr), S_OK);
    EXPECT_TRUE(log.Has(2, "VornAdaptor::Init", "NotificationPeer is NULL for kelm type: 0"));
    EXPECT_TRUE(log.Has(2, "VornAdaptor::Init", "Converting kelm type to kelms monitoring range type: 0 -> 1001 "));
    EXPECT_TRUE(log.Has(2, "VornAdaptor::Init", "Setting kelm type to: 1001"));
}

TEST_F(AdaptorTest, TheGuidTableHasItsTwentyTwoRowsAndNothingElse)
{
    // The order matters as well as the content, since rows are compared by index: 49 to 52 stand
    // between 14 and 15.
    const std::pair<int, const char*> rows[] = {
        {0, "83aa2823-822f-47d9-8ed2-5834f1fde890"},  {1, "97db235d-44f3-48cd-a9b4-dada44255b76"},
        {2, "7d7d88b4-8fb9-4bbc-a40b-3299b0e69902"},  {3, "14c4bb2b-0884-41c2-9e06-591f9f570a5d"},
        {4, "2c36e3b2-f7ed-416a-ac3f-b001d5072270"},  {5, "3029cc79-cad0-45d5-8cbe-d5f19292c042"},
        {6, "ef2c5941-7b8c-45f6-93bd-76d8b39cdf9f"},  {7, "4102d510-eb32-49f7-95b2-16d641dbdcc0"},
        {8, "d39e7d2c-0bd9-489b-b2a4-17306d40d4a8"},  {9, "d768ed28-11bf-4226-a366-02ccf87500ca"},
        {10, "f646d447-109d-4b35-9cd0-fe92039d3cec"}, {11, "02ad4f18-bd1d-4c14-ab21-6d3dea3de58b"},
        {12, "8b72560a-b4fd-41f9-84fe-996614524539"}, {13, "a3918ab7-7d4b-4195-b24a-ed6bc751f9bb"},
        {14, "a71736b0-af22-4b4a-b88f-0680b2f15370"}, {49, "0fd795e6-9d62-4e6c-ae11-c92ed292fc82"},
        {50, "7949c9f9-570f-4d0a-9c55-293a25354ffb"}, {51, "c9a2070e-93c9-4082-8d08-59f3307452ed"},
        {52, "0ff05af7-f81a-4926-9930-9ddbea58b09b"}, {15, "8b98dfc4-6a80-4d6b-b182-dc81f7c69b3d"},
        {16, "3edbec91-5e39-42b1-92db-6a7a3424e2b9"}, {17, "c63e68f9-931f-408d-b549-4ce7ef189bae"},
    };
    // Both arrays are indexed with the same i below, so a size difference has to end the test
    // first.
    ASSERT_EQ(std::size(KelmGuidTable), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].first);
        EXPECT_EQ(KelmGuidTable[i].kelmId, rows[i].first);
        EXPECT_EQ(Text(KelmGuidTable[i].guid), rows[i].second);
        // The same id directly and in the monitoring range.
        for (int type : {rows[i].first, rows[i].first + 1001}) {
            // InitGuid works from the stored type, so the type is set before each lookup. For row
            // 16 the loop tries 16 and 16 + 1001 = 1017, and both must give the same GUID.
            adaptor->SetKelmType(type);
            adaptor->InitGuid();
            EXPECT_EQ(Text(adaptor->GetKelmGuid()), rows[i].second);
        }
    }
    // Values just outside the table's id runs, plain and shifted by 1001, along with 1000 and a
    // negative. The previous loop left a real GUID set, so GUID_NULL here also shows that a failed
    // lookup overwrites the old one.
    for (int type : {18, 48, 53, 1000, 1001 + 18, 1001 + 48, -5, 1001 + 53}) {
        SCOPED_TRACE(type);
        adaptor->SetKelmType(type);
        adaptor->InitGuid();
        EXPECT_TRUE(IsEqualGUID(adaptor->GetKelmGuid(), GUID_NULL));
    }
    // The log prints the type as unsigned 32-bit, so -5 appears as 4294967296 - 5 = 4294967291.
    EXPECT_TRUE(log.Has(4, "VornAdaptor::InitGuid",
                        "GUID was not found for kelm: 4294967291. Setting to GUID_NULL "
                        "(Used kelmID: 4294967291)"));
    // Comes from the earlier loop over the table: 1017 - 1001 = 16 is the id used for the lookup.
    EXPECT_TRUE(log.Has(2, "VornAdaptor::InitGuid",
                        "GUID: 3edbec91-5e39-42b1-92db-6a7a3424e2b9 set, for kelmTpe: 1017 (Used kelmType: 16)"));
}

TEST_F(AdaptorTest, StartWithATypeStoresItUncheckedAndLooksTheGuidUp)
{
    // Start takes no peer argument, so without Init the peer has to be set beforehand.
    adaptor->SetNotificationPeer(&peer);
    // 1017 lies above 1000, which Init refuses. Start keeps it as given, and only the GUID lookup
    // reduces it to 16.
    EXPECT_EQ(adaptor->Start(1017), S_OK);
    EXPECT_EQ(adaptor->GetKelmType(), 1017);
    EXPECT_EQ(Text(adaptor->GetKelmGuid()), "3edbec91-5e39-42b1-92db-6a7a3424e2b9");
}

// ---- repeat and order errors ----

TEST_F(AdaptorTest, StartWithoutATypeTellsThePeerThreeTimesAndStartsNothing)
{
    adaptor->SetNotificationPeer(&peer);
    EXPECT_EQ(adaptor->Start(), E_VORN_CONNECT_CRITICAL);
    EXPECT_FALSE(adaptor->IsMonitorRunning());
    const auto errors = Errors();
    // The order is part of the check: first the GUID lookup complains, then the type check, and
    // last comes the failure of the start as a whole.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].hr, E_VORN_KELM_TYPE_NOT_SET);
    EXPECT_EQ(errors[0].text, L"KelmType must be set,unable to init kelm guid");
    EXPECT_EQ(errors[1].hr, E_VORN_KELM_TYPE_NOT_SET);
    EXPECT_EQ(errors[1].text, L"KelmType must be set");
    EXPECT_EQ(errors[2].hr, E_VORN_CONNECT_CRITICAL);
    // The missing type is caught before any server object is asked for.
    EXPECT_EQ(factory.Calls(), 0);
}

TEST_F(AdaptorTest, InitAndStartOnARunningAdaptorChangeNothing)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    const GUID guid = adaptor->GetKelmGuid();
    // A second peer makes it visible whether the refused Init swaps the peer or notifies the wrong
    // one.
    RecordingPeer other;

    EXPECT_EQ(adaptor->Init(5, &other), E_VORN_MONITOR_RUNNING);
    EXPECT_EQ(adaptor->Start(1017), E_VORN_MONITOR_RUNNING);
    EXPECT_EQ(adaptor->Start(), E_VORN_MONITOR_RUNNING);

    EXPECT_EQ(adaptor->GetKelmType(), 13);
    EXPECT_TRUE(IsEqualGUID(adaptor->GetKelmGuid(), guid));
    EXPECT_EQ(adaptor->GetNotificationPeer(), &peer);
    EXPECT_EQ(other.Events().size(), 0u);
    const auto errors = Errors();
    // One notice for each of the three refused calls, all to the peer of the first Init.
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) {
        EXPECT_EQ(e.hr, E_VORN_MONITOR_RUNNING);
        EXPECT_EQ(e.text, L"Monitor thread already started, call abandoned");
    }
    // The single Register is from the first Init; the refused calls never got as far as the
    // framework.
    EXPECT_EQ(CountOf(L"Register"), 1u);
}

TEST_F(AdaptorTest, StopTwiceAndStartAfterStop)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    // Read before Stop, which drops the context, so that the value can be matched with the
    // argument of Unregister.
    const DWORD cookie = adaptor->GetRegistrationCookie();
    EXPECT_EQ(adaptor->Stop(), S_OK);
    EXPECT_FALSE(adaptor->HasContext());
    EXPECT_EQ(adaptor->GetNotificationPeer(), nullptr);
    const auto unregister = vornstandin::CallsOf(L"Unregister");
    ASSERT_EQ(unregister.size(), 1u);
    EXPECT_EQ(unregister[0].args[0], std::to_wstring(cookie));
    EXPECT_EQ(CountOf(L"UnRegisterProvider"), 1u);
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);

    // Stop and Start give different codes once the context is gone: Stop reports that it already
    // happened, Start that there is nothing left to start from.
    EXPECT_EQ(adaptor->Stop(), E_VORN_ALREADY_STOPPED);
    EXPECT_EQ(adaptor->Start(), E_VORN_NO_CONTEXT);
    // The peer was let go by the first Stop: it hears neither.
    for (const auto& e : Errors())
        EXPECT_NE(e.hr, E_VORN_NO_CONTEXT);
}

TEST_F(AdaptorTest, StopWithoutAThreadTellsThePeerAndKeepsTheContext)
{
    adaptor->SetNotificationPeer(&peer);
    EXPECT_EQ(adaptor->Stop(), E_VORN_ALREADY_STOPPED);
    // Unlike a Stop that ends a running monitor, the refused one leaves the context and the peer
    // in place, so the adaptor can still be used.
    EXPECT_TRUE(adaptor->HasContext());
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].hr, E_VORN_ALREADY_STOPPED);
    EXPECT_EQ(Errors()[0].text, L"Already stopped, call abandoned");
}

TEST_F(AdaptorTest, StopAfterANonCriticalStartHoldsNoServerAndCallsNothing)
{
    // Only the first factory call fails, with the factory's default E_ABORT. Init still returns
    // S_OK and the monitor runs, but without a server.
    factory.Script({adaptor_test::Factory::Next::Fail});
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    ASSERT_TRUE(adaptor->IsMonitorRunning());
    EXPECT_EQ(adaptor->Stop(), S_OK);
    // With no server obtained there is no registration to withdraw, so Stop must end the monitor
    // without these calls.
    EXPECT_EQ(CountOf(L"Unregister"), 0u);
    EXPECT_EQ(CountOf(L"UnRegisterProvider"), 0u);
    EXPECT_FALSE(adaptor->HasContext());
}

// ---- teardown ----

// An adaptor that connected but whose monitor never ran is torn down whole.
TEST_F(AdaptorTest, TheDestructorTearsDownAnAdaptorWhoseMonitorNeverRan)
{
    // These steps go through type, GUID and connection by hand instead of through Start, which
    // gives a connected adaptor with no monitor thread.
    adaptor->SetNotificationPeer(&peer);
    adaptor->SetKelmType(13);
    adaptor->InitGuid();
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    ASSERT_FALSE(adaptor->IsMonitorRunning());
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
    // Stop refuses because no monitor runs, so the connection stays for the destructor to undo.
    // This call is also the source of the one error counted at the end.
    EXPECT_EQ(adaptor->Stop(), E_VORN_ALREADY_STOPPED);

    // Destroyed here and not in TearDown, so that the calls and reference counts can be checked
    // afterwards.
    adaptor.reset();
    EXPECT_EQ(CountOf(L"UnRegisterProvider"), 1u);
    EXPECT_EQ(CountOf(L"Unregister"), 1u);
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
    EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
    // The destructor told nobody.
    EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(AdaptorTest, AnAdaptorThatInitRefusedIsTornDownToo)
{
    EXPECT_EQ(adaptor->Init(49, nullptr), E_VORN_CONNECT_CRITICAL);
    // The test never calls Stop itself, so the logged release below must come from the destructor.
    adaptor.reset();
    EXPECT_TRUE(log.Has(2, "VornAdaptor::Stop", "VORN Context released"));
}

// The destructor leaves the apartment only on the thread whose constructor entered it.
TEST_F(AdaptorTest, TheDestructorLeavesTheApartmentOnlyOnTheConstructingThread)
{
    // Declared outside the lambda so that the adaptor outlives the call that constructs it and can
    // be destroyed on this thread.
    std::unique_ptr<VornAdaptor> elsewhere;
    orva_test::BackgroundCall<bool> made([&] {
        elsewhere = std::make_unique<VornAdaptor>();
        return true;
    });
    ASSERT_TRUE(made.WaitFor(20000));
    elsewhere.reset();  // on this thread, which the fixture entered once
    // CoInitializeEx returns S_FALSE when the thread is already initialized in the same mode. S_OK
    // would mean the destructor had used up the fixture's own entry.
    const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(again, S_FALSE);  // still in the apartment
    // S_FALSE counts as success and adds an entry that needs its own CoUninitialize; a failed call
    // must not be balanced.
    if (SUCCEEDED(again))
        CoUninitialize();
}

// ---- setters and helpers ----

TEST_F(AdaptorTest, TheSupportedMessagesKeepRepeatsInOrder)
{
    // The two entries share the name Store but differ in protocol, port and path, so merging by
    // name would show up as a single Store in the log.
    MessageTransportProps first, second;
    ASSERT_TRUE(first.SetAll(L"Store", L"HTTPS", 443, L"BOTH", L"/a"));
    ASSERT_TRUE(second.SetAll(L"Store", L"HTTP", 80, L"NONE", L"/b"));
    CSimpleArray<MessageTransportProps> messages;
    messages.Add(first);
    messages.Add(second);
    adaptor->SetSupportedKelmMessages(messages);
    adaptor->SetKelmType(1001);
    // Connecting is what writes the list to the log, so the messages and the type have to be set
    // first.
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_TRUE(
        log.Has(2, "VornAdaptor::ConnectToVORN", "Supported kelm messages, kelm: 1001 messages: ( Store, Store )"));
}

TEST(AdaptorPaths, ModuleNamesAndFolders)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* base;
        const wchar_t* folder;
    };
    // Base names come out in lower case and without .exe or .dll, even both in a row: b.dll.exe
    // gives b. A trailing backslash gives an empty base name, and a path without a backslash an
    // empty folder.
    const Case cases[] = {
        {L"C:\\Dir\\Tool.EXE", L"tool", L"C:\\Dir"},
        {L"Tool.dll", L"tool", L""},
        {L"C:\\a\\b.dll.exe", L"b", L"C:\\a"},
        {L"C:\\a\\", L"", L"C:\\a"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(orva_test::Utf8(c.path));
        EXPECT_EQ(std::wstring(GetModuleBaseName(c.path).GetString()), c.base);
        EXPECT_EQ(std::wstring(GetModuleDirectory(c.path).GetString()), c.folder);
    }
    // The folder depends on where the test program runs, so only its presence can be checked.
    EXPECT_FALSE(GetExecutableDirectory().IsEmpty());
    EXPECT_EQ(ToUtf8(L"\u00e9x"), "\xc3\xa9x");
    EXPECT_EQ(ToUtf8(L""), "");
    // 0xD800 is a lone surrogate with no valid UTF-8 form. The two conversions are compared with
    // each other, so the test fixes no particular output bytes.
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0xD800))), ToUtf8(std::wstring(1, wchar_t(0xD800))));
}

// ---- the wrapper shape ----

struct WrapperCase {
    const char* name;
    bool connected;
    // Chooses the wrapper form that asks the server for IFileDownloader instead of working on
    // IVORNServer itself.
    bool otherInterface;
    bool hideInterface;
    std::function<HRESULT()> call;
    // When set, a success code such as S_FALSE is passed on unchanged; otherwise the wrapper turns
    // it into S_OK.
    bool keepSuccessCode;
    HRESULT result;
    // Whether the wrapper leaves a notice for the peer. Of these cases only a call that returns a
    // failure code does; a missing connection or interface and the exceptions do not.
    bool told;
    std::string errorLog;  // "" none
};

TEST_F(AdaptorTest, EveryWrapperHasTheOneShape)
{
    // The exception rows differ in what survives: an ATL exception keeps its own HRESULT, while a
    // std::exception or any other thrown value becomes E_FAIL.
    const WrapperCase cases[] = {
        {"not connected", false, false, false, [] { return S_OK; }, false, E_VORN_NOT_CONNECTED, false, ""},
        {"no interface", true, true, true, [] { return S_OK; }, false, E_VORN_NO_INTERFACE, false, ""},
        {"call failed", true, false, false, [] { return E_ACCESSDENIED; }, false, E_VORN_CALL_FAILED, true,
         "TriggerSync call failed, hr: 0x80070005"},
        {"success", true, false, false, [] { return S_FALSE; }, false, S_OK, false, ""},
        {"framework's success code", true, false, false, [] { return S_FALSE; }, true, S_FALSE, false, ""},
        {"interface asked for", true, true, false, [] { return S_OK; }, false, S_OK, false, ""},
        {"std exception", true, false, false, []() -> HRESULT { throw std::runtime_error("boom"); }, false, E_FAIL,
         false, "std::exception occured boom"},
        {"ATL exception", true, false, false, []() -> HRESULT { AtlThrow(E_OUTOFMEMORY); }, false, E_OUTOFMEMORY, false,
         "CAtlException occured hr=0x8007000e"},
        {"anything else", true, false, false, []() -> HRESULT { throw 7; }, false, E_FAIL, false,
         "Unknown exception occured"},
    };
    CComPtr<IVORNServer> server;
    ASSERT_EQ(adaptor_test::CreateStandinServer(&server.p), S_OK);
    for (const WrapperCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so messages[0] is this row's "Called" and the count isn't
        // raised by earlier rows.
        LogCapture captured;
        // Set in both directions on every row, so the row that hides the interface does not affect
        // those after it.
        vornstandin::HideInterface(IID_IFileDownloader, c.hideInterface);
        PeerNotices notices;
        const ServiceCallTexts texts{"VornAdaptor::TriggerSync", L"TriggerSync", c.keepSuccessCode};
        // Returns an owning pointer, and an empty one stands for "not connected". The wrapper thus
        // holds its own reference during the call.
        auto get = [&] { return c.connected ? server : CComPtr<IVORNServer>(); };
        HRESULT hr;
        if (c.otherInterface)
            hr = RunServiceWrapper<IFileDownloader>(
                texts, get, notices, [&](IFileDownloader&) { return c.call(); }, &IID_IFileDownloader);
        else
            hr = RunServiceWrapper(texts, get, notices, [&](IVORNServer&) { return c.call(); });
        EXPECT_EQ(hr, c.result);
        const auto messages = captured.MessagesOf("VornAdaptor::TriggerSync");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "Called");
        EXPECT_EQ(messages.size(), c.errorLog.empty() ? 1u : 2u);
        // The size expectation above is not fatal, so the index is guarded again here.
        if (!c.errorLog.empty() && messages.size() == 2) {
            EXPECT_EQ(messages[1], c.errorLog);
        }
        EXPECT_EQ(!notices.Empty(), c.told);
        // The wrapper only collects notices; the peer hears of them when they are delivered, after
        // the wrapper has returned.
        notices.DeliverTo(&peer);
    }
    vornstandin::HideInterface(IID_IFileDownloader, false);
    const auto errors = Errors();
    // All nine rows delivered to the same peer, and only "call failed" had anything to deliver.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].hr, E_VORN_CALL_FAILED);
    EXPECT_EQ(errors[0].text, L"TriggerSync call failed");
}

// A peer that throws does not break the adaptor's operation.
TEST_F(AdaptorTest, APeerThatThrowsIsContained)
{
    // The two callbacks throw different kinds of fault, so containing std::exception alone would
    // not be enough.
    peer.ThrowOn(PeerCall::AdaptorError, RecordingPeer::Fault::StdException);
    peer.ThrowOn(PeerCall::Connect, RecordingPeer::Fault::Other);
    adaptor->SetNotificationPeer(&peer);
    // Stopping an idle adaptor reports an error to the peer, which throws; the caller must still
    // get the normal return code.
    EXPECT_EQ(adaptor->Stop(), E_VORN_ALREADY_STOPPED);
    EXPECT_EQ(adaptor->Init(13, &peer), S_OK);
    // Shows that the throwing callback was really reached, so the S_OK from Init was not gained by
    // skipping it.
    EXPECT_EQ(peer.Count(PeerCall::Connect), 1u);
}

}  // namespace
