// Kelm messages through the framework stand-in: the order of the checks, the
// transport settings sent, the request table, and the response read back.
#include "vornadaptor_services_support.h"

#include "support/background_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using adaptor_test::BstrTable;
using adaptor_test::CountOf;
using adaptor_test::LastArrayOf;
using adaptor_test::Row;
using adaptor_test::Rows;

namespace {

class KelmMessageTest : public adaptor_test::ServiceTest {
protected:
    // The default destination passes the routing check, so a test that is not about routing needs
    // only a type. A null destination skips the setter altogether, which leaves the request with
    // no destination rather than with an empty one.
    PayloadRequest Request(const wchar_t* type, const wchar_t* destination = L"INTERNAL")
    {
        PayloadRequest request(type);
        if (destination)
            request.SetDestination(destination);
        request.SetData(L"body");
        return request;
    }
};

// ---- the order of the checks ----

struct CheckCase {
    const char* name;
    bool declare;  // declares "A"
    const wchar_t* type;
    const wchar_t* destination;  // nullptr: none given
    // For a refusal this code is expected twice: as the return value of SendKelmMessage and as the
    // hr of the error the peer receives.
    HRESULT result;
    const wchar_t* told;  // nullptr: nobody told
};

// The order shows in rows that break two rules at once. The first has no messages set and an
// external server, and is refused for the missing messages; type B to server.example breaks both
// the routing and the type rule, and is refused for the routing. So the order is: messages set,
// destination, type not empty, type declared. Keep such double faults when adding rows, since a
// row with a single fault says nothing about order.
const CheckCase kCheckCases[] = {
    {"no messages set comes first", false, L"A", L"server.example", E_VORN_MESSAGE_NOT_ROUTABLE,
     L"No kelm supported messages were set"},
    {"no messages set, internal", false, L"A", L"INTERNAL", E_VORN_MESSAGE_NOT_ROUTABLE,
     L"No kelm supported messages were set"},
    {"destination before the type", true, L"B", L"server.example", E_VORN_MESSAGE_NOT_ROUTABLE,
     L"Sending message through VORN to non-internal servers, is not supported"},
    {"no destination is not internal", true, L"A", nullptr, E_VORN_MESSAGE_NOT_ROUTABLE,
     L"Sending message through VORN to non-internal servers, is not supported"},
    {"empty type", true, L"", L"INTERNAL", E_VORN_INVALID_ARGUMENT, L"Message type is empty"},
    {"undeclared type", true, L"B", L"INTERNAL", E_VORN_MESSAGE_NOT_SUPPORTED,
     L"Requested message type: B, is not found in supported kelm message"},
    {"types are case-sensitive", true, L"a", L"INTERNAL", E_VORN_MESSAGE_NOT_SUPPORTED,
     L"Requested message type: a, is not found in supported kelm message"},
    {"internal in mixed case", true, L"A", L"Internal", S_OK, nullptr},
};

TEST_F(KelmMessageTest, TheChecksRunInTheirOrderAndEachRefusalTellsThePeerOnce)
{
    Connect();
    vornstandin::SetKelmResponse(L"reply");
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        // The declared types are set anew for each row, so no row depends on what the one before
        // it left. An empty array is what the adaptor treats as no messages set.
        if (c.declare)
            Declare({{L"A", L"HTTPS", 443, L"DEVICE", L"/a"}});
        else
            adaptor->SetSupportedKelmMessages(CSimpleArray<MessageTransportProps>());
        const size_t errorsBefore = Errors().size();
        const size_t sendsBefore = CountOf(L"SendKelmMessage");
        MessageResponse response;
        EXPECT_EQ(adaptor->SendKelmMessage(Request(c.type, c.destination), response), c.result);
        const auto errors = Errors();
        if (c.told) {
            // This has to stop the test on a mismatch: the lines below call back(), which is
            // undefined on an empty vector.
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_EQ(errors.back().hr, c.result);
            EXPECT_EQ(errors.back().text, c.told);
            EXPECT_TRUE(log.Has(4, "VornAdaptor::SendKelmMessage", orva_test::Utf8(c.told)));
            // A refusal happens before the framework is called, and the caller's response is left
            // as it was constructed.
            EXPECT_EQ(CountOf(L"SendKelmMessage"), sendsBefore);
            EXPECT_TRUE(response.GetType().IsEmpty());
        } else {
            EXPECT_EQ(errors.size(), errorsBefore);
            EXPECT_EQ(CountOf(L"SendKelmMessage"), sendsBefore + 1);
            EXPECT_EQ(response.GetData(), L"reply");
        }
    }
    // The table carries the destination as the caller wrote it.
    auto sent = LastArrayOf(L"SendKelmMessage", 0);
    // Index 5 is the first row after the five transport rows. The check relies on the mixed-case
    // row being the last one in kCheckCases that reaches the framework; a later row that succeeds
    // would change what is read here.
    EXPECT_EQ(Rows(sent.get())[5], (Row{L"PROP", L"MSG_DST_IPDNS", L"Internal"}));
}

// The request would fail the very first check, as no messages are set, and its destination is
// external too. Getting E_VORN_NOT_CONNECTED instead shows that the connection is tested ahead of
// the whole list in kCheckCases.
TEST_F(KelmMessageTest, WithoutAServerNothingIsCheckedAndNobodyIsTold)
{
    // The peer is set by hand because Connect is not called here. Without a listener the empty
    // error list below would prove nothing.
    adaptor->SetNotificationPeer(&peer);
    MessageResponse response;
    EXPECT_EQ(adaptor->SendKelmMessage(Request(L"A", L"server.example"), response), E_VORN_NOT_CONNECTED);
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(log.EntriesOf("VornAdaptor::SendKelmMessage").empty());
}

// ---- the transport settings and the request table ----

struct MergeCase {
    const char* name;
    const wchar_t* protocol;  // given to the descriptor's setter
    int port;
    const wchar_t* auth;
    const wchar_t* path;
    const wchar_t* requestAuth;  // nullptr: none
    // The order is fixed: type, protocol, authentication, port, path. The rows after these are
    // compared in the test of the whole request table.
    std::vector<Row> transport;  // rows 0 to 4
};

// The descriptor and the request are treated differently. A descriptor's "http" or "none" in lower
// case is not accepted and goes out empty, and port 0 goes out as -1. The request's own
// authentication type is matched in any case and sent in capitals: "device" over a descriptor's
// NONE gives DEVICE, and "uSeR" over an empty one gives USER.
const MergeCase kMergeCases[] = {
    {"a full descriptor",
     L"HTTPS",
     443,
     L"NONE",
     L"/p",
     nullptr,
     {{L"PROP", L"MSG_TYPE", L"A"},
      {L"PROP", L"MSG_PROTOCOL", L"HTTPS"},
      {L"PROP", L"MSG_AUTH_TYPE", L"NONE"},
      {L"PROP", L"MSG_PORT", L"443"},
      {L"PROP", L"MSG_DST_PATH", L"/p"}}},
    {"lower case and port 0 are sent empty and -1",
     L"http",
     0,
     L"none",
     L"",
     nullptr,
     {{L"PROP", L"MSG_TYPE", L"A"},
      {L"PROP", L"MSG_PROTOCOL", L""},
      {L"PROP", L"MSG_AUTH_TYPE", L""},
      {L"PROP", L"MSG_PORT", L"-1"},
      {L"PROP", L"MSG_DST_PATH", L""}}},
    {"the request's DEVICE overrides NONE",
     L"HTTP",
     80,
     L"NONE",
     L"/p",
     L"DEVICE",
     {{L"PROP", L"MSG_TYPE", L"A"},
      {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
      {L"PROP", L"MSG_AUTH_TYPE", L"DEVICE"},
      {L"PROP", L"MSG_PORT", L"80"},
      {L"PROP", L"MSG_DST_PATH", L"/p"}}},
    {"the request's choice counts in any case",
     L"HTTP",
     80,
     L"NONE",
     L"/p",
     L"device",
     {{L"PROP", L"MSG_TYPE", L"A"},
      {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
      {L"PROP", L"MSG_AUTH_TYPE", L"DEVICE"},
      {L"PROP", L"MSG_PORT", L"80"},
      {L"PROP", L"MSG_DST_PATH", L"/p"}}},
    {"and fills an empty descriptor's",
     L"HTTP",
     80,
     L"",
     L"/p",
     L"uSeR",
     {{L"PROP", L"MSG_TYPE", L"A"},
      {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
      {L"PROP", L"MSG_AUTH_TYPE", L"USER"},
      {L"PROP", L"MSG_PORT", L"80"},
      {L"PROP", L"MSG_DST_PATH", L"/p"}}},
};

TEST_F(KelmMessageTest, TheTransportRowsTakeOnlyWhatTheWireAccepts)
{
    Connect();
    vornstandin::SetKelmResponse(L"ok");
    for (const MergeCase& c : kMergeCases) {
        SCOPED_TRACE(c.name);
        // The type is A in all the cases, so this replaces the descriptor of the case before.
        Declare({{L"A", c.protocol, c.port, c.auth, c.path}});
        PayloadRequest request = Request(L"A");
        if (c.requestAuth) {
            // If the setter refused the value, the case would quietly test the descriptor's
            // authentication type alone, so the test stops here.
            ASSERT_TRUE(request.SetAuthType(c.requestAuth));
        }
        MessageResponse response;
        ASSERT_EQ(adaptor->SendKelmMessage(request, response), S_OK);
        auto sent = LastArrayOf(L"SendKelmMessage", 0);
        const auto rows = Rows(sent.get());
        // Thirteen is the number of property rows, five for transport and eight for the request,
        // with no header rows because no header was asked for. It also guards the next line, which
        // steps five rows past begin().
        ASSERT_EQ(rows.size(), 13u);
        EXPECT_EQ(std::vector<Row>(rows.begin(), rows.begin() + 5), c.transport);
        if (c.requestAuth) {
            // The log quotes the authentication type as the caller wrote it, for example "uSeR",
            // although the row sent says USER.
            EXPECT_TRUE(log.Has(1, "VornAdaptor::SendKelmMessage",
                                "Sending kelm message, type: A. Explicit authType: " + orva_test::Utf8(c.requestAuth) +
                                    ", was set in request"));
        }
    }
    EXPECT_TRUE(log.Has(1, "VornAdaptor::SendKelmMessage", "Sending kelm message, type: A"));
}

// The merge works like a copy into a new record in which a refused value leaves the field as it
// was. An empty descriptor therefore comes out with empty texts and port -1, while one whose
// values are all accepted comes out unchanged. The function is called directly, with no
// connection.
TEST_F(KelmMessageTest, MergeKeepsTheFreshValueOfEveryFieldItRefuses)
{
    const MessageTransportProps fresh = VornAdaptor::MergeTransportProps(MessageTransportProps());
    EXPECT_TRUE(fresh.GetType().IsEmpty());
    EXPECT_TRUE(fresh.GetProtocol().IsEmpty());
    EXPECT_TRUE(fresh.GetAuthType().IsEmpty());
    EXPECT_EQ(fresh.GetPort(), -1);
    MessageTransportProps full;
    ASSERT_TRUE(full.SetAll(L"T", L"HTTPS", 8443, L"BOTH", L"/x"));
    const MessageTransportProps merged = VornAdaptor::MergeTransportProps(full);
    // Comparing the dumps covers the fields they print in one step and shows both texts when they
    // differ.
    EXPECT_EQ(merged.Dump(), full.Dump());
}

// Sets nearly everything a request can carry and compares the whole table, so a missing, extra or
// misplaced row fails. The request headers keep the order in which they were added, and the wanted
// response headers follow them.
TEST_F(KelmMessageTest, TheRequestTableHoldsThePropertiesThenTheHeadersInOrder)
{
    Connect();
    vornstandin::SetKelmResponse(L"ok");
    Declare({{L"A", L"HTTP", 8080, L"BOTH", L"/api"}});
    PayloadRequest request(L"A");
    ASSERT_TRUE(request.SetDestination(L"INTERNAL"));
    // The accented letter shows that the body travels as wide text and is not narrowed on the way.
    request.SetData(L"d\u00e9");
    request.SetIsPayload();
    ASSERT_TRUE(request.SetSendReliably(true));
    ASSERT_TRUE(request.SetTransferTimeout(5000));
    ASSERT_TRUE(request.SetConnectTimeout(700));
    ASSERT_TRUE(request.AddRequestHeader(L"X-One", L"1"));
    ASSERT_TRUE(request.AddRequestHeader(L"X-Two", L"2"));
    // A wanted response header has only a name, so its row ends with an empty value.
    ASSERT_TRUE(request.AddResponseHeaderNeeded(L"Etag"));
    request.SetKelmType(77);  // not sent
    // The certificate file has no row in the expected table either.
    request.SetDestinationCertFile(L"c:\\cert.pem");
    MessageResponse response;
    ASSERT_EQ(adaptor->SendKelmMessage(request, response), S_OK);

    auto sent = LastArrayOf(L"SendKelmMessage", 0);
    const std::vector<Row> expected = {
        {L"PROP", L"MSG_TYPE", L"A"},
        {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
        {L"PROP", L"MSG_AUTH_TYPE", L"BOTH"},
        {L"PROP", L"MSG_PORT", L"8080"},
        {L"PROP", L"MSG_DST_PATH", L"/api"},
        {L"PROP", L"MSG_DST_IPDNS", L"INTERNAL"},
        {L"PROP", L"MSG_REQ_DATA", L"d\u00e9"},
        {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"5000"},
        {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"700"},
        {L"PROP", L"MSG_REQ_IS_INTERNAL", L"YES"},
        {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"YES"},
        {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"YES"},
        {L"PROP", L"MSG_REQ_KELMTYPE", L"-1"},
        {L"HEADER_REQ", L"X-One", L"1"},
        {L"HEADER_REQ", L"X-Two", L"2"},
        {L"HEADER_RESP", L"Etag", L""},
    };
    EXPECT_EQ(Rows(sent.get()), expected);
}

// ---- the response ----

TEST_F(KelmMessageTest, TheResponseReplacesTheCallersFieldsAndAppendsHeaders)
{
    Connect();
    Declare({{L"A", L"HTTP", 80, L"NONE", L"/"}});
    // The arguments are the body, the HTTP code, the Tav return code and text, and the headers as
    // name=value pairs separated by line breaks. This answer brings two headers.
    vornstandin::SetKelmResponse(L"answer", 201, 3, L"three", L"Etag=x1\nX-Id=42");
    // A success code other than S_OK shows that the framework's own code reaches the caller and
    // the log, where S_FALSE appears as 0x00000001.
    vornstandin::SetSuccessCode(L"SendKelmMessage", S_FALSE);
    MessageResponse response;
    // The record is filled beforehand to tell the two rules apart: single fields are overwritten,
    // headers are added to.
    response.AddHeader(L"Kept", L"yes");
    response.SetTavRetStr(L"old");
    EXPECT_EQ(adaptor->SendKelmMessage(Request(L"A"), response), S_FALSE);
    EXPECT_EQ(response.GetType(), L"A");
    EXPECT_EQ(response.GetData(), L"answer");
    EXPECT_EQ(response.GetHttpCode(), 201);
    EXPECT_EQ(response.GetTavRetCode(), 3);
    EXPECT_EQ(response.GetTavRetStr(), L"three");
    // The caller's one header plus two from the answer. The caller's stays at index 0, so X-Id,
    // the second in the answer, is at index 2.
    ASSERT_EQ(response.GetHeaderCount(), 3);
    CString name, value;
    response.GetHeaderAt(0, name, value);
    EXPECT_EQ(name, L"Kept");
    response.GetHeaderAt(2, name, value);
    EXPECT_EQ(name, L"X-Id");
    EXPECT_EQ(value, L"42");
    EXPECT_TRUE(log.Has(1, "VornAdaptor::SendKelmMessage",
                        "Received response from: INTERNAL, for message: A. SendKelmMessage exit code: 0x00000001"));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(KelmMessageTest, AnEmptyBodyPassesItsCodesOn)
{
    Connect();
    Declare({{L"A", L"HTTP", 80, L"NONE", L"/"}});
    vornstandin::SetKelmResponse(L"", 204, 0, L"", L"Etag=e");
    MessageResponse response;
    // An empty body is still an answer: it has to replace this text, or the caller would take old
    // data for the reply.
    response.SetData(L"stale");
    EXPECT_EQ(adaptor->SendKelmMessage(Request(L"A"), response), S_OK);
    EXPECT_EQ(response.GetData(), L"");
    EXPECT_EQ(response.GetHttpCode(), 204);
    EXPECT_EQ(response.GetTavRetCode(), 0);
    EXPECT_EQ(response.GetHeader(L"Etag"), L"e");
}

struct BadResponseCase {
    const char* name;
    // A function rather than an array, so that the SAFEARRAY is created when the case runs and not
    // while the static table is initialised. The caller owns the array it returns.
    std::function<orva::unique_safearray()> table;  // null array: withheld
    HRESULT result;
    bool readerLogged;  // "Failed to Init MessageResponse ..." (else the catch boundary's entry)
};

// Gives a one-dimensional array with lower bound 0, whose elements are never filled in. The case
// that uses it needs only the shape.
orva::unique_safearray Vector(VARTYPE type, ULONG count)
{
    return orva::unique_safearray(SafeArrayCreateVector(type, 0, count));
}

// Two rows that are readable as they stand. The case with lower bounds of 1 uses them so that the
// bounds are its only fault.
const std::vector<std::wstring> kGoodRows = {L"PROP", L"MSG_TYPE", L"A", L"PROP", L"MSG_RESP_DATA", L"x"};

// The first two cases fail with E_INVALIDARG and end at the catch boundary; the others are refused
// by the reader, which logs the message type and code. In the cases of an empty kind and an
// unknown property the first row is good, so they also show that a half-read table does not reach
// the caller.
const BadResponseCase kBadResponses[] = {
    {"withheld", [] { return orva::unique_safearray(); }, E_INVALIDARG, false},
    {"not BSTRs",
     [] {
         // Three columns and two rows, the expected shape, so that only the element type is wrong.
         SAFEARRAYBOUND bounds[2] = {{3, 0}, {2, 0}};
         return orva::unique_safearray(SafeArrayCreate(VT_I4, 2, bounds));
     },
     E_INVALIDARG, false},
    {"one dimension", [] { return Vector(VT_BSTR, 6); }, E_FAIL, true},
    {"two columns",
     [] {
         return BstrTable(2, 3, {L"PROP", L"MSG_TYPE", L"A"});
     },
     E_FAIL, true},
    {"lower bounds of 1", [] { return BstrTable(3, 2, kGoodRows, 1, 1); }, DISP_E_BADINDEX, true},
    {"an empty kind",
     [] {
         return BstrTable(3, 2, {L"PROP", L"MSG_TYPE", L"A", L"", L"MSG_RESP_DATA", L"x"});
     },
     E_FAIL, true},
    {"an unknown property",
     [] {
         return BstrTable(3, 2, {L"PROP", L"MSG_TYPE", L"A", L"PROP", L"MSG_NOPE", L"x"});
     },
     E_FAIL, true},
    {"an empty type",
     [] {
         return BstrTable(3, 1, {L"PROP", L"MSG_TYPE", L""});
     },
     E_FAIL, true},
};

// The caller's record is filled with values of its own before the call, and has to come back
// unchanged whatever the place where reading stopped.
TEST_F(KelmMessageTest, AResponseThatCannotBeReadFailsAndLeavesTheCallersRecord)
{
    Connect();
    Declare({{L"A", L"HTTP", 80, L"NONE", L"/"}});
    for (const BadResponseCase& c : kBadResponses) {
        SCOPED_TRACE(c.name);
        const auto table = c.table();
        vornstandin::SetOutArray(L"SendKelmMessage", 1, table.get());
        MessageResponse response;
        response.SetType(L"mine");
        response.SetData(L"kept");
        response.SetHttpCode(99);
        response.AddHeader(L"H", L"v");
        EXPECT_EQ(adaptor->SendKelmMessage(Request(L"A"), response), c.result);
        EXPECT_EQ(response.GetType(), L"mine");
        EXPECT_EQ(response.GetData(), L"kept");
        EXPECT_EQ(response.GetHttpCode(), 99);
        EXPECT_EQ(response.GetHeaderCount(), 1);
        char hex[16];
        // The code is printed as eight lower-case digits to match the log, for example 0x80004005
        // for E_FAIL.
        snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(c.result));
        if (c.readerLogged)
            EXPECT_TRUE(log.Has(4, "VornAdaptor::SendKelmMessage",
                                std::string("Failed to Init MessageResponse from reply, for msgType: A, hr: ") + hex));
        else
            EXPECT_TRUE(log.Has(4, "VornAdaptor::SendKelmMessage", "CAtlException occured hr=0x80070057"));
    }
    // A response that cannot be read is logged and returned but not told to the peer, unlike the
    // failed framework call in the next test.
    EXPECT_TRUE(Errors().empty());
}

// The caller and the peer get the general E_VORN_CALL_FAILED. The framework's own code, 0x80070005
// for E_ACCESSDENIED, survives only in the text.
TEST_F(KelmMessageTest, AFailedFrameworkCallIsReportedWithTheMessageType)
{
    Connect();
    Declare({{L"A", L"HTTP", 80, L"NONE", L"/"}});
    vornstandin::FailMethod(L"SendKelmMessage", E_ACCESSDENIED);
    MessageResponse response;
    EXPECT_EQ(adaptor->SendKelmMessage(Request(L"A"), response), E_VORN_CALL_FAILED);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].hr, E_VORN_CALL_FAILED);
    EXPECT_EQ(errors[0].text, L"SendKelmMessage failed. Message Type: A, hr: 0x80070005");
    EXPECT_EQ(response.GetHttpCode(), -1);
}

// ---- the map of supported messages ----

TEST_F(KelmMessageTest, ConcurrentPayloadSendsOfNewTypesAndSendsShareTheMapSafely)
{
    Connect();
    vornstandin::SetKelmResponse(L"ok");
    Declare({{L"A", L"HTTPS", 443, L"USER", L"/a"}});
    // Six threads with 25 types add 150 entries to the map while the same threads also send
    // messages that read it.
    constexpr int kThreads = 6;
    constexpr int kTypes = 25;
    std::vector<std::unique_ptr<orva_test::BackgroundCall<int>>> calls;
    for (int t = 0; t < kThreads; ++t) {
        calls.push_back(std::make_unique<orva_test::BackgroundCall<int>>([this, t] {
            // Failures are counted and returned, so that the assertions run on the test's own
            // thread.
            int failures = 0;
            for (int i = 0; i < kTypes; ++i) {
                CString type;
                // The thread number is part of the name, from T0_0 to T5_24, so no two calls add
                // the same type and each payload send changes the map.
                type.Format(L"T%d_%d", t, i);
                CString reply;
                if (adaptor->SendKelmPayload(type, L"x", reply) != S_OK || reply != L"ok")
                    ++failures;
                MessageResponse response;
                if (adaptor->SendKelmMessage(PayloadRequest(L"A"), response) != E_VORN_MESSAGE_NOT_ROUTABLE)
                    ++failures;  // no destination: refused after the look-up of the map
            }
            return failures;
        }));
    }
    for (auto& call : calls) {
        // The limit turns a deadlock into a failed test instead of a run that never ends.
        ASSERT_TRUE(call->WaitFor(120000));
        EXPECT_EQ(call->Get(), 0);
    }
    // Every type added is found, each with the default entry.
    for (int t = 0; t < kThreads; ++t) {
        // SendKelmMessage refuses a type that is not in the map, so S_OK here means the entry made
        // by SendKelmPayload is still there. The last type of each thread is tried, T0_24 to
        // T5_24.
        CString type;
        type.Format(L"T%d_%d", t, kTypes - 1);
        PayloadRequest request(type);
        request.SetDestination(L"INTERNAL");
        MessageResponse response;
        EXPECT_EQ(adaptor->SendKelmMessage(request, response), S_OK);
    }
}

}  // namespace
