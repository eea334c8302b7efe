// The adaptor's framework services: policies, compliance, activations,
// downloads, operation status, triggers, incidents and registration
// information. Every wrapper against a framework that is missing, lacks the
// interface or fails; what each converts; and every BSTR and array that
// crosses freed (counted across the stand-in for every test).
#include "vornadaptor/vornadaptor.h"

#include "vornadaptor/guidtostring.h"
#include "vornadaptor_test_support.h"

#include "support/background_call.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using adaptor_test::CountOf;
using adaptor_test::Factory;
using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::RecordingPeer;

namespace {

// The failure tests use this one code, so the expected log texts can spell out 0x80070005. It
// differs from E_VORN_CALL_FAILED, which shows that a wrapper logs the framework's code but
// returns its own.
constexpr HRESULT kRefused = E_ACCESSDENIED;  // 0x80070005
// The id reaches the framework in two spellings, both checked below: in braces and capitals as a
// GUID argument of GetPolicyContentById, and as lower-case text without braces for policyDownload.
const GUID kPolicyId = {0x1A2B3C4D, 0x5E6F, 0x4A1B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};
const GUID kOperation = {0x0F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xFF}};

// Builds a one-dimensional array of bytes. An empty string gives an array with no elements, which
// is not the same answer as no array: the content query reports the first as empty content and the
// second as E_INVALIDARG. If the array cannot be created or accessed, the result is null or holds
// no copied data, and the test that uses it has to fail on its own expectations.
orva::unique_safearray Bytes(const std::string& bytes, LONG lowerBound = 0)
{
    orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size())));
    void* data = nullptr;
    if (a && !bytes.empty() && SUCCEEDED(SafeArrayAccessData(a.get(), &data))) {
        // Takes over the access just opened and ends it with this block, before the array is
        // returned. An array that is still locked cannot be destroyed.
        const orva::unique_safearray_access accessed(a.get());
        memcpy(data, bytes.data(), bytes.size());
    }
    return a;
}

// The same for 32-bit numbers. The copy is sized in bytes, so three values copy 12 bytes. A lower
// bound other than 0 only shifts the indexes, not the data, which lets a test offer good values in
// an array the adaptor must refuse.
orva::unique_safearray Longs(const std::vector<LONG>& values, LONG lowerBound = 0)
{
    orva::unique_safearray a(SafeArrayCreateVector(VT_I4, lowerBound, static_cast<ULONG>(values.size())));
    void* data = nullptr;
    if (a && !values.empty() && SUCCEEDED(SafeArrayAccessData(a.get(), &data))) {
        const orva::unique_safearray_access accessed(a.get());
        memcpy(data, values.data(), values.size() * sizeof(LONG));
    }
    return a;
}

// Lends the raw pointer, and ownership stays with the caller. Many callers pass a temporary that
// is destroyed at the end of their statement, so the pointer must not be relied on after this
// call.
void SetOutArray(const wchar_t* method, int argIndex, const orva::unique_safearray& a)
{
    vornstandin::SetOutArray(method, argIndex, a.get());
}

// A standard vector can be compared with an expected list in one step, and a failed expectation
// prints its elements.
std::vector<int> ToVector(const CSimpleArray<int>& list)
{
    std::vector<int> out;
    for (int i = 0; i < list.GetSize(); ++i)
        out.push_back(list[i]);
    return out;
}

// Takes the length from the CString instead of stopping at the first zero, so characters hidden
// behind an embedded zero would make a comparison fail. The test that expects \"abc\" from seven
// bytes depends on this.
std::wstring W(const CString& text)
{
    return std::wstring(text.GetString(), static_cast<size_t>(text.GetLength()));
}

std::string Utf8(const CString& text)
{
    return orva_test::Utf8(W(text));
}

class ServicesTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The multithreaded apartment is also what the worker threads of the last test enter, so
        // they can share the adaptor's server object with this thread. A failed assertion here
        // keeps the test body from running.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        allocations.emplace();
        adaptor = std::make_unique<VornAdaptor>();
        VornAdaptor::Seams seams;
        // Has to be in place before the first connection, since the adaptor gets its server object
        // through this function.
        seams.createServer = factory.Function();
        adaptor->SetSeams(seams);
    }
    void TearDown() override
    {
        // The adaptor goes first because it holds the connection. Only after that can the two
        // counts below be expected to be zero, and a reference leaked by any wrapper shows there.
        adaptor.reset();
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        vornstandin::Reset();
        allocations.reset();
        CoUninitialize();
    }
    // Connected as Kelm 13 with the test's peer, the monitor not started.
    void Connect()
    {
        // The peer is known before the connection is made, so an error reported while connecting
        // would be recorded too.
        adaptor->SetNotificationPeer(&peer);
        adaptor->SetKelmType(13);
        adaptor->InitGuid();
        ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    }
    // The events add up over a whole test. Tests that loop over rows therefore note the count
    // before each call and compare it with the count afterwards.
    std::vector<orva_test::PeerEvent> Errors() { return peer.EventsOf(PeerCall::AdaptorError); }
    // Messages of one wrapper's function text.
    std::vector<std::string> Messages(const char* function) { return log.MessagesOf(function); }
    vornstandin::Call OnlyCall(const wchar_t* method)
    {
        const auto calls = vornstandin::CallsOf(method);
        EXPECT_EQ(calls.size(), 1u) << orva_test::Utf8(method);
        return calls.empty() ? vornstandin::Call() : calls[0];
    }

    Factory factory;
    std::optional<orva::test::OleAllocScope> allocations;
    LogCapture log;
    RecordingPeer peer;
    // Declared last, so it would be destroyed before the factory and the peer it was given, even
    // if it were still alive after the teardown.
    std::unique_ptr<VornAdaptor> adaptor;
};

// ---- every wrapper: not connected, no interface, the call failed ----

struct WrapperRow {
    // Two rows can share this text: QueryPolicyContent appears once for the query by type and once
    // for the query by id.
    const char* function;   // "VornAdaptor::TriggerSync"
    const wchar_t* method;  // the stand-in method made to fail
    const IID* iid;         // the other interface, or null
    // What is logged under the function text without a server object and
    // without the interface (after "Called" where the wrapper logs it).
    std::vector<std::string> notConnected;
    // Left empty in the rows whose interface is null, because the test that reads it skips them.
    std::vector<std::string> noInterface;
    std::string failureLog;   // level 4, for kRefused
    // Not always the wording of the log. A failed CheckCompliance is logged under that name, but
    // the peer is told \"QueryCompliance call failed\", so both texts have to be listed.
    const wchar_t* peerText;  // with E_VORN_CALL_FAILED
    // Takes the adaptor as a parameter, so that the table can be built outside a fixture and the
    // same rows run against an adaptor in any state.
    std::function<HRESULT(VornAdaptor&)> run;
};

// One row for each framework call a wrapper can make, shared by the three tests below. A new
// wrapper gets its missing-server, missing-interface and failed-call checks by adding a row here.
std::vector<WrapperRow> AllWrappers()
{
    // Static, because the lambdas in the rows use these objects without capturing them and run
    // after this function has returned. The output strings and the list are shared between rows as
    // well, so no test may draw conclusions from their contents.
    static PolicyInfo byType;
    byType.type = 30;
    byType.pac = 2;
    // A filled id sends QueryPolicyContent to GetPolicyContentById, while the null id left in the
    // other policy sends it to GetPolicyContent.
    static PolicyInfo byId;
    byId.id = kPolicyId;
    // The GUID must not be null here: SetOperationStatus refuses a null one itself, and the
    // scripted failure of the framework call would never be reached.
    static OperationStatusInfo status(kOperation, 1, L"text", L"details", 9);
    static CString s1, s2, s3, s4;
    static TimestampedFlags flags;
    static CSimpleArray<int> list;
    return {
        {"VornAdaptor::QueryPolicyInfo",
         L"GetPolicyInfo",
         nullptr,
         {"Called"},
         {},
         "GetPolicyInfo Call failed, hr: 0x80070005",
         L"GetPolicyInfo call failed",
         [](VornAdaptor& a) {
             // The query reads type and pac from its argument and writes the answer back into it,
             // so it gets a copy. The shared policy keeps its values for the rows that follow.
             PolicyInfo info = byType;
             return a.QueryPolicyInfo(info);
         }},
        {"VornAdaptor::QueryPolicyContent",
         L"GetPolicyContent",
         nullptr,
         {"Called"},
         {},
         "GetPolicyContent call failed, hr: 0x80070005",
         L"GetPolicyContent call failed",
         [](VornAdaptor& a) { return a.QueryPolicyContent(byType, s1); }},
        {"VornAdaptor::QueryPolicyContent",
         L"GetPolicyContentById",
         nullptr,
         {"Called"},
         {},
         "GetPolicyContentById call failed, hr: 0x80070005",
         L"GetPolicyContentById call failed",
         [](VornAdaptor& a) { return a.QueryPolicyContent(byId, s1); }},
        {"VornAdaptor::QueryPolicyContentWithUser",
         L"GetPolicyContentWithUser",
         nullptr,
         {"Called"},
         {},
         "GetPolicyContentWithUser call failed, hr: 0x80070005",
         L"GetPolicyContentWithUser call failed",
         [](VornAdaptor& a) { return a.QueryPolicyContentWithUser(byType, s1, s2); }},
        {"VornAdaptor::QueryCompliance",
         L"CheckCompliance",
         nullptr,
         {"Called"},
         {},
         "CheckCompliance call failed, hr: 0x80070005",
         L"QueryCompliance call failed",
         [](VornAdaptor& a) { return a.QueryCompliance(flags); }},
        {"VornAdaptor::QueryActivations",
         L"GetActivations",
         nullptr,
         {"Called"},
         {},
         "GetActivations call failed, hr: 0x80070005",
         L"GetActivations call failed",
         [](VornAdaptor& a) { return a.QueryActivations(list); }},
        {"VornAdaptor::DownLoadFile",
         L"DownloadFile",
         &IID_IFileDownloader,
         {"Called"},
         {"Called"},
         "DownloadFile call failed, hr: 0x80070005, URL: [http://host/a] ",
         L"DownLoadFile call failed",
         [](VornAdaptor& a) { return a.DownLoadFile(L"http://host/a", s1); }},
        {"VornAdaptor::DownLoadFileEx",
         L"DownloadFileEx",
         &IID_IFileDownloader,
         {"Called"},
         {"Called"},
         "DownloadFileEx call failed, hr: 0x80070005, URL: [http://host/b]",
         L"DownloadFileEx call failed",
         [](VornAdaptor& a) { return a.DownLoadFileEx(L"http://host/b", s1, s2, s3); }},
        {"VornAdaptor::DownLoadPolicy",
         L"policyDownload",
         &IID_IFileDownloader,
         {"Not connected to VORN, call failed"},
         {"Failed to get IFileDownloader interface"},
         "Failed policyDownload, hr=0x80070005, Pol: " + Utf8(byType.ToLogString()),
         L"DownLoadPolicy call failed",
         [](VornAdaptor& a) { return a.DownLoadPolicy(byType, s1, s2, s3); }},
        {"VornAdaptor::SetOperationStatus",
         L"SetOperationStatus",
         nullptr,
         {"Called"},
         {},
         "SetOperationStatus with opGuid: " + orva_test::Utf8(GuidToString(kOperation).GetString()) +
             ", opStatus: 1, call failed, hr: 0x80070005. ",
         L"SetOperationStatus call failed",
         [](VornAdaptor& a) { return a.SetOperationStatus(status); }},
        {"VornAdaptor::TriggerSync",
         L"TriggerSync",
         nullptr,
         {"Called"},
         {},
         "TriggerSync call failed, hr: 0x80070005",
         L"TriggerSync call failed",
         [](VornAdaptor& a) { return a.TriggerSync(); }},
        {"VornAdaptor::TriggerPayloadPoll",
         L"TriggerPayloadPoll",
         nullptr,
         {"Called"},
         {},
         "TriggerPayloadPoll call failed, hr: 0x80070005",
         L"TriggerPayloadPoll call failed",
         [](VornAdaptor& a) { return a.TriggerPayloadPoll(); }},
        {"VornAdaptor::ReportIncident",
         L"ReportIncident",
         &IID_ITIBER,
         {"Called", "No VORNInstance exits yet"},
         {"Called", "No ITIBER Interface exist"},
         "ReportIncident call failed, hr: 0x80070005, IncidentID: id-1",
         L"ReportIncident call failed",
         [](VornAdaptor& a) {
             // The wrapper only borrows the BSTR. It is freed when this lambda returns, whatever
             // the result.
             CComBSTR id(L"id-1");
             return a.ReportIncident(id, 2, nullptr, nullptr, nullptr, 0, 0, 0, nullptr);
         }},
        {"VornAdaptor::GetRegistrationInfo",
         L"GetRegistrationInfo",
         &IID_IVORNRegistrationInfo,
         {"Called"},
         {"Called"},
         "GetRegistrationInfo call failed, hr: 0x80070005",
         L"GetRegistrationInfo call failed",
         [](VornAdaptor& a) { return a.GetRegistrationInfo(s1, s2, s3); }},
        {"VornAdaptor::GetCaCertFingerPrint",
         L"GetCaCertFingerPrint",
         &IID_IVORNRegistrationInfo,
         {"Called"},
         {"Called"},
         "GetCaCertFingerPrint call failed, hr: 0x80070005",
         L"GetCaCertFingerPrint call failed",
         [](VornAdaptor& a) { return a.GetCaCertFingerPrint(s1, s2); }},
    };
}

// The peer is set although no connection is made, so that the empty error list proves silence and
// not just the lack of a listener.
TEST_F(ServicesTest, EveryWrapperWithoutAServerIsNotConnectedAndTellsNobody)
{
    adaptor->SetNotificationPeer(&peer);
    for (const WrapperRow& row : AllWrappers()) {
        SCOPED_TRACE(row.function);
        // A new capture for each row keeps the messages apart. With one capture for the whole
        // loop, the second QueryPolicyContent row would find \"Called\" twice.
        LogCapture captured;
        EXPECT_EQ(row.run(*adaptor), E_VORN_NOT_CONNECTED);
        EXPECT_EQ(captured.MessagesOf(row.function), row.notConnected);
    }
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(vornstandin::Calls().empty());
}

// The connection itself works here and only the request for the second interface fails. That has
// to give its own result code, different from the one for a missing connection.
TEST_F(ServicesTest, EveryWrapperOfAnotherInterfaceWithoutItHasNoInterfaceAndTellsNobody)
{
    Connect();
    for (const WrapperRow& row : AllWrappers()) {
        // These wrappers call the server object's main interface, which a connected adaptor
        // already holds.
        if (!row.iid)
            continue;
        SCOPED_TRACE(row.function);
        // Only one interface is hidden at a time. A wrapper that asked for the wrong one would get
        // it and fail this row.
        vornstandin::HideInterface(*row.iid);
        LogCapture captured;
        EXPECT_EQ(row.run(*adaptor), E_VORN_NO_INTERFACE);
        EXPECT_EQ(captured.MessagesOf(row.function), row.noInterface);
        EXPECT_EQ(CountOf(row.method), 0u);
        vornstandin::HideInterface(*row.iid, false);
    }
    EXPECT_TRUE(Errors().empty());
}

// Covers the common failure path: the framework's code appears in the log, the caller gets
// E_VORN_CALL_FAILED, and the peer gets exactly one event with that same code.
TEST_F(ServicesTest, EveryWrapperWhoseCallFailsLogsItTellsThePeerAndFails)
{
    Connect();
    // The content query ahead of the user query succeeds.
    SetOutArray(L"GetPolicyContent", 2, Bytes("x"));
    for (const WrapperRow& row : AllWrappers()) {
        SCOPED_TRACE(row.function);
        const size_t errorsBefore = Errors().size();
        // The last argument limits the failure to one call. The GetPolicyContent row uses its
        // failure up, so the same method succeeds again when QueryPolicyContentWithUser calls it a
        // few rows later.
        vornstandin::FailMethod(row.method, kRefused, 1);
        LogCapture captured;
        EXPECT_EQ(row.run(*adaptor), E_VORN_CALL_FAILED);
        EXPECT_TRUE(captured.Has(LogError, row.function, row.failureLog));
        const auto errors = Errors();
        // This one must stop the test, since reading the last element of an empty list is
        // undefined.
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_EQ(errors.back().hr, E_VORN_CALL_FAILED);
        EXPECT_EQ(errors.back().text, row.peerText);
    }
}

TEST_F(ServicesTest, FailedCallsThatStillHandOutTextsAndArraysLeaveNothingAliveAndNothingWritten)
{
    // The framework writes its out values and then fails: everything it handed
    // out is freed (the fixture's count across the stand-in says so) and the
    // caller's values keep what they held.
    Connect();
    vornstandin::SetOutText(L"GetPolicyInfo", 2, PolicyInfo().ToXml());
    SetOutArray(L"GetPolicyContent", 2, Bytes("content"));
    SetOutArray(L"GetActivations", 0, Longs({1, 2}));
    vornstandin::SetOutText(L"GetPolicyContentWithUser", 0, L"user");
    // The range covers the output positions of all three methods: 1 for DownloadFile, 1 to 3 for
    // DownloadFileEx and 5 to 7 for policyDownload.
    for (const wchar_t* method : {L"DownloadFile", L"DownloadFileEx", L"policyDownload"}) {
        for (int i = 1; i <= 7; ++i)
            vornstandin::SetOutText(method, i, L"from framework");
    }
    for (int i = 0; i < 3; ++i) {
        vornstandin::SetOutText(L"GetRegistrationInfo", i, L"from framework");
        vornstandin::SetOutText(L"GetCaCertFingerPrint", i, L"from framework");
    }
    // A failure code is set as the code returned after the outputs have been written, unlike
    // FailMethod, which the other tests use for a plain failure. GetPolicyContent is not in the
    // list because the query with user needs its content part to succeed first.
    for (const wchar_t* method :
         {L"GetPolicyInfo", L"GetActivations", L"GetPolicyContentWithUser", L"DownloadFile", L"DownloadFileEx",
          L"policyDownload", L"GetRegistrationInfo", L"GetCaCertFingerPrint"})
        vornstandin::SetSuccessCode(method, kRefused);

    PolicyInfo info;
    info.type = 5;
    CString a = L"a", b = L"b", c = L"c", d = L"d";
    CSimpleArray<int> list;
    EXPECT_EQ(adaptor->QueryPolicyInfo(info), E_VORN_CALL_FAILED);
    EXPECT_EQ(info.type, 5);
    EXPECT_EQ(adaptor->QueryActivations(list), E_VORN_CALL_FAILED);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(adaptor->QueryPolicyContentWithUser(info, a, b), E_VORN_CALL_FAILED);
    EXPECT_EQ(W(a), L"content");  // the content query had succeeded
    EXPECT_EQ(W(b), L"b");
    // Restored because the successful content query has just replaced it. The calls below share
    // these strings, so a write by any of them would show in the final comparison.
    a = L"a";
    EXPECT_EQ(adaptor->DownLoadFile(L"u", a), E_VORN_CALL_FAILED);
    EXPECT_EQ(adaptor->DownLoadFileEx(L"u", a, b, c), E_VORN_CALL_FAILED);
    EXPECT_EQ(adaptor->DownLoadPolicy(info, a, b, c), E_VORN_CALL_FAILED);
    EXPECT_EQ(adaptor->GetRegistrationInfo(a, b, c), E_VORN_CALL_FAILED);
    EXPECT_EQ(adaptor->GetCaCertFingerPrint(a, d), E_VORN_CALL_FAILED);
    // Checks the four strings at once: each must still hold its own letter, so the joined text is
    // \"abcd\".
    EXPECT_EQ(W(a) + W(b) + W(c) + W(d), L"abcd");
}

// The framework writes its out array and then fails: the adaptor frees the
// array (no BSTR or array is alive once the stand-in let go of its own) and
// hands nothing of it on (the caller's values stay as they were).
TEST_F(ServicesTest, ArraysWrittenBeforeAFailureAreFreedAndHandedToNobody)
{
    struct Row {
        const char* name;
        const wchar_t* method;
        std::function<void()> configure;  // what the method writes before it fails
        std::function<HRESULT(VornAdaptor&)> call;
        std::function<void()> unchanged;
    };
    CString content = L"kept";
    MessageResponse response;
    const Row rows[] = {
        {"policy content by type and activation", L"GetPolicyContent",
         [] { SetOutArray(L"GetPolicyContent", 2, Bytes("content")); },
         [&](VornAdaptor& a) {
             PolicyInfo info;
             info.type = 30;
             info.pac = 2;
             return a.QueryPolicyContent(info, content);
         },
         [&] { EXPECT_EQ(W(content), L"kept"); }},
        {"policy content by id", L"GetPolicyContentById",
         [] { SetOutArray(L"GetPolicyContentById", 1, Bytes("content")); },
         [&](VornAdaptor& a) {
             PolicyInfo info;
             info.id = kPolicyId;
             return a.QueryPolicyContent(info, content);
         },
         [&] { EXPECT_EQ(W(content), L"kept"); }},
        {"the Kelm message's response table", L"SendKelmMessage",
         [] { vornstandin::SetKelmResponse(L"answer", 200, 0, L"ok", L"Etag=e"); },
         [&](VornAdaptor& a) {
             MessageTransportProps props;
             props.SetType(L"A");
             CSimpleArray<MessageTransportProps> messages;
             messages.Add(props);
             a.SetSupportedKelmMessages(messages);
             PayloadRequest request(L"A");
             request.SetDestination(L"INTERNAL");
             request.SetData(L"body");
             return a.SendKelmMessage(request, response);
         },
         [&] {
             EXPECT_EQ(response.GetData(), L"kept");
             EXPECT_EQ(response.GetHeaderCount(), 0);
         }},
        {"the converted log record", L"LOG_ConvertLastRecordForUpload", [] {},
         [](VornAdaptor& a) {
             const BYTE record[] = {'r', 0x1E, 'f'};
             CComBSTR type(L"T1");
             return a.SendLogAndKelmPayload(record, sizeof record, type, L"ab", L"id");
         },
         [] { EXPECT_EQ(CountOf(L"SendMultipleKelmMessages"), 0u); }},
    };
    Connect();
    response.SetData(L"kept");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.configure();
        vornstandin::SetSuccessCode(row.method, kRefused);
        EXPECT_EQ(row.call(*adaptor), E_VORN_CALL_FAILED);
        ASSERT_EQ(vornstandin::CallsOf(row.method).size(), 1u);
        EXPECT_EQ(vornstandin::CallsOf(row.method)[0].result, kRefused);
        row.unchanged();
        // The stand-in frees its call log and configured values; what is left
        // alive was handed to the adaptor and kept.
        vornstandin::Reset();
        const orva::test::OleAllocReport report = allocations->report();
        EXPECT_TRUE(report.clean()) << report.describe();
    }
}

// ---- policies ----

TEST_F(ServicesTest, PolicyInfoAnswersAsParsedOrAsAParseFailure)
{
    Connect();
    // The answer is produced by ToXml itself, so the first row also checks that the text the class
    // writes can be read back by the query.
    PolicyInfo written;
    written.type = 30;
    written.pac = 2;
    written.id = kPolicyId;
    written.modDate = 1700000000123;
    const CString full = written.ToXml();
    // Renaming the attribute keeps the element well formed, so the parse fails for the missing
    // value and not for broken syntax. The matching row shows that a failed parse is not rolled
    // back: type 30, pac 2 and the id are already taken over, while modDate keeps its earlier 7.
    CString noModDate = full;
    noModDate.Replace(L" modDate=", L" other=");
    struct Row {
        const char* name;
        // A null text and an empty one are separate rows because they reach the adaptor as
        // different values, yet both must end in the same parse failure with an empty text in the
        // log.
        std::optional<CString> answer;  // none: a null BSTR
        HRESULT result;
        int type, pac;
        GUID id;
        int64_t modDate;
    } rows[] = {
        {"the element ToXml writes", full, S_OK, 30, 2, kPolicyId, 1700000000123},
        {"no modDate: what was read before stays", noModDate, E_VORN_POLICY_INFO_PARSE, 30, 2, kPolicyId, 7},
        {"an empty text", CString(), E_VORN_POLICY_INFO_PARSE, 11, 12, GUID_NULL, 7},
        {"a null text", std::nullopt, E_VORN_POLICY_INFO_PARSE, 11, 12, GUID_NULL, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vornstandin::SetOutText(L"GetPolicyInfo", 2, row.answer ? row.answer->GetString() : nullptr);
        PolicyInfo info;
        // The starting numbers appear in none of the answers, so a value that was kept can be told
        // from one that was read. The key is not part of what the query changes and must survive
        // even a success.
        info.type = 11;
        info.pac = 12;
        info.modDate = 7;
        info.key = L"kept";
        const size_t errorsBefore = Errors().size();
        LogCapture captured;
        EXPECT_EQ(adaptor->QueryPolicyInfo(info), row.result);
        EXPECT_EQ(info.type, row.type);
        EXPECT_EQ(info.pac, row.pac);
        EXPECT_TRUE(IsEqualGUID(info.id, row.id));
        EXPECT_EQ(info.modDate, row.modDate);
        EXPECT_EQ(W(info.key), L"kept");
        // The type and pac the caller supplied are what the framework is asked for, recorded
        // before the answer overwrites them: the first row asks with 11 and 12 and ends with 30
        // and 2.
        EXPECT_EQ(vornstandin::CallsOf(L"GetPolicyInfo").back().args[0], L"11");
        EXPECT_EQ(vornstandin::CallsOf(L"GetPolicyInfo").back().args[1], L"12");
        const auto errors = Errors();
        if (row.result == S_OK) {
            EXPECT_EQ(captured.MessagesOf("VornAdaptor::QueryPolicyInfo"), std::vector<std::string>{"Called"});
            EXPECT_EQ(errors.size(), errorsBefore);
        } else {
            const std::string xml = row.answer ? Utf8(*row.answer) : std::string();
            EXPECT_TRUE(
                captured.Has(LogError, "VornAdaptor::QueryPolicyInfo", "Can not parse PolicyInfo xml (" + xml + ")"));
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_EQ(errors.back().hr, E_VORN_POLICY_INFO_PARSE);
            EXPECT_EQ(errors.back().text, L"Cant parse PolicyInfo xml");
        }
    }
}

TEST_F(ServicesTest, PolicyContentByIdOrByTypeAndPac)
{
    struct Row {
        const char* name;
        GUID id;
        const wchar_t* called;
        const wchar_t* notCalled;
        std::vector<std::wstring> args;
        const wchar_t* content;
    } rows[] = {
        {"a null id", GUID_NULL, L"GetPolicyContent", L"GetPolicyContentById", {L"30", L"2", L"out"}, L"by type"},
        {"an id: type and pac unused",
         kPolicyId,
         L"GetPolicyContentById",
         L"GetPolicyContent",
         {L"{1A2B3C4D-5E6F-4A1B-8C9D-AEBFC0D1E2F3}", L"out"},
         L"by id"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the recorded calls and scripted answers of the previous row. Without it the
        // method the first row called would still be counted when the second row expects it not to
        // be called.
        vornstandin::Reset();
        Connect();
        // Both methods have an answer ready, with different texts, so the content alone tells
        // which of them was used.
        SetOutArray(L"GetPolicyContent", 2, Bytes("by type"));
        SetOutArray(L"GetPolicyContentById", 1, Bytes("by id"));
        PolicyInfo info;
        info.type = 30;
        info.pac = 2;
        info.id = row.id;
        CString content;
        EXPECT_EQ(adaptor->QueryPolicyContent(info, content), S_OK);
        EXPECT_EQ(W(content), row.content);
        EXPECT_EQ(OnlyCall(row.called).args, row.args);
        EXPECT_EQ(CountOf(row.notCalled), 0u);
    }
}

TEST_F(ServicesTest, PolicyContentBytesBecomeText)
{
    Connect();
    struct Row {
        const char* name;
        // The strings with zero bytes are built with an explicit length, since a plain literal
        // would end at the first zero. \"abc\\0def\" with length 7 therefore reaches the adaptor
        // as seven bytes, and only \"abc\" may come back.
        std::optional<std::string> bytes;  // none: no array at all
        // The lower bound must be 0. The bytes \"abc\" starting at index 1 or -1 are refused, not
        // shifted into place.
        LONG lowerBound;
        HRESULT result;
        const wchar_t* content;  // null: untouched
        // Only empty content is reported to the peer. An array of the wrong shape is logged and
        // returned as E_INVALIDARG, but the peer hears nothing.
        bool told;
    } rows[] = {
        {"plain text", std::string("policy <x/>"), 0, S_OK, L"policy <x/>", false},
        {"up to the first zero byte", std::string("abc\0def", 7), 0, S_OK, L"abc", false},
        {"a zero byte first", std::string("\0abc", 4), 0, S_OK, L"", false},
        {"C3 A9 is one character", std::string("\xC3\xA9"), 0, S_OK, L"\u00E9", false},
        {"an empty array", std::string(), 0, E_VORN_POLICY_CONTENT_EMPTY, nullptr, true},
        {"lower bound 1", std::string("abc"), 1, E_INVALIDARG, nullptr, false},
        {"lower bound -1", std::string("abc"), -1, E_INVALIDARG, nullptr, false},
        {"no array", std::nullopt, 0, E_INVALIDARG, nullptr, false},
    };
    PolicyInfo info;
    // With an id set, each row goes through GetPolicyContentById, the only method scripted here.
    info.id = kPolicyId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.bytes)
            SetOutArray(L"GetPolicyContentById", 1, Bytes(*row.bytes, row.lowerBound));
        else
            vornstandin::SetOutArray(L"GetPolicyContentById", 1, nullptr);
        // A known text beforehand separates content that was set to empty, as with a leading zero
        // byte, from content that was never written.
        CString content = L"before";
        const size_t errorsBefore = Errors().size();
        LogCapture captured;
        EXPECT_EQ(adaptor->QueryPolicyContent(info, content), row.result);
        EXPECT_EQ(W(content), row.content ? row.content : L"before");
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), errorsBefore + (row.told ? 1 : 0));
        if (row.told) {
            EXPECT_EQ(errors.back().hr, E_VORN_POLICY_CONTENT_EMPTY);
            EXPECT_EQ(errors.back().text, L"Problem with the policy content(empty)");
            EXPECT_TRUE(
                captured.Has(LogError, "VornAdaptor::QueryPolicyContent", "Problem with the policy content(empty)"));
        }
        if (row.result == E_INVALIDARG) {
            EXPECT_TRUE(
                captured.Has(LogError, "VornAdaptor::QueryPolicyContent", "CAtlException occured hr=0x80070057"));
        }
    }
}

TEST_F(ServicesTest, PolicyContentAndActivationsOfAnotherShape)
{
    Connect();
    // Four bytes in two dimensions: the element type is right, so the refusal can only come from
    // the number of dimensions.
    SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
    const orva::unique_safearray twoDimensions(SafeArrayCreate(VT_UI1, 2, square));
    PolicyInfo info;
    CString content = L"before";
    SetOutArray(L"GetPolicyContent", 2, twoDimensions);
    EXPECT_EQ(adaptor->QueryPolicyContent(info, content), E_INVALIDARG);
    EXPECT_EQ(W(content), L"before");
    // Elements are read as bytes, whatever their type: 0x41 0 0 0 ends at the zero.
    SetOutArray(L"GetPolicyContent", 2, Longs({0x41, 0x42}));
    EXPECT_EQ(adaptor->QueryPolicyContent(info, content), S_OK);
    EXPECT_EQ(W(content), L"A");
    CSimpleArray<int> list;
    // Two elements in all, as many as a plain list of two numbers would have. The second dimension
    // alone makes the array unacceptable.
    SAFEARRAYBOUND pairs[2] = {{2, 0}, {1, 0}};
    const orva::unique_safearray numbers(SafeArrayCreate(VT_I4, 2, pairs));
    SetOutArray(L"GetActivations", 0, numbers);
    EXPECT_EQ(adaptor->QueryActivations(list), E_INVALIDARG);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ServicesTest, PolicyContentWithUser)
{
    Connect();
    PolicyInfo info;
    struct Row {
        const char* name;
        bool contentFails;
        std::optional<std::wstring> user;  // none: a null BSTR
        bool userFails;
        HRESULT result;
        const wchar_t* content;
        const wchar_t* userAfter;
        size_t userCalls;
    } rows[] = {
        {"both answer", false, std::wstring(L"jdoe"), false, S_OK, L"text", L"jdoe", 1},
        {"a null user is empty", false, std::nullopt, false, S_OK, L"text", L"", 1},
        {"the content query fails first", true, std::wstring(L"jdoe"), false, E_VORN_CALL_FAILED, L"c", L"u", 0},
        // A failed user query is a failure, not S_OK with an empty user.
        {"the user query fails", false, std::wstring(L"jdoe"), true, E_VORN_CALL_FAILED, L"text", L"u", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOutArray(L"GetPolicyContent", 2, Bytes("text"));
        vornstandin::SetOutText(L"GetPolicyContentWithUser", 0, row.user ? row.user->c_str() : nullptr);
        // A count of 0 takes back a failure left from an earlier row. Both methods are set in each
        // row, so the rows do not depend on their order.
        vornstandin::FailMethod(L"GetPolicyContent", kRefused, row.contentFails ? 1 : 0);
        vornstandin::FailMethod(L"GetPolicyContentWithUser", kRefused, row.userFails ? 1 : 0);
        const size_t userCallsBefore = CountOf(L"GetPolicyContentWithUser");
        CString content = L"c", user = L"u";
        LogCapture captured;
        EXPECT_EQ(adaptor->QueryPolicyContentWithUser(info, content, user), row.result);
        EXPECT_EQ(W(content), row.content);
        EXPECT_EQ(W(user), row.userAfter);
        EXPECT_EQ(CountOf(L"GetPolicyContentWithUser") - userCallsBefore, row.userCalls);
        // The wrapper runs a content query of its own on the way. Its own \"Called\" must still
        // come first and appear once under its function text.
        const auto messages = captured.MessagesOf("VornAdaptor::QueryPolicyContentWithUser");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "Called");
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Called"), 1);
    }
}

// ---- compliance and activations ----

TEST_F(ServicesTest, ComplianceMaskGivesTheTwoFlags)
{
    Connect();
    // The framework answers with flags in a success code: bit 0 means compliant and bit 1 means
    // changed, and the other bits are ignored. So 7 sets both flags, while 0x7FFFFFFC, with the
    // two lowest bits clear, sets neither. The mask is not passed on: the wrapper returns S_OK
    // even for 1, which is also the value of S_FALSE.
    struct Row {
        HRESULT returned;
        bool compliant, changed;
    } rows[] = {{0, false, false}, {1, true, false}, {2, false, true},
                {3, true, true},   {7, true, true},  {0x7FFFFFFC, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.returned);
        vornstandin::SetSuccessCode(L"CheckCompliance", row.returned);
        TimestampedFlags flags;
        LogCapture captured;
        EXPECT_EQ(adaptor->QueryCompliance(flags), S_OK);
        EXPECT_EQ(flags.firstFlag, row.compliant);
        EXPECT_EQ(flags.secondFlag, row.changed);
        EXPECT_GT(flags.stamp, 0);
        char expected[96];
        // The log names the two flags in the opposite order to the bits. For 2 it reads
        // \"returned: hr: 0x00000002, compliance_changed: 1, compliant: 0\".
        snprintf(expected, sizeof expected, " returned: hr: 0x%08x, compliance_changed: %u, compliant: %u",
                 static_cast<unsigned>(row.returned), row.changed ? 1u : 0u, row.compliant ? 1u : 0u);
        EXPECT_TRUE(captured.Has(LogInfo, "VornAdaptor::QueryCompliance", expected));
    }
    // A failure leaves the record alone.
    vornstandin::FailMethod(L"CheckCompliance", kRefused, 1);
    TimestampedFlags untouched;
    EXPECT_EQ(adaptor->QueryCompliance(untouched), E_VORN_CALL_FAILED);
    EXPECT_FALSE(untouched.HasStamp());
}

TEST_F(ServicesTest, ActivationsAreAppendedInTheFrameworksOrder)
{
    Connect();
    struct Row {
        const char* name;
        // Three cases in one field: an array with elements, an array without any, which is a valid
        // empty list, and no array at all, which is an error.
        std::optional<orva::unique_safearray> answer;
        HRESULT result;
        std::vector<int> after;  // the list held 4 before
        std::string logged;      // level 1, after "Called"; empty: nothing
    };
    // The rows own their arrays and can only be moved, so they are pushed one at a time. An
    // initialiser list would have to copy them.
    std::vector<Row> rows;
    rows.push_back({"three numbers", Longs({5, 3, 9}), S_OK, {4, 5, 3, 9}, "PAC priority list: { 5, 3, 9 }"});
    rows.push_back({"one number", Longs({7}), S_OK, {4, 7}, "PAC priority list: { 7 }"});
    rows.push_back({"negative numbers", Longs({-1, 0}), S_OK, {4, -1, 0}, "PAC priority list: { -1, 0 }"});
    rows.push_back({"an empty list", Longs({}), S_OK, {4}, "PAC priority list is empty"});
    rows.push_back({"lower bound 1", Longs({5, 3}, 1), E_INVALIDARG, {4}, "CAtlException occured hr=0x80070057"});
    // Bytes cannot be read as 32-bit numbers without reading past the array.
    rows.push_back({"bytes", Bytes("abcdefgh"), E_INVALIDARG, {4}, "CAtlException occured hr=0x80070057"});
    rows.push_back({"no array", std::nullopt, E_INVALIDARG, {4}, "CAtlException occured hr=0x80070057"});
    // The element type matters here, unlike for policy content. Eight byte elements taken as
    // 32-bit numbers would need 32 bytes where only eight exist, so that row has to be refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vornstandin::SetOutArray(L"GetActivations", 0, row.answer ? row.answer->get() : nullptr);
        CSimpleArray<int> list;
        // The number already in the list shows two things: a success adds behind it, as in 4, 5,
        // 3, 9 with nothing sorted, and a refusal leaves the list as it was.
        list.Add(4);
        LogCapture captured;
        EXPECT_EQ(adaptor->QueryActivations(list), row.result);
        EXPECT_EQ(ToVector(list), row.after);
        EXPECT_EQ(captured.MessagesOf("VornAdaptor::QueryActivations"),
                  (std::vector<std::string>{"Called", row.logged}));
    }
    EXPECT_TRUE(Errors().empty());
}

// ---- downloads ----

TEST_F(ServicesTest, DownloadsHandBackWhatTheFrameworkLeftThePlaceholdersIncluded)
{
    Connect();
    struct Row {
        const char* name;
        bool replace;
        HRESULT code;  // the framework's success code
        // The two results differ only for S_FALSE: the file wrappers hand the framework's success
        // code back, while DownLoadPolicy turns it into S_OK.
        HRESULT fileResult, policyResult;
        // The placeholders are real values sent to the framework, and they come back to the caller
        // when it leaves them alone. A caller can therefore not take a non-empty text as proof
        // that something was downloaded.
        std::wstring file, server, proxy, content;
    } rows[] = {
        {"left untouched", false, S_OK, S_OK, S_OK, L"NoFname", L"NoServer", L"NoProxy", L"NoContent"},
        {"replaced", true, S_OK, S_OK, S_OK, L"C:\\f.bin", L"srv", L"prx", L"<policy/>"},
        {"S_FALSE", false, S_FALSE, S_FALSE, S_OK, L"NoFname", L"NoServer", L"NoProxy", L"NoContent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the replaced texts of the second row, which would otherwise hide the
        // placeholders the third row expects. The adaptor then has to connect again.
        vornstandin::Reset();
        Connect();
        for (const wchar_t* method : {L"DownloadFile", L"DownloadFileEx", L"policyDownload"})
            vornstandin::SetSuccessCode(method, row.code);
        if (row.replace) {
            vornstandin::SetOutText(L"DownloadFile", 1, row.file.c_str());
            vornstandin::SetOutText(L"DownloadFileEx", 1, row.file.c_str());
            vornstandin::SetOutText(L"DownloadFileEx", 2, row.server.c_str());
            vornstandin::SetOutText(L"DownloadFileEx", 3, row.proxy.c_str());
            vornstandin::SetOutText(L"policyDownload", 5, row.content.c_str());
            vornstandin::SetOutText(L"policyDownload", 6, row.server.c_str());
            vornstandin::SetOutText(L"policyDownload", 7, row.proxy.c_str());
        }
        CString file, server, proxy, content;
        EXPECT_EQ(adaptor->DownLoadFile(L"http://host/f.bin", file), row.fileResult);
        EXPECT_EQ(W(file), row.file);
        // The record shows the values as they went in, so the placeholder is expected even in the
        // row that replaces it. Texts are recorded in quotation marks, which keeps an empty text
        // apart from a null one.
        EXPECT_EQ(OnlyCall(L"DownloadFile").args,
                  (std::vector<std::wstring>{L"\"http://host/f.bin\"", L"\"NoFname\""}));
        // Emptied so that the next wrapper has to fill it again, and a value left from the call
        // before cannot pass for its result.
        file.Empty();
        EXPECT_EQ(adaptor->DownLoadFileEx(L"http://host/f.bin", file, server, proxy), row.fileResult);
        EXPECT_EQ(W(file) + L"|" + W(server) + L"|" + W(proxy), row.file + L"|" + row.server + L"|" + row.proxy);
        EXPECT_EQ(OnlyCall(L"DownloadFileEx").args, (std::vector<std::wstring>{L"\"http://host/f.bin\"", L"\"NoFname\"",
                                                                               L"\"NoServer\"", L"\"NoProxy\""}));
        server.Empty();
        proxy.Empty();
        PolicyInfo policy;
        EXPECT_EQ(adaptor->DownLoadPolicy(policy, content, server, proxy), row.policyResult);
        EXPECT_EQ(W(content) + L"|" + W(server) + L"|" + W(proxy), row.content + L"|" + row.server + L"|" + row.proxy);
    }
}

TEST_F(ServicesTest, DownLoadPolicyPassesThePolicyAsTexts)
{
    Connect();
    struct Row {
        const char* name;
        int64_t modDate;
        const wchar_t* key;
        // The date travels as decimal text, sign included. The last row is larger than 32 bits can
        // hold, so a conversion through a smaller type would show.
        const wchar_t* dateText;
    } rows[] = {
        {"1234", 1234, L"secret", L"\"1234\""},
        {"negative", -5, L"", L"\"-5\""},
        {"past 32 bits", 1700000000123, L"k", L"\"1700000000123\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vornstandin::Reset();
        Connect();
        PolicyInfo policy;
        policy.type = 30;
        policy.pac = 2;
        policy.id = kPolicyId;
        policy.modDate = row.modDate;
        policy.key = row.key;
        CString content, server, proxy;
        LogCapture captured;
        EXPECT_EQ(adaptor->DownLoadPolicy(policy, content, server, proxy), S_OK);
        // Here the id is passed as text, in small letters and without braces, unlike the GUID
        // argument of GetPolicyContentById.
        EXPECT_EQ(OnlyCall(L"policyDownload").args,
                  (std::vector<std::wstring>{L"30", L"2", row.dateText, L"\"1a2b3c4d-5e6f-4a1b-8c9d-aebfc0d1e2f3\"",
                                             std::wstring(L"\"") + row.key + L"\"", L"\"NoContent\"", L"\"NoServer\"",
                                             L"\"NoProxy\""}));
        // Taken from the policy after the call and expected both before and after the download, so
        // it also shows that the call leaves the logged values unchanged.
        const std::string logged = Utf8(policy.ToLogString());
        EXPECT_EQ(captured.MessagesOf("VornAdaptor::DownLoadPolicy"),
                  (std::vector<std::string>{"Called, policyDownload. " + logged,
                                            "Succeeded, policyDownload. " + logged}));
    }
}

// ---- operation status and triggers ----

TEST_F(ServicesTest, OperationStatusWithANullGuidNeverReachesTheFramework)
{
    Connect();
    LogCapture captured;
    // A default record has a null GUID. It is refused before the framework is called, and the same
    // sentence goes to the log and to the peer.
    EXPECT_EQ(adaptor->SetOperationStatus(OperationStatusInfo()), E_VORN_INVALID_ARGUMENT);
    const char text[] = "Invalid GUID sent: 00000000-0000-0000-0000-000000000000";
    EXPECT_TRUE(captured.Has(LogError, "VornAdaptor::SetOperationStatus", text));
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].hr, E_VORN_INVALID_ARGUMENT);
    EXPECT_EQ(orva_test::Utf8(errors[0].text), text);
    EXPECT_EQ(CountOf(L"SetOperationStatus"), 0u);
}

TEST_F(ServicesTest, OperationStatusPassesItsValuesUnchecked)
{
    Connect();
    struct Row {
        // Apart from the GUID, nothing is checked or replaced: a negative extra value arrives as
        // -3, and empty texts arrive as empty texts, not as null.
        int32_t status;
        const wchar_t* text;
        const wchar_t* details;
        int32_t extra;
        std::vector<std::wstring> args;
    } rows[] = {
        {7,
         L"done",
         L"all of it",
         -3,
         {L"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF}", L"7", L"\"done\"", L"\"all of it\"", L"-3"}},
        {0, L"", L"", 0, {L"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF}", L"0", L"\"\"", L"\"\"", L"0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        vornstandin::Reset();
        Connect();
        EXPECT_EQ(adaptor->SetOperationStatus(
                      OperationStatusInfo(kOperation, row.status, row.text, row.details, row.extra)),
                  S_OK);
        EXPECT_EQ(OnlyCall(L"SetOperationStatus").args, row.args);
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ServicesTest, TriggersPassTheCookieOfTheCurrentConnectionAndLogSuccess)
{
    // The cookie is an output of Register, so it has to be scripted before connecting.
    vornstandin::SetOutNumber(L"Register", 1, 77);
    Connect();
    LogCapture captured;
    EXPECT_EQ(adaptor->TriggerSync(), S_OK);
    EXPECT_EQ(adaptor->TriggerPayloadPoll(), S_OK);
    // Must be checked before the second poll further down, because it expects a single recorded
    // call.
    EXPECT_EQ(OnlyCall(L"TriggerPayloadPoll").args, std::vector<std::wstring>{L"77"});
    EXPECT_EQ(captured.MessagesOf("VornAdaptor::TriggerSync"), (std::vector<std::string>{"Called", "Triggered sync"}));
    EXPECT_EQ(captured.MessagesOf("VornAdaptor::TriggerPayloadPoll"),
              (std::vector<std::string>{"Called", "Triggered payload poll"}));
    // A new connection, a new cookie.
    vornstandin::SetOutNumber(L"Register", 1, 78);
    // Connecting again while already connected registers anew. The poll after it must send 78,
    // since the earlier cookie belongs to the connection that was replaced.
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_EQ(adaptor->TriggerPayloadPoll(), S_OK);
    EXPECT_EQ(vornstandin::CallsOf(L"TriggerPayloadPoll").back().args, std::vector<std::wstring>{L"78"});
}

// ---- incidents and registration information ----

TEST_F(ServicesTest, IncidentValuesPassUnchangedAndTheSuccessCodeComesBack)
{
    Connect();
    struct Row {
        const char* name;
        // Null has to stay null on its way to the framework, although the log shows it as an empty
        // text.
        const wchar_t* id;  // null: a null BSTR
        DWORD type;
        const wchar_t* text9;
        // The success code is handed on as it is, so a caller that compares with S_OK would take
        // S_FALSE for a failure.
        HRESULT code;
        std::vector<std::wstring> args;
        std::string logged;
    } rows[] = {
        {"the library's own report",
         nullptr,
         0,
         L"<TIBEREvent/>",
         S_OK,
         {L"null", L"0", L"null", L"null", L"null", L"0", L"0", L"0", L"\"<TIBEREvent/>\""},
         // a null id is logged as an empty text
         "ReportIncident will be called. IncidentID:  IncidentType: 0"},
        {"an id and S_FALSE",
         L"inc-9",
         0x40002,
         nullptr,
         S_FALSE,
         {L"\"inc-9\"", L"262146", L"null", L"null", L"null", L"0", L"0", L"0", L"null"},
         "ReportIncident will be called. IncidentID: inc-9 IncidentType: 262146"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vornstandin::Reset();
        Connect();
        vornstandin::SetSuccessCode(L"ReportIncident", row.code);
        // Built from a null pointer, these hold a null BSTR and not an empty one, which is what
        // the \"null\" in the expected arguments relies on.
        CComBSTR id(row.id), text9(row.text9);
        LogCapture captured;
        EXPECT_EQ(adaptor->ReportIncident(id, row.type, nullptr, nullptr, nullptr, 0, 0, 0, text9), row.code);
        EXPECT_EQ(OnlyCall(L"ReportIncident").args, row.args);
        EXPECT_EQ(captured.MessagesOf("VornAdaptor::ReportIncident"), (std::vector<std::string>{"Called", row.logged}));
    }
    // Every value in its place.
    vornstandin::Reset();
    Connect();
    // All nine values differ, so two arguments passed in the wrong order cannot cancel out. The
    // rows above, with their many nulls and zeros, would not notice such a swap.
    CComBSTR id(L"i"), t3(L"three"), t4(L"four"), t5(L"five"), t9(L"nine");
    EXPECT_EQ(adaptor->ReportIncident(id, 2, t3, t4, t5, 6, 7, 8, t9), S_OK);
    EXPECT_EQ(OnlyCall(L"ReportIncident").args,
              (std::vector<std::wstring>{L"\"i\"", L"2", L"\"three\"", L"\"four\"", L"\"five\"", L"6", L"7", L"8",
                                         L"\"nine\""}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ServicesTest, RegistrationInfoAndFingerPrintWithTheirPlaceholders)
{
    Connect();
    struct Text {
        // Without this flag the placeholder stays in place and is returned. With it and a null
        // value the framework replaces the placeholder by a null BSTR, which the caller receives
        // as an empty text.
        bool set;
        const wchar_t* value;  // null with set: a null BSTR
    };
    struct Row {
        const char* name;
        Text answer[3];
        HRESULT code;
        // The two fingerprint texts start out empty instead of with a word, so in the untouched
        // row they come back empty while the other three show their placeholders.
        std::wstring sid, guid, vds, fp, fpEng;
    } rows[] = {
        {"untouched",
         {{false, nullptr}, {false, nullptr}, {false, nullptr}},
         S_OK,
         L"NoSid",
         L"NoGuid",
         L"NoVds",
         L"",
         L""},
        {"a null SID", {{true, nullptr}, {false, nullptr}, {false, nullptr}}, S_OK, L"", L"NoGuid", L"NoVds", L"", L""},
        {"replaced, S_FALSE",
         {{true, L"S-1-5-18"}, {true, L"g"}, {true, L"v"}},
         S_FALSE,
         L"S-1-5-18",
         L"g",
         L"v",
         L"S-1-5-18",
         L"g"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vornstandin::Reset();
        Connect();
        for (int i = 0; i < 3; ++i) {
            if (row.answer[i].set) {
                vornstandin::SetOutText(L"GetRegistrationInfo", i, row.answer[i].value);
                // The fingerprint call has only two outputs, and they take the first two answers
                // of the row.
                if (i < 2)
                    vornstandin::SetOutText(L"GetCaCertFingerPrint", i, row.answer[i].value);
            }
        }
        vornstandin::SetSuccessCode(L"GetRegistrationInfo", row.code);
        vornstandin::SetSuccessCode(L"GetCaCertFingerPrint", row.code);
        // None of the expected results is \"x\", so an output that was never written is noticed
        // even where an empty text is expected.
        CString sid = L"x", guid = L"x", vds = L"x", fp = L"x", fpEng = L"x";
        LogCapture captured;
        EXPECT_EQ(adaptor->GetRegistrationInfo(sid, guid, vds), row.code);
        EXPECT_EQ(W(sid) + L"|" + W(guid) + L"|" + W(vds), row.sid + L"|" + row.guid + L"|" + row.vds);
        EXPECT_EQ(OnlyCall(L"GetRegistrationInfo").args,
                  (std::vector<std::wstring>{L"\"NoSid\"", L"\"NoGuid\"", L"\"NoVds\""}));
        char logged[256];
        snprintf(logged, sizeof logged,
                 "GetRegistrationInfo succeeded regSid: %s, regTavGuid: %s, regVDS: %s, hr: 0x%08x",
                 orva_test::Utf8(row.sid).c_str(), orva_test::Utf8(row.guid).c_str(), orva_test::Utf8(row.vds).c_str(),
                 static_cast<unsigned>(row.code));
        EXPECT_TRUE(captured.Has(LogDebug, "VornAdaptor::GetRegistrationInfo", logged));
        EXPECT_EQ(adaptor->GetCaCertFingerPrint(fp, fpEng), row.code);
        EXPECT_EQ(W(fp) + L"|" + W(fpEng), row.fp + L"|" + row.fpEng);
        EXPECT_EQ(OnlyCall(L"GetCaCertFingerPrint").args, (std::vector<std::wstring>{L"\"\"", L"\"\""}));
        EXPECT_TRUE(captured.Has(LogDebug, "VornAdaptor::GetCaCertFingerPrint",
                                 "GetCaCertFingerPrint succeeded caCertFP: " + orva_test::Utf8(row.fp) +
                                     ", caCertFPEng: " + orva_test::Utf8(row.fpEng)));
    }
    EXPECT_TRUE(Errors().empty());
}

// ---- at the same time ----

TEST_F(ServicesTest, WrappersOnSeveralThreadsWhileTheConnectionIsReplaced)
{
    // Each call uses the server object it began with; a replaced one stays
    // alive until its last call returns.
    Connect();
    SetOutArray(L"GetActivations", 0, Longs({5, 3, 9}));
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<orva_test::BackgroundCall<int>>> callers;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda uses the fixture's adaptor, so each caller has to finish before the fixture
        // is torn down.
        callers.push_back(std::make_unique<orva_test::BackgroundCall<int>>([this] {
            // COM is initialised per thread, and the result is kept so that the matching call at
            // the end is made only if this one succeeded.
            const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Mistakes are counted and checked later on the test's own thread. Each of the three
            // calls adds at most 1 a round, so the worst result is 120 for a thread.
            int failures = 0;
            for (int i = 0; i < kRounds; ++i) {
                CSimpleArray<int> list;
                CString sid, guid, vds;
                CComBSTR text(L"<TIBEREvent/>");
                // The comparisons and the \"or\" bind more tightly than the addition, so a wrong
                // code and a wrong length together count as one failure. The list is new in each
                // round, since the query appends.
                failures += adaptor->QueryActivations(list) != S_OK || list.GetSize() != 3;
                failures += adaptor->ReportIncident(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, text) != S_OK;
                failures += adaptor->GetRegistrationInfo(sid, guid, vds) != S_OK || sid != L"NoSid";
            }
            if (SUCCEEDED(entered))
                CoUninitialize();
            return failures;
        }));
    }
    // These reconnections run on the test's thread while the callers are at work, and each must
    // succeed despite calls still in progress on the earlier object.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(adaptor->ConnectToVORN(), 0);
    for (auto& caller : callers) {
        // The limit of 60 seconds lets a deadlock show up as a failed assertion at this point.
        ASSERT_TRUE(caller->WaitFor(60000));
        EXPECT_EQ(caller->Get(), 0);
    }
    // Four threads with 40 rounds make 160 reports. The total has to be exact, so no call was lost
    // or repeated when its server object was replaced.
    EXPECT_EQ(CountOf(L"ReportIncident"), static_cast<size_t>(kThreads * kRounds));
    // Eleven connections were made in this test. With all callers finished, only the current
    // server object may be left, so the ten replaced ones were released.
    EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 1);
}

}  // namespace
