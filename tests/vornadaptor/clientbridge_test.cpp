#include "vornadaptor/clientbridge.h"

#include "common/unique_handle.h"

#include "vornadaptor/guidtostring.h"
#include "vornadaptor/vornadaptor.h"
#include "vornadaptor/vornlog.h"

#include "support/background_call.h"
#include "support/import_patch.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"

#include <atlbase.h>
#include <atlexcept.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::PeerEvent;
using orva_test::RecordingPeer;

namespace {

// {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}
const GUID kGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
// The id spells kGuid in lower case without braces, and modDate is too large for 32 bits. The
// parsing test compares against these same values, so the two constants have to change together.
const wchar_t kPolicyXml[] =
    L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"1700000000123\"></file>";

// Builds a one-dimensional array with exactly the string's bytes and no terminating zero. The
// lower bound shifts the indexes: Bytes("ab", -1) puts 'a' at index -1 and 'b' at index 0.
CComSafeArray<BYTE> Bytes(const std::string& bytes, LONG lower = 0)
{
    CComSafeArray<BYTE> array(static_cast<ULONG>(bytes.size()), lower);
    for (size_t i = 0; i < bytes.size(); ++i)
        array.SetAt(lower + static_cast<LONG>(i), static_cast<BYTE>(bytes[i]));
    return array;
}

// Does for LONG values what Bytes does for characters. Numbers({1, 2}, 1) has its elements at
// indexes 1 and 2, and an empty vector gives an array that exists but has no elements.
CComSafeArray<LONG> Numbers(const std::vector<LONG>& values, LONG lower = 0)
{
    CComSafeArray<LONG> array(static_cast<ULONG>(values.size()), lower);
    for (size_t i = 0; i < values.size(); ++i)
        array.SetAt(lower + static_cast<LONG>(i), values[i]);
    return array;
}

// Gives a two-dimensional array with both lower bounds at zero, so that the number of dimensions
// is what gets it refused. The elements are never filled in, since no case expects them to be
// read.
template <class T>
CComSafeArray<T> Table(ULONG rows, ULONG columns)
{
    SAFEARRAYBOUND bounds[2] = {{rows, 0}, {columns, 0}};
    return CComSafeArray<T>(bounds, 2);
}

// Takes the bare method name and adds the class prefix the log uses: "Release" looks up
// "VORNClientBridge::Release".
std::vector<std::string> Messages(const LogCapture& log, const char* method)
{
    return log.MessagesOf(std::string("VORNClientBridge::") + method);
}

// One bridge held once by the test, as the adaptor's context holds it, with
// an adaptor of Kelm type 1001 and a recording peer. Every BSTR and SAFEARRAY
// made in a test must be gone at its end.
class BridgeTest : public testing::Test {
protected:
    // A new bridge starts with a count of zero, so the AddRef here creates the one reference that
    // TearDown gives back. No peer is set yet, which lets a test choose another kelm type, or arm
    // holds and faults in the peer, before it calls Serve.
    void SetUp() override
    {
        bridge = new VORNClientBridge;
        bridge->AddRef();
        adaptor.SetKelmType(1001);
        bridge->SetAdaptor(&adaptor);
    }
    // Terminate comes first so that no delivery is still running when the last reference goes. A
    // Release that does not return 0 means the test kept a reference it had obtained. Tests may
    // have called Terminate already, so a second call has to work as well.
    void TearDown() override
    {
        bridge->Terminate();
        EXPECT_EQ(bridge->Release(), 0u);
    }

    void Serve(VornNotificationPeer* to) { bridge->SetNotificationPeer(to); }
    void Serve() { Serve(&peer); }

    // Declared first, so it is constructed before the adaptor and the peer and destroyed after
    // them. What those two allocate and free thus falls within its lifetime; moving it below them
    // would change that.
    orva::test::OleAllocScope allocations;
    VornAdaptor adaptor;
    RecordingPeer peer;
    VORNClientBridge* bridge = nullptr;
};

// ---- identity and reference count ----

struct InterfaceCase {
    const char* name;
    int kelmType;
    const IID* iid;
    HRESULT expected;
    // Tells which of the two base interfaces the returned pointer must equal. It has no effect in
    // cases that expect a failure, because the test returns before using it.
    bool tiberFace;
};

// Joining the fixture with WithParamInterface gives each parameter a bridge of its own, since
// SetUp and TearDown run once per case.
class BridgeInterfaces : public BridgeTest, public testing::WithParamInterface<InterfaceCase> {};

TEST_P(BridgeInterfaces, AreOfferedByKelmType)
{
    adaptor.SetKelmType(GetParam().kelmType);
    // Starts as a non-null junk value, so that finding null after a refusal proves that
    // QueryInterface wrote it.
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(bridge->QueryInterface(*GetParam().iid, &face), GetParam().expected);
    if (FAILED(GetParam().expected)) {
        EXPECT_EQ(face, nullptr);
        return;
    }
    // The bridge has two interface bases, which can lie at different addresses within the object.
    // Each is converted to its base before it becomes a void pointer, because comparing void
    // pointers makes no such adjustment. IID_IUnknown has to give the IVORNClient face.
    void* expected = GetParam().tiberFace ? static_cast<void*>(static_cast<ITIBER*>(bridge))
                                          : static_cast<void*>(static_cast<IVORNClient*>(bridge));
    EXPECT_EQ(face, expected);
    // A successful QueryInterface added a reference. Without this release the fixture's final
    // count would be 1 instead of 0.
    static_cast<IUnknown*>(face)->Release();
}

// An identifier that belongs to neither interface. Its case uses type 13, the type that does offer
// ITIBER, so the refusal is due to the identifier and not to the kelm type.
const GUID kOtherIid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The name at the start of each case becomes part of the test's name, so it has to be unique in
// the suite and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faces, BridgeInterfaces,
    testing::Values(InterfaceCase{"Unknown", 1001, &IID_IUnknown, S_OK, false},
                    InterfaceCase{"Client", 1001, &IID_IVORNClient, S_OK, false},
                    InterfaceCase{"TiberForForensicKelm", 13, &IID_ITIBER, S_OK, true},
                    InterfaceCase{"NoTiberForMonitoringKelm", 1001, &IID_ITIBER, E_NOINTERFACE, false},
                    InterfaceCase{"NoTiberFor1013", 1013, &IID_ITIBER, E_NOINTERFACE, false},
                    InterfaceCase{"Other", 13, &kOtherIid, E_NOINTERFACE, false}),
    [](const testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, QueryInterfaceWithoutOutPointerIsRefused)
{
    EXPECT_EQ(bridge->QueryInterface(IID_IVORNClient, nullptr), E_POINTER);
}

// The fixture holds 1, the ITIBER query makes it 2 and the IVORNClient query made through that
// face makes it 3. Releasing through one face then gives 2 and through the other gives 1, which
// would fail if each face kept its own count.
TEST_F(BridgeTest, BothFacesShareOneCount)
{
    adaptor.SetKelmType(13);
    ITIBER* tiber = nullptr;
    ASSERT_EQ(bridge->QueryInterface(IID_ITIBER, reinterpret_cast<void**>(&tiber)), S_OK);
    IVORNClient* client = nullptr;
    ASSERT_EQ(tiber->QueryInterface(IID_IVORNClient, reinterpret_cast<void**>(&client)), S_OK);
    EXPECT_EQ(client, static_cast<IVORNClient*>(bridge));
    EXPECT_EQ(client->Release(), 2u);
    EXPECT_EQ(tiber->Release(), 1u);
}

// Type 13 offers ITIBER only while the bridge can ask its adaptor for the type. Terminate leaves
// the bridge without an adaptor, so the same query is refused and the out pointer is set to null.
TEST_F(BridgeTest, TiberIsNoLongerOfferedAfterTerminate)
{
    adaptor.SetKelmType(13);
    bridge->Terminate();
    void* face = nullptr;
    EXPECT_EQ(bridge->QueryInterface(IID_ITIBER, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
}

TEST_F(BridgeTest, CountsAreLoggedAndAHeldBridgeSurvives)
{
    // The capture begins after SetUp, so the first AddRef recorded is the one that goes from 1 to
    // 2. The logged number is the count after the change, for Release as well.
    LogCapture log;
    bridge->AddRef();
    bridge->AddRef();
    bridge->Release();
    bridge->Release();
    EXPECT_TRUE(bridge->HasSingleReference());
    EXPECT_EQ(Messages(log, "AddRef"), (std::vector<std::string>{"Called, refCount=2", "Called, refCount=3"}));
    EXPECT_EQ(Messages(log, "Release"), (std::vector<std::string>{"Called, refCount=2", "Called, refCount=1"}));
}

// Does without the fixture, whose TearDown would use the bridge after it had been deleted here.
// The bridge has no single reference until the first AddRef, because its count starts at zero.
TEST(Bridge, LastReleaseDeletesIt)
{
    LogCapture log;
    auto* bridge = new VORNClientBridge;
    EXPECT_FALSE(bridge->HasSingleReference());
    bridge->AddRef();
    EXPECT_TRUE(bridge->HasSingleReference());
    // The address is turned into text while the bridge is still alive, since the pointer must not
    // be used after the last Release. The text is then looked for in the destruction message.
    char address[32];
    wsprintfA(address, "%x", reinterpret_cast<UINT_PTR>(bridge));
    EXPECT_EQ(bridge->Release(), 0u);
    auto released = Messages(log, "Release");
    // The last Release logs twice: first the count of zero, then the notice that the object is
    // about to be destroyed. An ordinary Release logs the count alone.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0], "Called, refCount=0");
    EXPECT_EQ(released[1].rfind("Going to destruct this=", 0), 0u);
    EXPECT_NE(released[1].find(address), std::string::npos) << released[1];
    EXPECT_EQ(Messages(log, "~VORNClientBridge"), std::vector<std::string>{"Called"});
}

// ---- without a peer ----

TEST_F(BridgeTest, WithoutAPeerEveryPushIsAcceptedAndDropped)
{
    LogCapture log;
    auto bytes = Bytes("data");
    auto numbers = Numbers({1});
    CComBSTR type(L"T"), xml(kPolicyXml), content(L"c");
    EXPECT_EQ(bridge->PushData(bytes, type), S_OK);
    EXPECT_EQ(bridge->ActivatePolicies(numbers), S_OK);
    EXPECT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
    EXPECT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    // With a peer, a missing type would also give S_OK but would leave entries in the log. The
    // empty log below shows that the check for a peer comes before any look at the arguments.
    EXPECT_EQ(bridge->PushData(nullptr, nullptr), S_OK);
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_TRUE(peer.Events().empty());
}

// ---- payload responses ----

struct PushCase {
    const char* name;
    std::function<CComSafeArray<BYTE>()> bytes;  // empty: a null array
    const wchar_t* type;                         // null: a null BSTR
    HRESULT expected;
    std::vector<std::string> logged;  // at level 2, in order
    const wchar_t* delivered;         // null: nothing delivered
};

class BridgePushData : public BridgeTest, public testing::WithParamInterface<PushCase> {};

TEST_P(BridgePushData, CopiesAndDelivers)
{
    const PushCase& c = GetParam();
    Serve();
    LogCapture log;
    // A default-constructed CComSafeArray holds no array, so a case without a bytes function
    // passes a null SAFEARRAY pointer to PushData.
    CComSafeArray<BYTE> array;
    if (c.bytes)
        array = c.bytes();
    CComBSTR type(c.type);
    EXPECT_EQ(bridge->PushData(array, type), c.expected);
    bridge->Terminate();  // runs what was queued
    std::vector<std::string> infos;
    for (auto& e : log.EntriesOf("VORNClientBridge::PushData")) {
        // The debug level is left out because it carries the payload text, which
        // LongPayloadIsLoggedCutTo1024Characters checks separately.
        if (e.level == LogInfo)
            infos.push_back(e.message);
    }
    EXPECT_EQ(infos, c.logged);
    // Terminate has already run the worker down, so an empty result here means that nothing was
    // delivered, not that the delivery is late.
    auto delivered = peer.EventsOf(PeerCall::PayloadResponse);
    if (!c.delivered) {
        EXPECT_TRUE(delivered.empty());
        return;
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, c.type);
    EXPECT_EQ(delivered[0].data, c.delivered);
}

// What a refused array leaves in the log: the call itself and no reason. For those cases
// E_INVALIDARG is the only sign of the refusal at this level.
const std::vector<std::string> kCalledOnly = {"Called"};
const std::vector<std::string> kReceived = {"Called", "Payload response received, type: Store"};

CComSafeArray<BYTE> TwoDimensions()
{
    return Table<BYTE>(2, 2);
}

// The type is checked before the array, so an empty type with a null array still gives S_OK.
// Bytes("abc", 1) starts above index 0 and is refused, while Bytes("ab", -1) is delivered whole as
// "ab", from its first element and not from index 0. The text ends at the first zero byte:
// "abc\0def" arrives as "abc", and a leading zero counts as an empty payload. Strings with a zero
// byte pass their length explicitly, since std::string would otherwise stop there.
INSTANTIATE_TEST_SUITE_P(
    Payloads, BridgePushData,
    testing::Values(
        PushCase{"TypeIsCheckedFirst", {}, L"", S_OK, {"Called", "Payload type is empty, exiting"}, nullptr},
        PushCase{"NullType",
                 [] { return Bytes("x"); },
                 nullptr,
                 S_OK,
                 {"Called", "Payload type is empty, exiting"},
                 nullptr},
        PushCase{"NullArray", {}, L"Store", E_INVALIDARG, kCalledOnly, nullptr},
        PushCase{"TwoDimensions", TwoDimensions, L"Store", E_INVALIDARG, kCalledOnly, nullptr},
        PushCase{"NoElement", [] { return Bytes(""); }, L"Store", E_INVALIDARG, kCalledOnly, nullptr},
        PushCase{"LowerBoundAboveZero", [] { return Bytes("abc", 1); }, L"Store", E_INVALIDARG, kCalledOnly, nullptr},
        PushCase{"LowerBoundBelowZero", [] { return Bytes("ab", -1); }, L"Store", S_OK, kReceived, L"ab"},
        PushCase{"LeadingNul",
                 [] { return Bytes(std::string("\0abc", 4)); },
                 L"Store",
                 S_OK,
                 {"Called", "Payload response is empty, exiting"},
                 nullptr},
        PushCase{"StopsAtNul", [] { return Bytes(std::string("abc\0def", 7)); }, L"Store", S_OK, kReceived, L"abc"},
        PushCase{"WithoutTerminatingZero", [] { return Bytes("<reply/>"); }, L"Store", S_OK, kReceived, L"<reply/>"},
        PushCase{"Utf8", [] { return Bytes("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"); }, L"Store", S_OK, kReceived,
                 L"\u00e9t\u00e9 \u20ac"}),
    [](const testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

// The element type is recorded in the SAFEARRAY at run time and the compiler cannot see it, so
// PushData has to check it and refuse an array of LONG.
TEST_F(BridgeTest, PushDataRefusesAnArrayOfAnotherType)
{
    Serve();
    auto numbers = Numbers({1, 2});
    CComBSTR type(L"Store");
    EXPECT_EQ(bridge->PushData(reinterpret_cast<SAFEARRAY*>(static_cast<LPSAFEARRAY>(numbers)), type), E_INVALIDARG);
}

TEST_F(BridgeTest, LongPayloadIsLoggedCutTo1024Characters)
{
    Serve();
    LogCapture log;
    const struct {
        size_t length;
        std::string suffix;
    } cases[] = {{1500, "..."}, {1024, ""}, {3, ""}};
    for (auto& c : cases) {
        // Each round must find only its own debug entry, because the comparison below expects
        // exactly one.
        ScrivelTest_ClearEntries();
        auto bytes = Bytes(std::string(c.length, 'x'));
        CComBSTR type(L"Log");
        ASSERT_EQ(bridge->PushData(bytes, type), S_OK);
        std::vector<std::string> debug;
        for (auto& e : log.EntriesOf("VORNClientBridge::PushData")) {
            if (e.level == LogDebug)
                debug.push_back(e.message);
        }
        // A payload of 1500 characters is logged as 1024 characters and "...". One of exactly 1024
        // is logged whole without the dots, so the limit itself still fits.
        std::string shown(std::min<size_t>(c.length, 1024), 'x');
        EXPECT_EQ(debug, std::vector<std::string>{"Payload response received, type: Log, data " + shown + c.suffix});
    }
    ASSERT_TRUE(peer.WaitForCount(PeerCall::PayloadResponse, 3));
    // Only the log text is cut; the peer receives all 1500 characters. Index 0 is the first
    // round's payload because the worker keeps the order of arrival.
    EXPECT_EQ(peer.EventsOf(PeerCall::PayloadResponse)[0].data.size(), 1500u);
}

// ---- activation lists ----

struct ActivationCase {
    const char* name;
    // Returns a raw pointer, so the array behind it must have an owner that outlives the function.
    // The vector passed in is that owner, and it lives until the test ends.
    std::function<SAFEARRAY*(std::vector<CComSafeArray<LONG>>&)> list;
    HRESULT expected;
    const char* logged;  // null: nothing logged
    std::vector<int> delivered;
};

class BridgeActivatePolicies : public BridgeTest, public testing::WithParamInterface<ActivationCase> {};

TEST_P(BridgeActivatePolicies, CopiesAndDelivers)
{
    const ActivationCase& c = GetParam();
    Serve();
    LogCapture log;
    std::vector<CComSafeArray<LONG>> keep;
    EXPECT_EQ(bridge->ActivatePolicies(c.list(keep)), c.expected);
    bridge->Terminate();
    auto logged = Messages(log, "ActivatePolicies");
    if (c.logged) {
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    } else {
        EXPECT_TRUE(logged.empty());
    }
    auto delivered = peer.EventsOf(PeerCall::ActivationStatusChanged);
    // An empty expected list means that the peer is not called at all, rather than called with an
    // empty list. The case named Empty relies on this while still expecting S_OK.
    if (c.delivered.empty()) {
        EXPECT_TRUE(delivered.empty());
        return;
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].pacList, c.delivered);
}

// Puts the array in the test's vector and returns the raw pointer of the stored element. The
// caller must not destroy it, and it is valid only as long as the vector keeps the element.
SAFEARRAY* Keep(std::vector<CComSafeArray<LONG>>& keep, CComSafeArray<LONG> array)
{
    keep.push_back(std::move(array));
    return keep.back();
}

// An empty list is accepted without a log entry or a delivery, unlike an empty payload, which
// PushData refuses. Emptiness is decided before the lower bound: an empty list with lower bound 1
// gives S_OK, whereas {1, 2} with the same bound gives E_INVALIDARG. Negative numbers pass through
// unchanged, in the log as well as to the peer.
INSTANTIATE_TEST_SUITE_P(
    Lists, BridgeActivatePolicies,
    testing::Values(
        ActivationCase{"Null", [](auto&) -> SAFEARRAY* { return nullptr; }, E_INVALIDARG, nullptr, {}},
        ActivationCase{"Empty", [](auto& k) { return Keep(k, Numbers({})); }, S_OK, nullptr, {}},
        ActivationCase{"One",
                       [](auto& k) { return Keep(k, Numbers({30})); },
                       S_OK,
                       "Called, set policy activation list called with: {30}",
                       {30}},
        ActivationCase{"Three",
                       [](auto& k) {
                           return Keep(k, Numbers({1, 2, 3}));
                       },
                       S_OK,
                       "Called, set policy activation list called with: {1, 2, 3}",
                       {1, 2, 3}},
        ActivationCase{"Negative",
                       [](auto& k) {
                           return Keep(k, Numbers({-7, 0}));
                       },
                       S_OK,
                       "Called, set policy activation list called with: {-7, 0}",
                       {-7, 0}},
        ActivationCase{"LowerBoundOne",
                       [](auto& k) {
                           return Keep(k, Numbers({1, 2}, 1));
                       },
                       E_INVALIDARG,
                       nullptr,
                       {}},
        ActivationCase{"EmptyWithLowerBoundOne", [](auto& k) { return Keep(k, Numbers({}, 1)); }, S_OK, nullptr, {}},
        ActivationCase{"TwoDimensions", [](auto& k) { return Keep(k, Table<LONG>(1, 2)); }, E_INVALIDARG, nullptr, {}}),
    [](const testing::TestParamInfo<ActivationCase>& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, ActivatePoliciesRefusesBytes)
{
    Serve();
    auto bytes = Bytes("ab");
    EXPECT_EQ(bridge->ActivatePolicies(bytes), E_INVALIDARG);
}

// ---- policies ----

TEST_F(BridgeTest, PolicyArrivalIsParsedAndDelivered)
{
    Serve();
    LogCapture log;
    CComBSTR xml(kPolicyXml);
    EXPECT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
    ASSERT_TRUE(peer.WaitForCount(PeerCall::NewPolicy, 1));
    // Parsing happens in the call but delivery happens on the worker, hence the wait before this
    // read. The fields are compared with the attributes of kPolicyXml one by one.
    PolicyInfo got = peer.EventsOf(PeerCall::NewPolicy)[0].policy;
    EXPECT_EQ(got.type, 30);
    EXPECT_EQ(got.pac, 2);
    EXPECT_TRUE(got.id == kGuid);
    EXPECT_EQ(got.modDate, 1700000000123LL);
    EXPECT_EQ(Messages(log, "PolicyArrivalNotification"),
              (std::vector<std::string>{"Policy arrived", "Policy parsed - " + orva_test::Utf8(kPolicyXml)}));
}

TEST_F(BridgeTest, PolicyThatDoesNotParseIsDroppedQuietly)
{
    Serve();
    // In order: a well-formed element without modDate, an empty string, a null BSTR, markup cut
    // off inside a tag, and plain text. Each returns S_OK, and the absence of the "Policy parsed"
    // entry is the only trace of the failure.
    const wchar_t* texts[] = {L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"></file>", L"",
                              nullptr, L"<file type=\"30\" pac=", L"not xml at all"};
    for (const wchar_t* text : texts) {
        LogCapture log;
        CComBSTR xml(text);
        EXPECT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
        EXPECT_EQ(Messages(log, "PolicyArrivalNotification"), std::vector<std::string>{"Policy arrived"});
    }
    // Runs the worker down first, so that the zero count below cannot be owed to a delivery that
    // is still queued.
    bridge->Terminate();
    EXPECT_EQ(peer.Count(PeerCall::NewPolicy), 0u);
}

TEST_F(BridgeTest, WorkerDeliveriesKeepArrivalOrderOnOneThread)
{
    Serve();
    for (int pac = 1; pac <= 3; ++pac) {
        // The first two fields are pac and type, so pac runs from 1 to 3 while type stays 30. The
        // pac number marks the order of arrival and travels through the XML text and back.
        PolicyInfo info{pac, 30, kGuid, 1000, CString()};
        CComBSTR xml(info.ToXml().GetString());
        ASSERT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
    }
    auto numbers = Numbers({5});
    ASSERT_EQ(bridge->ActivatePolicies(numbers), S_OK);
    auto bytes = Bytes("r");
    CComBSTR type(L"T");
    ASSERT_EQ(bridge->PushData(bytes, type), S_OK);
    // After this the worker has handled its queue, so the five events (three policies, one list,
    // one payload) can be read without waiting. Their order shows that the three methods share one
    // queue.
    bridge->Terminate();
    auto events = peer.Events();
    ASSERT_EQ(events.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].call, PeerCall::NewPolicy);
        EXPECT_EQ(events[i].policy.pac, i + 1);
    }
    EXPECT_EQ(events[3].call, PeerCall::ActivationStatusChanged);
    EXPECT_EQ(events[4].call, PeerCall::PayloadResponse);
    for (auto& e : events) {
        EXPECT_EQ(e.threadId, events[0].threadId);
        EXPECT_NE(e.threadId, GetCurrentThreadId());
    }
    EXPECT_EQ(peer.MaxConcurrentWorkerCalls(), 1);
}

// ---- operations ----

TEST_F(BridgeTest, OperationRunsOnAThreadOfItsOwnWithACopyOfTheContent)
{
    Serve();
    LogCapture log;
    {
        CComBSTR content(L"operation content");
        // The type 4000000000 is above 2147483647, the largest signed 32-bit number, so a detour
        // through a signed type would show in the comparison below.
        EXPECT_EQ(bridge->OperationArrivalNotification(kGuid, 4000000000u, content), S_OK);
    }  // the framework's text is gone before the thread may have run
    EXPECT_EQ(bridge->OperationArrivalNotification(kGuid, 2, nullptr), S_OK);
    ASSERT_TRUE(peer.WaitForFinished(PeerCall::NewOperation, 2));
    auto ops = peer.EventsOf(PeerCall::NewOperation);
    // The two operation threads may reach the peer in either order. Sorting by descending type
    // puts 4000000000 at index 0 and 2 at index 1, whichever came first.
    std::sort(ops.begin(), ops.end(), [](const PeerEvent& a, const PeerEvent& b) { return a.opType > b.opType; });
    EXPECT_TRUE(ops[0].opGuid == kGuid);
    EXPECT_EQ(ops[0].opType, 4000000000u);
    EXPECT_EQ(ops[0].text, L"operation content");
    // A null content reaches the peer as an empty text.
    EXPECT_EQ(ops[1].text, L"");
    EXPECT_NE(ops[0].threadId, GetCurrentThreadId());
    EXPECT_NE(ops[0].threadId, ops[1].threadId);
    EXPECT_TRUE(log.WaitFor(LogDebug, "OperationArrivalThread", "exit from thread function"));
    EXPECT_EQ(Messages(log, "OperationArrivalNotification"),
              (std::vector<std::string>{"Operation arrived", "Operation arrived"}));
    EXPECT_EQ(log.MessagesOf("OperationArrivalThread")[0], "in thread function");
}

// Takes the place of _beginthreadex and fails as the real one does, with a return value of 0 and
// the reason in errno. Calling convention and parameters must match the real function, because
// callers reach it through their patched import.
uintptr_t __cdecl FailingThreadStart(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*)
{
    errno = EAGAIN;
    return 0;
}

TEST_F(BridgeTest, OperationThreadThatCannotStartFailsTheCallAndFreesTheCopy)
{
    // The peer is set before the patch is applied, so the worker starts normally and the
    // operation's thread is the one that fails.
    Serve();
    {
        orva_test::ImportPatch patch("msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&FailingThreadStart));
        CComBSTR content(L"lost");
        EXPECT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), E_FAIL);
    }
    bridge->Terminate();  // would wait for a thread that was counted and never ran
    EXPECT_EQ(peer.Count(PeerCall::NewOperation), 0u);
}

// ---- calls answered on the caller's thread ----

TEST_F(BridgeTest, PullIsAnsweredByTheAdaptorWhichHasNoPayloadYet)
{
    // Two marker values that are never dereferenced. Finding them unchanged shows that a pull
    // without a payload returns S_OK and leaves both out parameters untouched, so a caller cannot
    // count on them being cleared.
    SAFEARRAY* payload = reinterpret_cast<SAFEARRAY*>(0x1234);
    BSTR type = reinterpret_cast<BSTR>(0x5678);
    EXPECT_EQ(bridge->PullData(&payload, &type), S_OK);
    EXPECT_EQ(payload, reinterpret_cast<SAFEARRAY*>(0x1234));
    EXPECT_EQ(type, reinterpret_cast<BSTR>(0x5678));
    EXPECT_EQ(bridge->PullData(nullptr, &type), E_POINTER);
}

// The adaptor is what answers a pull, so once it is removed the call fails with E_FAIL and an
// error entry instead of the S_OK of the previous test.
TEST_F(BridgeTest, PullWithoutAdaptorFails)
{
    LogCapture log;
    bridge->SetAdaptor(nullptr);
    SAFEARRAY* payload = nullptr;
    BSTR type = nullptr;
    EXPECT_EQ(bridge->PullData(&payload, &type), E_FAIL);
    EXPECT_TRUE(log.Has(LogError, "VORNClientBridge::PullData", "Adaptor pointer is missing"));
}

struct SimpleCase {
    const char* name;
    // Holds the whole call, so that methods with different numbers of arguments fit in one table.
    std::function<HRESULT(VORNClientBridge*)> call;
    const char* method;
    HRESULT expected;
};

class BridgeNotImplemented : public BridgeTest, public testing::WithParamInterface<SimpleCase> {};

// No peer is served here, so the warning does not depend on one. Three of the methods still report
// S_OK to the framework; GetActivePolicies returns E_NOTIMPL.
TEST_P(BridgeNotImplemented, LogAWarning)
{
    LogCapture log;
    EXPECT_EQ(GetParam().call(bridge), GetParam().expected);
    EXPECT_TRUE(log.Has(LogWarn, std::string("VORNClientBridge::") + GetParam().method, "Called, Not implemented"));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, BridgeNotImplemented,
    testing::Values(SimpleCase{"ServerClosing", [](VORNClientBridge* b) { return b->ServerClosing(); }, "ServerClosing",
                               S_OK},
                    SimpleCase{"GetAvailability", [](VORNClientBridge* b) { return b->GetAvailability(); },
                               "GetAvailability", S_OK},
                    SimpleCase{"PropertyChange", [](VORNClientBridge* b) { return b->PropertyChange(1, 2, 3, 4, 5); },
                               "PropertyChange", S_OK},
                    SimpleCase{"GetActivePolicies", [](VORNClientBridge* b) { return b->GetActivePolicies(9); },
                               "GetActivePolicies", E_NOTIMPL}),
    [](const testing::TestParamInfo<SimpleCase>& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, IncidentReachesThePeerOnTheCallingThread)
{
    // Type 13 is needed because the fixture's type 1001 makes the bridge refuse incident reports.
    adaptor.SetKelmType(13);
    Serve();
    LogCapture log;
    CComBSTR id(L"incident-1"), t3(L"three"), t4(L"four"), t9(L"nine");
    // Apart from the id, each argument names its own position: "three" is the third, 6 the sixth.
    // Two arguments swapped on the way to the peer would therefore show. The fifth is null and has
    // to arrive as an empty text.
    EXPECT_EQ(bridge->ReportIncident(id, 2, t3, t4, nullptr, 6, 7, 8, t9), S_OK);
    // Read without waiting, because the peer is called before ReportIncident returns.
    auto incidents = peer.EventsOf(PeerCall::ReportIncident);
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].threadId, GetCurrentThreadId());
    const std::wstring texts[] = {L"incident-1", L"three", L"four", L"", L"nine"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(incidents[0].incidentTexts[i], texts[i]);
    const DWORD values[] = {2, 6, 7, 8};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(incidents[0].incidentValues[i], values[i]);
    EXPECT_EQ(Messages(log, "ReportIncident"),
              std::vector<std::string>{"Report incident arrived, calling OnReportIncident"});
}

struct IncidentRefusal {
    const char* name;
    int kelmType;
    bool withPeer;
    bool withAdaptor;
    const char* logged;
};

class BridgeIncidentRefused : public BridgeTest, public testing::WithParamInterface<IncidentRefusal> {};

TEST_P(BridgeIncidentRefused, FailsWithAnErrorEntry)
{
    adaptor.SetKelmType(GetParam().kelmType);
    if (GetParam().withPeer)
        Serve();
    // The adaptor is taken away by Terminate, after the peer was served. The expected message
    // names the adaptor, so that check comes before the one for the peer.
    if (!GetParam().withAdaptor)
        bridge->Terminate();
    LogCapture log;
    CComBSTR id(L"i");
    EXPECT_EQ(bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr), E_FAIL);
    // The refusal is the method's only entry; the message that a report arrived is not logged for
    // one that cannot be delivered.
    EXPECT_EQ(log.EntriesOf("VORNClientBridge::ReportIncident").size(), 1u);
    EXPECT_TRUE(log.Has(LogError, "VORNClientBridge::ReportIncident", GetParam().logged));
    EXPECT_EQ(peer.Count(PeerCall::ReportIncident), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeIncidentRefused,
    testing::Values(IncidentRefusal{"NotForensic", 1001, true, true,
                                    "Not an TIBER kelm, incident report is not supported"},
                    IncidentRefusal{"NoPeer", 13, false, true,
                                    "TIBER kelm, but no notification peer exist, can't deliver incident report"},
                    IncidentRefusal{"Terminated", 13, true, false, "Adaptor pointer i smissing"}),
    [](const testing::TestParamInfo<IncidentRefusal>& info) { return std::string(info.param.name); });

// ---- replacing the peer ----

TEST_F(BridgeTest, NewPeerGetsANewWorkerAfterTheOldOneRanItsJobs)
{
    RecordingPeer second;
    // The hold is armed before the peer is served, so the first payload stops inside the peer. The
    // other two then wait in the queue, which gives the old worker jobs still to run when the peer
    // is replaced.
    peer.HoldOn(PeerCall::PayloadResponse);
    Serve();
    auto bytes = Bytes("old");
    CComBSTR type(L"T");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(bridge->PushData(bytes, type), S_OK);
    ASSERT_TRUE(peer.WaitUntilHeld());
    orva_test::BackgroundCall<size_t> replaced([&] {
        Serve(&second);
        // Read on the replacing thread right after the call returned. A value below 3 would mean
        // that the call came back before the old worker had finished its queue.
        return peer.Finished(PeerCall::PayloadResponse);
    });
    peer.ReleaseHeld();
    ASSERT_TRUE(replaced.WaitFor(20000));
    EXPECT_EQ(replaced.Get(), 3u);  // the previous peer's jobs all ran before the call returned
    auto fresh = Bytes("new");
    ASSERT_EQ(bridge->PushData(fresh, type), S_OK);
    ASSERT_TRUE(second.WaitForCount(PeerCall::PayloadResponse, 1));
    EXPECT_EQ(second.EventsOf(PeerCall::PayloadResponse)[0].data, L"new");
    EXPECT_EQ(peer.Count(PeerCall::PayloadResponse), 3u);
}

TEST_F(BridgeTest, WorkerErrorsGoToThePeer)
{
    {
        // The patch is active while the peer is being set, which is when the worker thread is
        // started. The error reaches the new peer within that call, so the events below are read
        // without waiting.
        orva_test::ImportPatch patch("msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&FailingThreadStart));
        Serve();
    }
    auto errors = peer.EventsOf(PeerCall::AdaptorError);
    ASSERT_EQ(errors.size(), 1u);
    // The error code is the plain errno value, not converted to an HRESULT. The text below is the
    // function name followed by the message, with no separator.
    EXPECT_EQ(errors[0].hr, EAGAIN);
    EXPECT_EQ(errors[0].text, L"Worker::Workerfailed to create worker thread");
}

TEST_F(BridgeTest, NullPeerStopsDeliveries)
{
    Serve();
    // Setting a null peer puts the bridge back in the state it has without one: the payload is
    // accepted with S_OK and dropped.
    Serve(nullptr);
    auto bytes = Bytes("x");
    CComBSTR type(L"T");
    EXPECT_EQ(bridge->PushData(bytes, type), S_OK);
    bridge->Terminate();
    EXPECT_TRUE(peer.Events().empty());
}

// ---- exceptions never leave a thread or reach the framework ----

struct PeerFaultCase {
    const char* name;
    RecordingPeer::Fault fault;
    std::string logged;
    // What the framework gets back from ReportIncident, the one delivery here that runs on its
    // thread. Failures on the worker and the operation thread have no caller to return to and
    // appear in the log alone.
    HRESULT incidentResult;
};

class BridgePeerFaults : public BridgeTest, public testing::WithParamInterface<PeerFaultCase> {};

TEST_P(BridgePeerFaults, AreLoggedAndContained)
{
    adaptor.SetKelmType(13);
    for (PeerCall call : {PeerCall::NewPolicy, PeerCall::NewOperation, PeerCall::ReportIncident})
        peer.ThrowOn(call, GetParam().fault);
    LogCapture log;  // before the worker starts, which logs its "Called"
    Serve();
    CComBSTR xml(kPolicyXml), content(L"c"), id(L"i");
    ASSERT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
    ASSERT_EQ(bridge->PolicyArrivalNotification(xml), S_OK);
    ASSERT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    EXPECT_EQ(bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr), GetParam().incidentResult);
    // The worker goes on after the first failure, and the operation thread ends normally.
    ASSERT_TRUE(peer.WaitForFinished(PeerCall::NewPolicy, 2));
    ASSERT_TRUE(log.WaitFor(LogDebug, "OperationArrivalThread", "exit from thread function"));
    bridge->Terminate();
    for (const char* function : {"Worker::Run", "OperationArrivalThread", "VORNClientBridge::ReportIncident"})
        EXPECT_TRUE(log.Has(LogError, function, GetParam().logged)) << function;
    EXPECT_EQ(log.MessagesOf("Worker::Run").size(), 2u + 2u);  // Called, two failures, Finished
}

// An ATL exception keeps its own code: 0x80070005 is E_ACCESSDENIED, and the incident call returns
// just that. The other two kinds carry no HRESULT and become E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Faults, BridgePeerFaults,
    testing::Values(
        PeerFaultCase{"Std", RecordingPeer::Fault::StdException, "std::exception occured peer failed", E_FAIL},
        PeerFaultCase{"Atl", RecordingPeer::Fault::AtlException, "CAtlException occured hr=0x80070005", E_ACCESSDENIED},
        PeerFaultCase{"Other", RecordingPeer::Fault::Other, "Unknown exception occured", E_FAIL}),
    [](const testing::TestParamInfo<PeerFaultCase>& info) { return std::string(info.param.name); });

// ---- tear-down waits for what is in flight ----

// Runs Terminate on another thread while a delivery is held inside the peer:
// Terminate must not return before the delivery has, and must return after.
void ExpectTerminateWaitsForHeldDelivery(VORNClientBridge* bridge, RecordingPeer& peer, PeerCall call)
{
    // The caller must have armed the hold and started the delivery already. A failed assertion in
    // this function leaves only this function, not the test that called it.
    ASSERT_TRUE(peer.WaitUntilHeld());
    orva_test::BackgroundCall<size_t> terminated([&] {
        bridge->Terminate();
        return peer.Finished(call);
    });
    // Terminate should still be waiting after 300 ms. A slow machine cannot make this check fail,
    // since it fails only when Terminate returns too early.
    EXPECT_FALSE(terminated.WaitFor(300));
    peer.ReleaseHeld();
    ASSERT_TRUE(terminated.WaitFor(20000));
    // The number was read on the terminating thread as soon as Terminate returned, so 1 shows that
    // the delivery had ended by then.
    EXPECT_EQ(terminated.Get(), 1u);
}

TEST_F(BridgeTest, TerminateWaitsForAnIncidentReportInFlight)
{
    adaptor.SetKelmType(13);
    peer.HoldOn(PeerCall::ReportIncident);
    Serve();
    orva_test::BackgroundCall<HRESULT> report([&] {
        // Created inside the function, so the string lives on the reporting thread for as long as
        // the held call needs it.
        CComBSTR id(L"i");
        return bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr);
    });
    ExpectTerminateWaitsForHeldDelivery(bridge, peer, PeerCall::ReportIncident);
    ASSERT_TRUE(report.WaitFor(20000));
    EXPECT_EQ(report.Get(), S_OK);
    CComBSTR id(L"later");
    // A report after Terminate fails visibly, whereas an operation or a policy after Terminate is
    // accepted with S_OK and dropped.
    EXPECT_EQ(bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr), E_FAIL);
    EXPECT_EQ(peer.Count(PeerCall::ReportIncident), 1u);
}

TEST_F(BridgeTest, TerminateWaitsForAnOperationThreadInFlight)
{
    peer.HoldOn(PeerCall::NewOperation);
    Serve();
    CComBSTR content(L"c");
    ASSERT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    ExpectTerminateWaitsForHeldDelivery(bridge, peer, PeerCall::NewOperation);
    // The thread itself has ended too, not only its call of the peer.
    DWORD operationThread = peer.EventsOf(PeerCall::NewOperation)[0].threadId;
    // OpenThread gives no handle once the thread object is gone, which also counts as ended. If
    // there is a handle, a wait of zero must find it signalled, because Terminate has already
    // returned.
    orva::unique_handle thread(OpenThread(SYNCHRONIZE, FALSE, operationThread));
    EXPECT_TRUE(!thread || WaitForSingleObject(thread.get(), 0) == WAIT_OBJECT_0);
    EXPECT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    EXPECT_EQ(peer.Count(PeerCall::NewOperation), 1u);
}

TEST_F(BridgeTest, ReplacingThePeerWaitsForItsOperationsInFlight)
{
    RecordingPeer second;
    peer.HoldOn(PeerCall::NewOperation);
    Serve();
    CComBSTR content(L"c");
    ASSERT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    ASSERT_TRUE(peer.WaitUntilHeld());
    // The replacement runs on another thread because it blocks until the held operation returns.
    // This covers an operation thread, where the earlier replacement test covers the worker's
    // queue.
    orva_test::BackgroundCall<size_t> replaced([&] {
        Serve(&second);
        return peer.Finished(PeerCall::NewOperation);
    });
    EXPECT_FALSE(replaced.WaitFor(300));
    peer.ReleaseHeld();
    ASSERT_TRUE(replaced.WaitFor(20000));
    EXPECT_EQ(replaced.Get(), 1u);
}

TEST_F(BridgeTest, PeerThatTerminatesFromInsideADeliveryDoesNotWaitForItself)
{
    adaptor.SetKelmType(13);
    // Terminate runs here on the very thread that is inside ReportIncident. It waits for
    // deliveries in flight, so it has to leave out the one it was called from; otherwise neither
    // call could ever return.
    peer.SetAction(PeerCall::ReportIncident, [&] { bridge->Terminate(); });
    Serve();
    CComBSTR id(L"i");
    orva_test::BackgroundCall<HRESULT> report(
        [&] { return bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr); });
    ASSERT_TRUE(report.WaitFor(20000));
    // The report still succeeds although the bridge was terminated while it was being delivered.
    EXPECT_EQ(report.Get(), S_OK);
}

TEST_F(BridgeTest, OperationThatTerminatesTheBridgeDoesNotWaitForItsOwnThread)
{
    // The same rule for an operation: Terminate normally waits until operation threads have ended,
    // and a thread cannot wait for its own end. TearDown then calls Terminate again from the
    // test's thread.
    peer.SetAction(PeerCall::NewOperation, [&] { bridge->Terminate(); });
    Serve();
    CComBSTR content(L"c");
    ASSERT_EQ(bridge->OperationArrivalNotification(kGuid, 1, content), S_OK);
    EXPECT_TRUE(peer.WaitForFinished(PeerCall::NewOperation, 1, 20000));
}

}  // namespace
