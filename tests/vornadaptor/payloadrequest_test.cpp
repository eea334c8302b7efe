// The request record a Kelm message is sent from: setters and their rules,
// look-ups, validation and the log dump.
#include "vornadaptor/payloadrequest.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "vornadaptor/messageprops.h"

namespace {

// Copies by length and not from the bare pointer, so a zero character inside the text survives
// into the comparison. Built from the pointer alone, "INTERNAL", zero, "x" would come out as
// "INTERNAL", and the zero rows in the tables below would check nothing.
std::wstring W(const CString& text)
{
    return std::wstring(text.GetString(), text.GetLength());
}

// A text with a zero character inside, which a C-string comparison would cut.
CString WithZero(const wchar_t* before, const wchar_t* after)
{
    // Built in three steps because a literal holding the zero would be cut on its way into the
    // CString constructor. WithZero(L"INTERNAL", L"x") has length 8 + 1 + 1 = 10, with the zero
    // counted as an ordinary character.
    CString text(before);
    text.AppendChar(L'\0');
    text.Append(after);
    return text;
}

using Step = std::function<bool(PayloadRequest&)>;

// A step passes on the setter's own answer, so the same step can serve as set-up, where it has to
// be accepted, or as the call under test, where a refusal may be what is expected.
Step Destination(const CString& destination)
{
    // Captured by value: the step is stored in a table and runs long after the argument, often a
    // temporary, is gone. A reference here would dangle.
    return [destination](PayloadRequest& r) { return r.SetDestination(destination); };
}
Step Reliably(bool value)
{
    return [value](PayloadRequest& r) { return r.SetSendReliably(value); };
}
Step Payload()
{
    // This step supplies the answer true itself, so that it fits the Step signature and passes the
    // check made on set-up steps.
    return [](PayloadRequest& r) {
        r.SetIsPayload();
        return true;
    };
}

// ---------------------------------------------------------------------------
// Fresh request

TEST(PayloadRequest, FreshRequestHoldsTheInitialValues)
{
    const PayloadRequest request(L"DeviceStore");
    EXPECT_EQ(L"DeviceStore", W(request.GetType()));
    EXPECT_EQ(L"", W(request.GetDestination()));
    EXPECT_EQ(L"", W(request.GetDestinationCertFile()));
    EXPECT_EQ(L"", W(request.GetAuxText()));
    EXPECT_EQ(L"", W(request.GetData()));
    EXPECT_EQ(L"", W(request.GetAuthType()));
    // Zero stands for a time-out that was not set. The setters refuse zero, so a record cannot be
    // brought back to this state through them.
    EXPECT_EQ(0, request.GetTransferTimeout());
    EXPECT_EQ(0, request.GetConnectTimeout());
    EXPECT_FALSE(request.IsPayload());
    EXPECT_FALSE(request.IsCertVerifyAgainstRootCA());
    EXPECT_FALSE(request.IsSendReliably());
    // The unset mark here is -1, unlike the time-outs, so code that reads the type must not take 0
    // to mean "not set".
    EXPECT_EQ(-1, request.GetKelmType());
    EXPECT_FALSE(request.IsInternal());
    EXPECT_FALSE(request.HasAuthType());
    EXPECT_EQ(0, request.GetRequestHeaderCount());
    EXPECT_EQ(0, request.GetResponseHeaderNeededCount());
    // The type alone is not enough: data and destination are still empty, and each of them is
    // required.
    EXPECT_FALSE(request.IsValid());
}

// ---------------------------------------------------------------------------
// Destination

TEST(PayloadRequest, SetDestination)
{
    struct Case {
        const char* label;
        CString destination;
        bool accepted;
        bool internal;
    };
    const Case cases[] = {
        {"empty", L"", false, false},
        {"upper", L"INTERNAL", true, true},
        {"lower", L"internal", true, true},
        {"mixed", L"InTeRnAl", true, true},
        {"host name", L"server.example", true, false},
        {"address", L"10.0.0.1", true, false},
        {"trailing blank", L"INTERNAL ", true, false},
        {"prefix", L"INTERNA", true, false},
        {"longer", L"INTERNALS", true, false},
        {"zero inside", WithZero(L"INTERNAL", L"x"), true, false},
        {"dotted capital I", L"\u0130NTERNAL", true, false},
    };
    for (const Case& c : cases) {
        PayloadRequest request(L"T");
        // An earlier value is put in first so that a refusal can be told from an overwrite.
        // Without it, the refused empty text and an untouched record would both read back as
        // empty.
        ASSERT_TRUE(request.SetDestination(L"before"));
        EXPECT_EQ(c.accepted, request.SetDestination(c.destination)) << c.label;
        EXPECT_EQ(c.accepted ? W(c.destination) : L"before", W(request.GetDestination())) << c.label;
        // For the refused row this also shows that the kept value "before" still decides the
        // answer.
        EXPECT_EQ(c.internal, request.IsInternal()) << c.label;
    }
}

// ---------------------------------------------------------------------------
// Reliable sending: only an internal payload, and it stays internal

TEST(PayloadRequest, ReliableSendingRule)
{
    // One row is a short history: the set-up steps bring the record into a state, a single step is
    // then tried, and the last three fields give its answer and the state it leaves behind. A
    // refused step must leave flag and destination as they were.
    struct Case {
        const char* label;
        std::vector<Step> setUp;  // each must be accepted
        Step step;
        bool accepted;
        bool reliablyAfter;
        const wchar_t* destinationAfter;
    };
    // Reliable sending needs both conditions, and the order in which they were met does not
    // matter. With INTERNAL alone or the payload mark alone the call is refused. Once it is on,
    // the lock works from the other side: SetDestination, which would normally accept
    // "server.example", now refuses it, while another spelling of INTERNAL is still taken and
    // stored as written.
    const Case cases[] = {
        {"fresh", {}, Reliably(true), false, false, L""},
        {"internal alone", {Destination(L"INTERNAL")}, Reliably(true), false, false, L"INTERNAL"},
        {"payload alone", {Payload()}, Reliably(true), false, false, L""},
        {"payload to a host",
         {Destination(L"server.example"), Payload()},
         Reliably(true),
         false,
         false,
         L"server.example"},
        {"internal payload", {Destination(L"INTERNAL"), Payload()}, Reliably(true), true, true, L"INTERNAL"},
        {"payload then internal", {Payload(), Destination(L"INTERNAL")}, Reliably(true), true, true, L"INTERNAL"},
        {"lower-case internal payload", {Destination(L"internal"), Payload()}, Reliably(true), true, true, L"internal"},
        {"adaptor's own order",
         {[](PayloadRequest& r) {
              r.SetData(L"<p/>");
              return true;
          },
          Payload(), Destination(L"INTERNAL")},
         Reliably(true),
         true,
         true,
         L"INTERNAL"},
        // Once set, the destination stays the framework.
        {"then host",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(L"server.example"),
         false,
         true,
         L"INTERNAL"},
        {"then INTERNALS",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(L"INTERNALS"),
         false,
         true,
         L"INTERNAL"},
        {"then empty",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(L""),
         false,
         true,
         L"INTERNAL"},
        {"then zero inside",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(WithZero(L"INTERNAL", L"server.example")),
         false,
         true,
         L"INTERNAL"},
        {"then internal lower",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(L"internal"),
         true,
         true,
         L"internal"},
        {"then internal mixed",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Destination(L"iNtErNaL"),
         true,
         true,
         L"iNtErNaL"},
        {"set twice", {Destination(L"INTERNAL"), Payload(), Reliably(true)}, Reliably(true), true, true, L"INTERNAL"},
        // Clearing is accepted in every state, and frees the destination again.
        {"clear fresh", {}, Reliably(false), true, false, L""},
        {"clear host", {Destination(L"server.example")}, Reliably(false), true, false, L"server.example"},
        {"clear internal payload", {Destination(L"INTERNAL"), Payload()}, Reliably(false), true, false, L"INTERNAL"},
        {"clear when set",
         {Destination(L"INTERNAL"), Payload(), Reliably(true)},
         Reliably(false),
         true,
         false,
         L"INTERNAL"},
        {"host after clearing",
         {Destination(L"INTERNAL"), Payload(), Reliably(true), Reliably(false)},
         Destination(L"server.example"),
         true,
         false,
         L"server.example"},
    };
    for (const Case& c : cases) {
        PayloadRequest request(L"T");
        // A set-up step that is refused ends the whole test function, not just this row, because
        // ASSERT_TRUE returns from it. Later rows then do not run, so look at the first failing
        // label before the others.
        for (const Step& step : c.setUp)
            ASSERT_TRUE(step(request)) << c.label;
        // The step runs once, before the state is read. Calling it again in a later check could
        // change the outcome, for example by clearing the flag a second time.
        EXPECT_EQ(c.accepted, c.step(request)) << c.label;
        EXPECT_EQ(c.reliablyAfter, request.IsSendReliably()) << c.label;
        EXPECT_EQ(c.destinationAfter, W(request.GetDestination())) << c.label;
        // The record never holds reliable sending to anything but the framework.
        if (request.IsSendReliably()) {
            // Checked for rows of both kinds, those where the step switched the flag on and those
            // where it was on already and a change of destination was refused.
            EXPECT_TRUE(request.IsInternal()) << c.label;
            EXPECT_TRUE(request.IsPayload()) << c.label;
        }
    }
}

// ---------------------------------------------------------------------------
// Authentication type

TEST(PayloadRequest, SetAuthTypeAcceptsTheFourTypesInAnyCase)
{
    struct Case {
        const char* label;
        CString text;
        // One field carries two expectations: null means that the text is refused, anything else
        // is the upper-case spelling expected from CanonicalAuthType.
        const wchar_t* wire;  // nullptr: refused
    };
    const Case cases[] = {
        {"device lower", L"device", L"DEVICE"},
        {"DEVICE", L"DEVICE", L"DEVICE"},
        {"Both", L"Both", L"BOTH"},
        {"none", L"none", L"NONE"},
        {"uSeR", L"uSeR", L"USER"},
        {"empty", L"", nullptr},
        {"other word", L"ANY", nullptr},
        {"prefix", L"DEV", nullptr},
        {"longer", L"DEVICES", nullptr},
        {"leading blank", L" USER", nullptr},
        {"zero inside", WithZero(L"USER", L"X"), nullptr},
        {"dotless i", L"DEV\u0131CE", nullptr},
        {"dotted capital I", L"DEV\u0130CE", nullptr},
    };
    for (const Case& c : cases) {
        // A new record for each row keeps an accepted type from an earlier row from showing up
        // where a refusal should leave the field empty.
        PayloadRequest request(L"T");
        EXPECT_EQ(c.wire != nullptr, request.SetAuthType(c.text)) << c.label;
        EXPECT_EQ(c.wire != nullptr, request.HasAuthType()) << c.label;
        // Stored as given, in its own case.
        EXPECT_EQ(c.wire ? W(c.text) : L"", W(request.GetAuthType())) << c.label;

        // The sender finds the same type, in the spelling the wire accepts.
        const CString wire = MessageTransportProps::CanonicalAuthType(c.text);
        // For a text that is no known type the canonical form is empty. "Both" gives BOTH, while
        // "DEV" gives the empty text.
        EXPECT_EQ(c.wire ? c.wire : L"", W(wire)) << c.label;
        MessageTransportProps transport;
        // Passing the canonical text on ties the two classes together: what the request accepts,
        // the transport takes, and the empty result for a refused text is refused there too. If
        // one list of types is changed without the other, this line fails.
        EXPECT_EQ(c.wire != nullptr, transport.SetAuthType(wire)) << c.label;
    }
}

TEST(PayloadRequest, RefusedAuthTypeKeepsTheEarlierOne)
{
    PayloadRequest request(L"T");
    ASSERT_TRUE(request.SetAuthType(L"none"));
    EXPECT_FALSE(request.SetAuthType(L"NOBODY"));
    EXPECT_FALSE(request.SetAuthType(L""));
    // "none" is a type in its own right and not the absence of one, so HasAuthType answers true
    // for it. A record without a type holds the empty text, and a refused call, even with empty
    // text, does not bring that state back.
    EXPECT_TRUE(request.HasAuthType());
    EXPECT_EQ(L"none", W(request.GetAuthType()));
}

// ---------------------------------------------------------------------------
// Time-outs

TEST(PayloadRequest, TimeoutsMustBePositive)
{
    struct Case {
        int milliseconds;
        bool accepted;
    };
    // The limit lies between 0 and 1, and both sides of it are tried along with the two ends of
    // int. INT_MAX is accepted, so code that adds to a time-out has to allow for overflow.
    const Case cases[] = {{0, false}, {-1, false}, {INT_MIN, false}, {1, true}, {INT_MAX, true}};
    for (const Case& c : cases) {
        PayloadRequest request(L"T");
        // The two starting values differ on purpose: after a refusal the getters must give back 7
        // and 9, so a getter that reads the other field would be noticed.
        ASSERT_TRUE(request.SetTransferTimeout(7));
        ASSERT_TRUE(request.SetConnectTimeout(9));
        EXPECT_EQ(c.accepted, request.SetTransferTimeout(c.milliseconds)) << c.milliseconds;
        EXPECT_EQ(c.accepted, request.SetConnectTimeout(c.milliseconds)) << c.milliseconds;
        EXPECT_EQ(c.accepted ? c.milliseconds : 7, request.GetTransferTimeout()) << c.milliseconds;
        EXPECT_EQ(c.accepted ? c.milliseconds : 9, request.GetConnectTimeout()) << c.milliseconds;
    }
}

// ---------------------------------------------------------------------------
// Headers

TEST(PayloadRequest, HeadersWithEmptyNamesAreRefused)
{
    PayloadRequest request(L"T");
    // The name decides, not the value: an empty name is refused whatever comes with it, and the
    // counts below show that nothing was appended.
    EXPECT_FALSE(request.AddRequestHeader(L"", L"value"));
    EXPECT_FALSE(request.AddResponseHeaderNeeded(L""));
    EXPECT_EQ(0, request.GetRequestHeaderCount());
    EXPECT_EQ(0, request.GetResponseHeaderNeededCount());

    // An empty value is fine as long as there is a name. GetRequestHeader returns the same empty
    // text for this header as for one that does not exist, so the count or the look-up by index is
    // needed to tell them apart.
    EXPECT_TRUE(request.AddRequestHeader(L"X-Empty", L""));
    EXPECT_TRUE(request.AddRequestHeader(L"X-Empty", L"again"));  // no check for duplicates
    EXPECT_TRUE(request.AddResponseHeaderNeeded(L"ETag"));
    EXPECT_TRUE(request.AddResponseHeaderNeeded(L"ETag"));
    EXPECT_EQ(2, request.GetRequestHeaderCount());
    EXPECT_EQ(2, request.GetResponseHeaderNeededCount());
}

TEST(PayloadRequest, HeaderLookups)
{
    PayloadRequest request(L"T");
    ASSERT_TRUE(request.AddRequestHeader(L"Content-Type", L"text/xml"));
    ASSERT_TRUE(request.AddRequestHeader(L"X-Id", L"1"));
    ASSERT_TRUE(request.AddRequestHeader(L"X-Id", L"2"));
    // This name is longer than X-Id and differs from it only behind the zero. A comparison that
    // stopped at the zero would find the header of value "1" when asked for this one.
    ASSERT_TRUE(request.AddRequestHeader(WithZero(L"X-Id", L"tail"), L"3"));
    ASSERT_TRUE(request.AddResponseHeaderNeeded(L"ETag"));

    struct ByName {
        CString name;
        const wchar_t* value;
    };
    const ByName byName[] = {
        {L"X-Id", L"1"},  // the first of two
        {L"Content-Type", L"text/xml"},
        {L"content-type", L""},  // names are compared exactly
        {L"X-I", L""},
        {L"", L""},
        {WithZero(L"X-Id", L"tail"), L"3"},
    };
    // The failure message uses c_str() and so ends at the zero: a failure of the last row is
    // reported as plain X-Id, like the first row.
    for (const ByName& c : byName)
        EXPECT_EQ(c.value, W(request.GetRequestHeader(c.name))) << W(c.name).c_str();

    struct At {
        int index;
        bool found;
        const wchar_t* name;
        const wchar_t* value;
    };
    // Four request headers give the valid indexes 0 to 3. Row 2 reaches the second X-Id, which the
    // look-up by name cannot, and row 4 is the first index past the end.
    const At at[] = {
        {0, true, L"Content-Type", L"text/xml"},
        {2, true, L"X-Id", L"2"},
        {-1, false, L"", L""},
        {4, false, L"", L""},  // the count
        {INT_MIN, false, L"", L""},
        {INT_MAX, false, L"", L""},
    };
    for (const At& c : at) {
        // The outputs start with a leftover text because a failed look-up has to clear them. With
        // empty variables, a method that simply returned false would pass as well.
        CString name = L"stale", value = L"stale";
        EXPECT_EQ(c.found, request.GetRequestHeaderAt(c.index, name, value)) << c.index;
        EXPECT_EQ(c.name, W(name)) << c.index;
        EXPECT_EQ(c.value, W(value)) << c.index;

        CString wanted = L"stale";
        // The list of needed response headers holds a single entry, so here only index 0 is in
        // range. Index 2 is found in one list and missing in the other, which shows that each
        // look-up is bounded by its own count.
        const bool inRange = c.index == 0;
        EXPECT_EQ(inRange, request.GetResponseHeaderNeededAt(c.index, wanted)) << c.index;
        EXPECT_EQ(inRange ? L"ETag" : L"", W(wanted)) << c.index;
    }
}

// ---------------------------------------------------------------------------
// Validation

TEST(PayloadRequest, IsValid)
{
    struct Case {
        const char* label;
        const wchar_t* type;
        const wchar_t* data;
        // Null leaves SetDestination uncalled, while the empty text calls it and is refused. Both
        // leave the destination empty and the record invalid.
        const wchar_t* destination;  // nullptr: never set
        bool valid;
    };
    // Type, data and destination are the three parts a valid request needs, and a row that lacks
    // one of them fails. Time-outs are not among them: the first row is valid with both still 0.
    const Case cases[] = {
        {"complete, time-outs 0", L"T", L"<p/>", L"INTERNAL", true},
        {"to a host", L"T", L"<p/>", L"server.example", true},
        {"no type", L"", L"<p/>", L"INTERNAL", false},
        {"no data", L"T", L"", L"INTERNAL", false},
        {"data but no destination", L"T", L"<p/>", nullptr, false},
        {"destination refused", L"T", L"<p/>", L"", false},
        {"nothing but a type", L"T", L"", nullptr, false},
    };
    for (const Case& c : cases) {
        PayloadRequest request(c.type);
        request.SetData(c.data);
        // The answer of the setter is not asserted, since one row counts on a refusal. What
        // matters here is the verdict of IsValid on the state that remains.
        if (c.destination != nullptr)
            request.SetDestination(c.destination);
        EXPECT_EQ(c.valid, request.IsValid()) << c.label;
    }
}

TEST(PayloadRequest, RefusedSettersCannotMakeAValidRequestInvalid)
{
    PayloadRequest request(L"T");
    request.SetData(L"<p/>");
    ASSERT_TRUE(request.SetDestination(L"INTERNAL"));
    ASSERT_TRUE(request.IsValid());
    // The record is complete at this point, and each of the six calls is refused for its own
    // reason. A setter that stored first and checked afterwards could, with the empty destination
    // for instance, turn the final verdict to false.
    EXPECT_FALSE(request.SetTransferTimeout(-5));
    EXPECT_FALSE(request.SetConnectTimeout(-5));
    EXPECT_FALSE(request.SetDestination(L""));
    EXPECT_FALSE(request.AddRequestHeader(L"", L"v"));
    EXPECT_FALSE(request.AddResponseHeaderNeeded(L""));
    EXPECT_FALSE(request.SetAuthType(L"bad"));
    EXPECT_TRUE(request.IsValid());
}

TEST(PayloadRequest, LargeDataIsKept)
{
    // The constructor repeats one character: 4 * 1024 * 1024 = 4,194,304 times x, far more than a
    // fixed buffer for a log line would hold.
    const CString data(L'x', 4 * 1024 * 1024);
    PayloadRequest request(L"T");
    request.SetData(data);
    ASSERT_TRUE(request.SetDestination(L"INTERNAL"));
    EXPECT_EQ(data.GetLength(), request.GetData().GetLength());
    EXPECT_TRUE(request.IsValid());
    // The search includes the label before the data and the line break after it. A dump that cut
    // the data short would lack the break right behind the last x, so finding this text proves
    // that the whole of it was written.
    EXPECT_NE(std::wstring::npos, W(request.Dump()).find(L"\tRequestData: " + W(data) + L"\n"));
}

// ---------------------------------------------------------------------------
// Copies

TEST(PayloadRequest, CopiesCarryEveryFieldAndAreIndependent)
{
    PayloadRequest original(L"T");
    ASSERT_TRUE(original.SetDestination(L"INTERNAL"));
    original.SetDestinationCertFile(L"c.pem");
    original.SetAuxText(L"aux");
    original.SetData(L"d");
    ASSERT_TRUE(original.SetAuthType(L"user"));
    ASSERT_TRUE(original.SetTransferTimeout(10));
    ASSERT_TRUE(original.SetConnectTimeout(20));
    original.SetIsPayload();
    original.SetCertVerifyAgainstRootCA(true);
    // This has to come after the destination and the payload mark, because the setter checks both
    // at the moment of the call.
    ASSERT_TRUE(original.SetSendReliably(true));
    ASSERT_TRUE(original.AddRequestHeader(L"A", L"1"));
    ASSERT_TRUE(original.AddResponseHeaderNeeded(L"B"));
    original.SetKelmType(13);

    // The target starts with a type of its own, so an assignment that left old values in place
    // would show in the comparison of the dumps.
    PayloadRequest assigned(L"other");
    assigned = original;
    const PayloadRequest constructed(original);
    // The cast gives both list entries the same type. One object is const and the other is not,
    // and a braced list in a range-for does not compile with two different pointer types.
    for (const PayloadRequest* r : {static_cast<const PayloadRequest*>(&assigned), &constructed}) {
        // Equal dumps cover the fields that are printed. The auxiliary text, the authentication
        // type and the Kelm type are not part of the dump, so they are compared one by one below;
        // a new field left out of the dump needs its own line here.
        EXPECT_EQ(W(original.Dump()), W(r->Dump()));
        EXPECT_EQ(L"aux", W(r->GetAuxText()));
        EXPECT_EQ(L"user", W(r->GetAuthType()));
        EXPECT_EQ(13, r->GetKelmType());
    }
    // The original is changed after the copying, once in a list and once in a text. If the copy
    // shared its header list, its count would now be 2.
    ASSERT_TRUE(original.AddRequestHeader(L"C", L"3"));
    original.SetData(L"changed");
    EXPECT_EQ(1, assigned.GetRequestHeaderCount());
    EXPECT_EQ(L"d", W(assigned.GetData()));
}

// ---------------------------------------------------------------------------
// Dump

TEST(PayloadRequest, DumpOfAFreshRequest)
{
    // Empty fields keep their label and the blank after the colon, so the lines for these fields
    // do not depend on what is set. Header lines are different: with no headers there are none,
    // and the text ends after SendReliably.
    EXPECT_EQ(L"RequestType: DeviceStore\n"
              L"\tRequestIsPayload: no\n"
              L"\tRequestIsCertVerifyAgainstRootCA: no\n"
              L"\tRequestDestination: \n"
              L"\tRequestDestinationCertFile: \n"
              L"\tRequestTransferTimeout: 0 ms\n"
              L"\tRequestConnectTimeout: 0 ms\n"
              L"\tRequestData: \n"
              L"\tSendReliably: no\n",
              W(PayloadRequest(L"DeviceStore").Dump()));
    // Written without checking the record: an empty type too.
    EXPECT_EQ(0u, W(PayloadRequest(L"").Dump()).find(L"RequestType: \n\tRequestIsPayload: no\n"));
}

TEST(PayloadRequest, DumpOfAFullRequest)
{
    PayloadRequest request(L"DeviceStore");
    ASSERT_TRUE(request.SetDestination(L"internal"));
    request.SetDestinationCertFile(L"C:\\certs\\root.pem");
    request.SetAuxText(L"not shown");
    // The percent signs show that the data goes into the dump as plain text. Were it used as a
    // format string, %s and %d would be taken as placeholders for arguments that do not exist.
    request.SetData(L"100% %s %d \u00e9");
    ASSERT_TRUE(request.SetAuthType(L"DEVICE"));
    ASSERT_TRUE(request.SetTransferTimeout(30000));
    ASSERT_TRUE(request.SetConnectTimeout(5000));
    request.SetIsPayload();
    request.SetCertVerifyAgainstRootCA(true);
    ASSERT_TRUE(request.SetSendReliably(true));
    ASSERT_TRUE(request.AddRequestHeader(L"Content-Type", L"text/xml"));
    ASSERT_TRUE(request.AddRequestHeader(L"X-Empty", L""));
    ASSERT_TRUE(request.AddResponseHeaderNeeded(L"ETag"));
    ASSERT_TRUE(request.AddResponseHeaderNeeded(L"Date"));
    request.SetKelmType(424242);

    // Each header list is numbered from 0 in the order of adding. The values set above for the
    // auxiliary text, the authentication type and the Kelm type must not turn up, and since the
    // whole text is compared, an extra line would fail as surely as a missing one.
    EXPECT_EQ(L"RequestType: DeviceStore\n"
              L"\tRequestIsPayload: yes\n"
              L"\tRequestIsCertVerifyAgainstRootCA: yes\n"
              L"\tRequestDestination: internal\n"
              L"\tRequestDestinationCertFile: C:\\certs\\root.pem\n"
              L"\tRequestTransferTimeout: 30000 ms\n"
              L"\tRequestConnectTimeout: 5000 ms\n"
              L"\tRequestData: 100% %s %d \u00e9\n"
              L"\tSendReliably: yes\n"
              L"\tRequestHeader[0]: hName: Content-Type, hValue: text/xml\n"
              L"\tRequestHeader[1]: hName: X-Empty, hValue: \n"
              L"\tResponseHeaderNeeded[0]: hName: ETag\n"
              L"\tResponseHeaderNeeded[1]: hName: Date\n",
              W(request.Dump()));
}

}  // namespace
