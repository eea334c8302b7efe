// The message property model: records to and from the three-column BSTR table.
#include "vornadaptor/messageprops.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "support/ole_alloc_counter.h"

namespace {

using Cells = std::array<std::wstring, 3>;
using Rows = std::vector<Cells>;

// A cell given as nullptr stays a null BSTR.
struct RawRow {
    // The pointers are borrowed. MakeTable copies each text into a BSTR owned by the table, so
    // they need to live just until the table is built, and the tests pass string literals.
    const wchar_t* kind;
    const wchar_t* name;
    const wchar_t* value;
};

// Builds a BSTR table by hand, independent of the code under test.
void MakeTable(CComSafeArray<BSTR>& table, const std::vector<RawRow>& rows, LONG columnLower = 0, LONG rowLower = 0)
{
    // Dimension 1 is the column and dimension 2 the row, so a cell is addressed as {column, row},
    // in the same order as these bounds. A SAFEARRAYBOUND holds the element count first and the
    // lower bound second: {3, 0} means columns 0 to 2.
    SAFEARRAYBOUND bounds[2] = {{3, columnLower}, {static_cast<ULONG>(rows.size()), rowLower}};
    // A fatal gtest assertion needs a function that returns void, and it leaves just this
    // function. The calling test carries on with the table as it stands.
    ASSERT_EQ(S_OK, table.Create(bounds, 2));
    for (size_t r = 0; r < rows.size(); ++r) {
        const wchar_t* cells[3] = {rows[r].kind, rows[r].name, rows[r].value};
        for (LONG c = 0; c < 3; ++c) {
            // SafeArrayCreate zeroes the cells, so a skipped one stays a null BSTR. A cell given
            // as L"" takes the other path and becomes an allocated BSTR of length 0, which lets a
            // test tell the two inputs of a reader apart.
            if (cells[c] == nullptr)
                continue;
            // SafeArrayPutElement stores a copy of the BSTR. This temporary therefore keeps
            // ownership of its own text and frees it at the end of each pass, while the table
            // frees the copy.
            CComBSTR text(cells[c]);
            LONG index[2] = {columnLower + c, rowLower + static_cast<LONG>(r)};
            ASSERT_EQ(S_OK, SafeArrayPutElement(table.m_psa, index, text.m_str));
        }
    }
}

// Reads a table the library wrote, checking the shape every table must have.
Rows ReadTable(SAFEARRAY* table)
{
    // The checks here are EXPECT rather than ASSERT because a function that returns a value cannot
    // use a fatal assertion. After a mismatch the reading goes on and the test is marked as
    // failed.
    Rows rows;
    EXPECT_EQ(2u, SafeArrayGetDim(table));
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(table, &type));
    EXPECT_EQ(VT_BSTR, type);
    // Starting at -1 keeps a failed bound call from looking right: the lower bounds are expected
    // to be 0, and an upper row bound left at -1 means that the loop below reads no row.
    LONG lower1 = -1, upper1 = -1, lower2 = -1, upper2 = -1;
    SafeArrayGetLBound(table, 1, &lower1);
    SafeArrayGetUBound(table, 1, &upper1);
    SafeArrayGetLBound(table, 2, &lower2);
    SafeArrayGetUBound(table, 2, &upper2);
    EXPECT_EQ(0, lower1);
    EXPECT_EQ(2, upper1);
    EXPECT_EQ(0, lower2);
    for (LONG r = 0; r <= upper2; ++r) {
        Cells cells;
        for (LONG c = 0; c < 3; ++c) {
            // The owner has to be new for each cell. SafeArrayGetElement writes a freshly
            // allocated BSTR to the address it is given without freeing what was there, so reusing
            // one CComBSTR would leak the previous text and fail the allocation check in TearDown.
            CComBSTR text;
            LONG index[2] = {c, r};
            EXPECT_EQ(S_OK, SafeArrayGetElement(table, index, &text.m_str));
            // A null BSTR and an empty one both end up as an empty string, so comparing Rows
            // cannot tell them apart. The length is passed explicitly to keep text that follows a
            // zero character.
            if (text.m_str != nullptr)
                cells[c].assign(text.m_str, text.Length());
        }
        rows.push_back(cells);
    }
    return rows;
}

// Readable test names from a case's label.
template <class Case>
std::string LabelName(const ::testing::TestParamInfo<Case>& info)
{
    // gtest accepts just letters, digits and underscores in a parameterized test's name, so "port
    // zero" becomes port_zero. Names must also be unique within a suite, so two labels may not
    // differ in punctuation or spaces alone. The cast to unsigned char keeps isalnum defined for
    // negative char values.
    std::string name;
    for (const char* p = info.param.label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Copies by length, not up to the first zero, so a body such as the four characters a, 0, b, ü
// arrives whole. The std::wstring result lets EXPECT_EQ compare contents, where two raw wide
// pointers would be compared by address.
std::wstring W(const CString& text)
{
    return std::wstring(text.GetString(), text.GetLength());
}

// Every test checks that what it allocated through OLE automation was freed,
// once, by the end of the test.
class MessageProps : public ::testing::Test {
protected:
    // TearDown runs after the test body has returned, when the tables, strings and messages local
    // to it have been destroyed. What the report still finds outstanding was therefore leaked. A
    // table kept in a fixture member would still be alive here and would be counted against the
    // test.
    void TearDown() override
    {
        const orva::test::OleAllocReport report = m_allocations.finish();
        EXPECT_TRUE(report.clean()) << report.describe();
    }

    // As a fixture member the scope is constructed before the test body starts and destroyed after
    // TearDown, so it spans everything a test allocates.
    orva::test::OleAllocScope m_allocations;
};

// The arguments of SetAll run type, protocol, port, authentication type, path, while the table
// writes the authentication type before the port. Several tests rely on these values, among them
// the port 443 and the path /api/store, so a change here has to be followed there.
MessageTransportProps SampleTransport()
{
    MessageTransportProps transport;
    EXPECT_TRUE(transport.SetAll(L"DeviceStore", L"HTTPS", 443, L"DEVICE", L"/api/store"));
    return transport;
}

// Builds a request that passes the deep validation: it is sent reliably, which requires both the
// payload flag set here and the internal flag, which is on by default. Written as a combined table
// it gives 16 rows: 5 for the transport, 8 fixed request rows, 2 request headers and 1 wanted
// response header.
MessageRequest SampleRequest()
{
    MessageRequest request(L"DeviceStore");
    request.SetTransport(SampleTransport());
    request.SetDestination(L"INTERNAL");
    // Quotes, printf conversions and non-ASCII letters have to reach the table unchanged. A writer
    // that used the body as a format string would alter the %s and %d.
    request.SetData(L"<x a=\"1\">%s %d \u00e9\u20ac</x>");
    request.SetTransferTimeout(30000);
    request.SetConnectTimeout(5000);
    request.SetIsPayload(true);
    request.SetSendReliably(true);
    request.SetKelmType(13);
    request.AddRequestHeader(L"Content-Type", L"text/xml");
    // A header with an empty value is still a header: it gets its own row and is counted when the
    // table is read back.
    request.AddRequestHeader(L"X-Empty", L"");
    request.AddResponseHeaderNeeded(L"ETag");
    return request;
}

// ---------------------------------------------------------------------------
// Row layout as written

TEST_F(MessageProps, TransportTableRows)
{
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, SampleTransport().TransportPropsToTable(table));
    // The row order is part of what is checked, since Rows is compared element by element. The
    // extra parentheses around the expected value are needed because the preprocessor would
    // otherwise split the braced list into macro arguments at its commas.
    EXPECT_EQ((Rows{{L"PROP", L"MSG_TYPE", L"DeviceStore"},
                    {L"PROP", L"MSG_PROTOCOL", L"HTTPS"},
                    {L"PROP", L"MSG_AUTH_TYPE", L"DEVICE"},
                    {L"PROP", L"MSG_PORT", L"443"},
                    {L"PROP", L"MSG_DST_PATH", L"/api/store"}}),
              ReadTable(table));
}

TEST_F(MessageProps, FreshTransportWritesEmptyFieldsAndPortMinusOne)
{
    CComSafeArray<BSTR> table;
    // Writing does not validate. An untouched transport still yields all five rows, with -1
    // standing for a port that was never set. The request reader refuses such a table, as the
    // "port never set" case shows, so a successful write does not promise that the result can be
    // read.
    ASSERT_EQ(S_OK, MessageTransportProps().TransportPropsToTable(table));
    EXPECT_EQ((Rows{{L"PROP", L"MSG_TYPE", L""},
                    {L"PROP", L"MSG_PROTOCOL", L""},
                    {L"PROP", L"MSG_AUTH_TYPE", L""},
                    {L"PROP", L"MSG_PORT", L"-1"},
                    {L"PROP", L"MSG_DST_PATH", L""}}),
              ReadTable(table));
}

TEST_F(MessageProps, RequestTableWithoutHeadersHasEightRows)
{
    // The rows show the defaults of a new request: internal is on, payload and reliable sending
    // are off, both time-outs are 0 and the kelm type is -1. The type T given here has no row,
    // because the type is written with the transport rows.
    MessageRequest request(L"T");
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, request.RequestToTable(table));
    EXPECT_EQ((Rows{{L"PROP", L"MSG_DST_IPDNS", L""},
                    {L"PROP", L"MSG_REQ_DATA", L""},
                    {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"0"},
                    {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"0"},
                    {L"PROP", L"MSG_REQ_IS_INTERNAL", L"YES"},
                    {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"NO"},
                    {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"NO"},
                    {L"PROP", L"MSG_REQ_KELMTYPE", L"-1"}}),
              ReadTable(table));
    // The count covers the request's own rows, without the five transport rows that
    // ToCombinedPropertyTable puts in front: 8 here, where the combined table of a request without
    // headers has 13.
    EXPECT_EQ(8, request.GetRowCount());
}

TEST_F(MessageProps, CombinedTableWithoutHeadersStartsWithTransportRows)
{
    MessageRequest request(L"DeviceStore");
    request.SetTransport(SampleTransport());
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, request.ToCombinedPropertyTable(table));
    Rows rows = ReadTable(table);
    // This has to be fatal: the range and the index 12 used below would reach past the end of a
    // shorter result. The 13 rows are 5 transport rows at 0 to 4 and 8 request rows at 5 to 12.
    ASSERT_EQ(13u, rows.size());
    CComSafeArray<BSTR> transport;
    ASSERT_EQ(S_OK, request.GetTransport().TransportPropsToTable(transport));
    EXPECT_EQ(ReadTable(transport), Rows(rows.begin(), rows.begin() + 5));
    EXPECT_EQ((Cells{L"PROP", L"MSG_DST_IPDNS", L""}), rows[5]);
    EXPECT_EQ((Cells{L"PROP", L"MSG_REQ_KELMTYPE", L"-1"}), rows[12]);
}

TEST_F(MessageProps, CombinedTableWithHeadersEndsWithWantedResponseHeader)
{
    MessageRequest request = SampleRequest();
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, request.ToCombinedPropertyTable(table));
    Rows rows = ReadTable(table);
    // 5 transport rows, 8 request rows, 2 request headers and 1 wanted response header make 16.
    // The assertion also guards the iterator arithmetic below, which skips the first 5.
    ASSERT_EQ(16u, rows.size());
    // Header rows follow the fixed rows, with the request headers in the order they were added and
    // the wanted response headers last. A wanted header is just a name, so its value cell is
    // empty.
    EXPECT_EQ((Rows{{L"PROP", L"MSG_DST_IPDNS", L"INTERNAL"},
                    {L"PROP", L"MSG_REQ_DATA", L"<x a=\"1\">%s %d \u00e9\u20ac</x>"},
                    {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"30000"},
                    {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"5000"},
                    {L"PROP", L"MSG_REQ_IS_INTERNAL", L"YES"},
                    {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"YES"},
                    {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"YES"},
                    {L"PROP", L"MSG_REQ_KELMTYPE", L"13"},
                    {L"HEADER_REQ", L"Content-Type", L"text/xml"},
                    {L"HEADER_REQ", L"X-Empty", L""},
                    {L"HEADER_RESP", L"ETag", L""}}),
              Rows(rows.begin() + 5, rows.end()));
}

TEST_F(MessageProps, ResponseTableRows)
{
    MessageResponse response;
    response.SetType(L"DeviceStoreReply");
    response.SetData(L"<ok/>");
    response.SetHttpCode(200);
    response.SetTavRetCode(-7);
    response.SetTavRetStr(L"done");
    response.AddHeader(L"ETag", L"abc");
    // The same name is added twice on purpose. The response keeps both entries, the second with an
    // empty value, and writes a row for each instead of merging them.
    response.AddHeader(L"ETag", L"");
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, response.ToPropertyTable(table));
    EXPECT_EQ((Rows{{L"PROP", L"MSG_TYPE", L"DeviceStoreReply"},
                    {L"PROP", L"MSG_RESP_DATA", L"<ok/>"},
                    {L"PROP", L"MSG_RESP_HTTP_CODE", L"200"},
                    {L"PROP", L"MSG_RESP_TAV_RET_CODE", L"-7"},
                    {L"PROP", L"MSG_RESP_TAV_RET_STR", L"done"},
                    {L"HEADER_RESP", L"ETag", L"abc"},
                    {L"HEADER_RESP", L"ETag", L""}}),
              ReadTable(table));
    // Five fixed rows and two header rows. The count grows with each header added, including a
    // repeated name.
    EXPECT_EQ(7, response.GetRowCount());
}

// The writers create the table they fill; one that already holds an array is
// refused and left as it was.
TEST_F(MessageProps, WritersRefuseATableThatIsNotEmpty)
{
    MessageRequest request = SampleRequest();
    MessageResponse response;
    using Writer = HRESULT (*)(const MessageRequest&, const MessageResponse&, CComSafeArray<BSTR>&);
    // Lambdas without captures convert to plain function pointers, so four methods with different
    // receivers can share one signature. Each lambda uses the message it needs and ignores the
    // other. A new writer can be covered by adding one entry.
    const Writer writers[] = {
        [](const MessageRequest& q, const MessageResponse&, CComSafeArray<BSTR>& t) {
            return q.GetTransport().TransportPropsToTable(t);
        },
        [](const MessageRequest& q, const MessageResponse&, CComSafeArray<BSTR>& t) { return q.RequestToTable(t); },
        [](const MessageRequest& q, const MessageResponse&, CComSafeArray<BSTR>& t) {
            return q.ToCombinedPropertyTable(t);
        },
        [](const MessageRequest&, const MessageResponse& p, CComSafeArray<BSTR>& t) { return p.ToPropertyTable(t); },
    };
    for (Writer writer : writers) {
        CComSafeArray<BSTR> table;
        MakeTable(table, {{L"PROP", L"MSG_TYPE", L"kept"}});
        // The pointer and the rows are both compared afterwards: the pointer shows that the array
        // was not replaced by a new one, and the rows show that it was not overwritten in place.
        SAFEARRAY* before = table.m_psa;
        EXPECT_EQ(E_INVALIDARG, writer(request, response, table));
        EXPECT_EQ(before, table.m_psa);
        EXPECT_EQ((Rows{{L"PROP", L"MSG_TYPE", L"kept"}}), ReadTable(table));
    }
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(MessageProps, RequestRoundTripKeepsEveryField)
{
    const MessageRequest written = SampleRequest();
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, written.ToCombinedPropertyTable(table));

    // The reading side starts with an empty type, so the type compared below can have come just
    // from the table.
    MessageRequest read(L"");
    ASSERT_EQ(S_OK, read.FromPropertyTable(table));
    EXPECT_EQ(W(written.GetType()), W(read.GetType()));
    EXPECT_EQ(W(written.GetDestination()), W(read.GetDestination()));
    EXPECT_EQ(W(written.GetData()), W(read.GetData()));
    EXPECT_EQ(30000, read.GetTransferTimeout());
    EXPECT_EQ(5000, read.GetConnectTimeout());
    EXPECT_TRUE(read.IsInternal());
    EXPECT_TRUE(read.IsPayload());
    EXPECT_TRUE(read.IsSendReliably());
    EXPECT_EQ(13, read.GetKelmType());
    const MessageTransportProps& transport = read.GetTransport();
    // One MSG_TYPE row feeds two places, the request's own type, compared above, and the type of
    // its transport. A reader that filled one of them would fail here or there.
    EXPECT_EQ(L"DeviceStore", W(transport.GetType()));
    EXPECT_EQ(L"HTTPS", W(transport.GetProtocol()));
    EXPECT_EQ(L"DEVICE", W(transport.GetAuthType()));
    EXPECT_EQ(L"/api/store", W(transport.GetDstPath()));
    EXPECT_EQ(443, transport.GetPort());
    ASSERT_EQ(2, read.GetRequestHeaderCount());
    CString name, value;
    ASSERT_TRUE(read.GetRequestHeaderAt(0, name, value));
    EXPECT_EQ(L"Content-Type", W(name));
    EXPECT_EQ(L"text/xml", W(value));
    ASSERT_TRUE(read.GetRequestHeaderAt(1, name, value));
    EXPECT_EQ(L"X-Empty", W(name));
    EXPECT_EQ(L"", W(value));
    ASSERT_EQ(1, read.GetResponseHeaderNeededCount());
    ASSERT_TRUE(read.GetResponseHeaderNeededAt(0, name));
    EXPECT_EQ(L"ETag", W(name));

    // The tables are really counted: each cell is a BSTR of its own.
    EXPECT_GE(m_allocations.report().bstrAllocations, 2u * 3u * 16u);

    // Written again, the record gives the same table.
    CComSafeArray<BSTR> again;
    ASSERT_EQ(S_OK, read.ToCombinedPropertyTable(again));
    EXPECT_EQ(ReadTable(table), ReadTable(again));
}

TEST_F(MessageProps, ResponseRoundTripKeepsEveryField)
{
    MessageResponse written;
    written.SetType(L"Reply");
    written.SetData(CString(L"a\0b\u00fc", 4));  // a zero inside the body survives
    written.SetHttpCode(404);
    written.SetTavRetCode(0);
    written.SetTavRetStr(L"not found");
    written.AddHeader(L"A", L"1");
    written.AddHeader(L"B", L"");
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, written.ToPropertyTable(table));

    MessageResponse read;
    ASSERT_EQ(S_OK, read.FromPropertyTable(table));
    EXPECT_EQ(L"Reply", W(read.GetType()));
    // The expected string needs its length too. Built from the pointer alone it would stop at the
    // zero and hold the single character a.
    EXPECT_EQ(std::wstring(L"a\0b\u00fc", 4), W(read.GetData()));
    EXPECT_EQ(404, read.GetHttpCode());
    EXPECT_EQ(0, read.GetTavRetCode());
    // A return code of 0 counts as present, because an unset code is held as -1. Testing the code
    // for being non-zero would lose this case.
    EXPECT_TRUE(read.HasTavRetCode());
    EXPECT_EQ(L"not found", W(read.GetTavRetStr()));
    ASSERT_EQ(2, read.GetHeaderCount());
    EXPECT_EQ(L"1", W(read.GetHeader(L"A")));
    EXPECT_TRUE(read.HasHeader(L"B"));
    EXPECT_EQ(L"", W(read.GetHeader(L"B")));
}

// The response writer's own output with an empty body reads back: an empty body
// is a reply, and refusing it would lose the codes and headers after it.
TEST_F(MessageProps, ResponseWithEmptyBodyReadsBack)
{
    MessageResponse written;
    written.SetType(L"Reply");
    written.SetHttpCode(204);
    written.SetTavRetCode(0);
    written.AddHeader(L"H", L"v");
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, written.ToPropertyTable(table));

    MessageResponse read;
    // The old body shows that an empty MSG_RESP_DATA row overwrites what was there. The text row
    // MSG_RESP_TAV_RET_STR behaves differently: an empty value there leaves the earlier text in
    // place, as ResponseReaderValuesAndPartialRead checks.
    read.SetData(L"stale");
    ASSERT_EQ(S_OK, read.FromPropertyTable(table));
    EXPECT_EQ(L"", W(read.GetData()));
    EXPECT_EQ(204, read.GetHttpCode());
    EXPECT_EQ(0, read.GetTavRetCode());
    EXPECT_TRUE(read.HasHeader(L"H"));
}

// ---------------------------------------------------------------------------
// Request reader: one row changed or added to a valid combined table

struct RequestRowCase {
    const char* label;
    RawRow row;  // replaces the row with the same kind and name, else is appended
    HRESULT expected;
};

// The 13 rows of a combined table without headers, with values that the reader accepts. Because
// this base reads with S_OK, a failing case can be put down to the one row it changes. Reliable
// sending and payload are both off, so turning on the first alone breaks the rule that ties them
// together.
std::vector<RawRow> ValidRequestRows()
{
    return {
        {L"PROP", L"MSG_TYPE", L"T"},
        {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
        {L"PROP", L"MSG_AUTH_TYPE", L"NONE"},
        {L"PROP", L"MSG_PORT", L"80"},
        {L"PROP", L"MSG_DST_PATH", L"/p"},
        {L"PROP", L"MSG_DST_IPDNS", L"INTERNAL"},
        {L"PROP", L"MSG_REQ_DATA", L"d"},
        {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"0"},
        {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"0"},
        {L"PROP", L"MSG_REQ_IS_INTERNAL", L"YES"},
        {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"NO"},
        {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"NO"},
        {L"PROP", L"MSG_REQ_KELMTYPE", L"-1"},
    };
}

// Takes the rows by value, so the caller's list is unchanged and calls can be chained to alter
// several rows. Kinds and names are compared by content and case: {PROP, MSG_PORT, 0} replaces the
// valid port row, while {PROP, msg_type, T} matches nothing and becomes a 14th row.
std::vector<RawRow> WithRow(std::vector<RawRow> rows, const RawRow& changed)
{
    for (RawRow& row : rows) {
        // The null checks come first because constructing a std::wstring from a null pointer is
        // undefined. A case with a null kind or name therefore matches no row and is appended.
        if (changed.kind && changed.name && row.kind && row.name && std::wstring(row.kind) == changed.kind &&
            std::wstring(row.name) == changed.name) {
            row = changed;
            return rows;
        }
    }
    rows.push_back(changed);
    return rows;
}

// Deriving from MessageProps gives every parameterized case its own allocation check, so a reader
// that leaks on one of its failure paths fails under that case's name.
class RequestReaderRows : public MessageProps, public ::testing::WithParamInterface<RequestRowCase> {};

TEST_P(RequestReaderRows, Reads)
{
    const RequestRowCase& c = GetParam();
    CComSafeArray<BSTR> table;
    MakeTable(table, WithRow(ValidRequestRows(), c.row));
    MessageRequest request(L"");
    EXPECT_EQ(c.expected, request.FromPropertyTable(table)) << c.label;
}

// The rules differ from row to row. The internal and payload flags must be exactly YES or NO,
// while a lower-case yes for reliable sending is accepted. The port has to be above 0, the
// time-outs must not be negative, and the kelm type needs a number within int: 2147483648 is one
// above the largest and -2147483649 one below the smallest. Names and kinds are matched with their
// case, a header's value may be null, and "send reliably without payload" has readable rows that
// break a rule between two of them.
const RequestRowCase kRequestRowCases[] = {
    {"valid table", {L"PROP", L"MSG_TYPE", L"T"}, S_OK},
    {"type empty", {L"PROP", L"MSG_TYPE", L""}, E_FAIL},
    {"protocol lower case", {L"PROP", L"MSG_PROTOCOL", L"http"}, E_FAIL},
    {"protocol HTTPS", {L"PROP", L"MSG_PROTOCOL", L"HTTPS"}, S_OK},
    {"auth type lower case", {L"PROP", L"MSG_AUTH_TYPE", L"device"}, E_FAIL},
    {"auth type USER", {L"PROP", L"MSG_AUTH_TYPE", L"USER"}, S_OK},
    {"port never set", {L"PROP", L"MSG_PORT", L"-1"}, E_FAIL},
    {"port zero", {L"PROP", L"MSG_PORT", L"0"}, E_FAIL},
    {"port not a number", {L"PROP", L"MSG_PORT", L"abc"}, E_FAIL},
    {"port empty", {L"PROP", L"MSG_PORT", L""}, E_FAIL},
    {"empty destination path", {L"PROP", L"MSG_DST_PATH", L""}, E_FAIL},
    {"negative transfer time-out", {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"-5"}, E_FAIL},
    {"negative connect time-out", {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"-1"}, E_FAIL},
    {"is internal lower case", {L"PROP", L"MSG_REQ_IS_INTERNAL", L"yes"}, E_FAIL},
    {"is internal empty", {L"PROP", L"MSG_REQ_IS_INTERNAL", L""}, E_FAIL},
    {"is payload not a flag", {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"1"}, E_FAIL},
    {"send reliably lower case", {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"yes"}, S_OK},
    {"send reliably without payload", {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"YES"}, E_FAIL},
    {"kelm type empty", {L"PROP", L"MSG_REQ_KELMTYPE", L""}, E_FAIL},
    {"kelm type not a number", {L"PROP", L"MSG_REQ_KELMTYPE", L"abc"}, E_FAIL},
    {"kelm type above range", {L"PROP", L"MSG_REQ_KELMTYPE", L"2147483648"}, E_FAIL},
    {"kelm type below range", {L"PROP", L"MSG_REQ_KELMTYPE", L"-2147483649"}, E_FAIL},
    {"unknown property", {L"PROP", L"MSG_RESP_DATA", L"x"}, E_FAIL},
    {"property name in lower case", {L"PROP", L"msg_type", L"T"}, E_FAIL},
    {"unknown kind", {L"HEADER", L"X", L"y"}, E_FAIL},
    {"kind in lower case", {L"prop", L"MSG_TYPE", L"T"}, E_FAIL},
    {"empty kind", {L"", L"MSG_TYPE", L"T"}, E_FAIL},
    {"null kind", {nullptr, L"MSG_TYPE", L"T"}, E_FAIL},
    {"empty name", {L"PROP", L"", L"T"}, E_FAIL},
    {"null name", {L"HEADER_REQ", nullptr, L"v"}, E_FAIL},
    {"null value of a header", {L"HEADER_REQ", L"X", nullptr}, S_OK},
    {"wanted response header with a value", {L"HEADER_RESP", L"X", L"ignored"}, S_OK},
};

INSTANTIATE_TEST_SUITE_P(Table, RequestReaderRows, ::testing::ValuesIn(kRequestRowCases), LabelName<RequestRowCase>);

struct KelmTypeCase {
    const wchar_t* text;
    int expected;
};

TEST_F(MessageProps, KelmTypeReadsTheLeadingNumber)
{
    // Leading blanks and trailing text are tolerated, so " 7" gives 7 and "12abc" gives 12. The
    // two int limits themselves are accepted, while the values one step beyond them are refused in
    // kRequestRowCases. Together they fix the edge of the range check.
    const KelmTypeCase cases[] = {
        {L"12abc", 12}, {L" 7", 7}, {L"-3", -3}, {L"2147483647", INT_MAX}, {L"-2147483648", INT_MIN},
    };
    for (const KelmTypeCase& c : cases) {
        CComSafeArray<BSTR> table;
        MakeTable(table, WithRow(ValidRequestRows(), {L"PROP", L"MSG_REQ_KELMTYPE", c.text}));
        MessageRequest request(L"");
        ASSERT_EQ(S_OK, request.FromPropertyTable(table)) << c.text;
        EXPECT_EQ(c.expected, request.GetKelmType()) << c.text;
    }
}

TEST_F(MessageProps, RequestReaderNumbersAndFlags)
{
    CComSafeArray<BSTR> table;
    std::vector<RawRow> rows = ValidRequestRows();
    rows = WithRow(rows, {L"PROP", L"MSG_PORT", L" 8080x"});
    rows = WithRow(rows, {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"12s"});
    // A time-out without digits reads as 0, the same as no number at all, and the table is still
    // accepted. The same kind of text in the port or kelm type row makes the read fail, so the
    // numeric rows cannot share one conversion rule.
    rows = WithRow(rows, {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"none"});
    rows = WithRow(rows, {L"PROP", L"MSG_REQ_IS_INTERNAL", L"NO"});
    // Accepted, but read as off, as the last check of this test shows. With the payload flag off
    // in the valid rows, reading it as on would make the final validation fail.
    rows = WithRow(rows, {L"PROP", L"MSG_REQ_SEND_RELIABLY", L"yes"});
    MakeTable(table, rows);
    MessageRequest request(L"");
    ASSERT_EQ(S_OK, request.FromPropertyTable(table));
    EXPECT_EQ(8080, request.GetTransport().GetPort());
    EXPECT_EQ(12, request.GetTransferTimeout());
    EXPECT_EQ(0, request.GetConnectTimeout());
    EXPECT_FALSE(request.IsInternal());
    EXPECT_FALSE(request.IsSendReliably());
}

TEST_F(MessageProps, RequestReaderKeepsRowsReadBeforeAFailure)
{
    CComSafeArray<BSTR> table;
    // Rows are applied one at a time in table order. The first two are stored, the third fails
    // because ftp is not an accepted protocol, and the fourth is not reached. Nothing is rolled
    // back, so after a failure a caller must not take the request to be unchanged.
    MakeTable(table, {{L"PROP", L"MSG_TYPE", L"Kept"},
                      {L"HEADER_REQ", L"H", L"v"},
                      {L"PROP", L"MSG_PROTOCOL", L"ftp"},
                      {L"PROP", L"MSG_REQ_DATA", L"never read"}});
    MessageRequest request(L"");
    EXPECT_EQ(E_FAIL, request.FromPropertyTable(table));
    EXPECT_EQ(L"Kept", W(request.GetType()));
    EXPECT_EQ(L"Kept", W(request.GetTransport().GetType()));
    EXPECT_EQ(L"v", W(request.GetRequestHeader(L"H")));
    EXPECT_EQ(L"", W(request.GetData()));
}

// A request table without the transport rows has no type and fails the final
// check, even though every row reads.
TEST_F(MessageProps, RequestTableAloneFailsValidation)
{
    MessageRequest written = SampleRequest();
    CComSafeArray<BSTR> table;
    ASSERT_EQ(S_OK, written.RequestToTable(table));
    MessageRequest read(L"");
    EXPECT_EQ(E_FAIL, read.FromPropertyTable(table));
    // The kelm type was stored although the call returned E_FAIL: the final check runs after the
    // rows have been applied, and it does not undo them.
    EXPECT_EQ(13, read.GetKelmType());
}

// ---------------------------------------------------------------------------
// Response reader

struct ResponseRowCase {
    const char* label;
    // The whole table, not a change to a valid one as in RequestRowCase. The response reader
    // demands no particular row, so a single row is enough to test one rule.
    std::vector<RawRow> rows;
    HRESULT expected;
};

class ResponseReaderRows : public MessageProps, public ::testing::WithParamInterface<ResponseRowCase> {};

TEST_P(ResponseReaderRows, Reads)
{
    const ResponseRowCase& c = GetParam();
    CComSafeArray<BSTR> table;
    MakeTable(table, c.rows);
    MessageResponse response;
    EXPECT_EQ(c.expected, response.FromPropertyTable(table)) << c.label;
}

// A lone header or body row reads with S_OK, so a response without a type is accepted as long as
// no row carries an empty one. An empty code is refused, unlike an empty body or an empty return
// text. HEADER_REQ is a kind of the request table and has no meaning to this reader.
const ResponseRowCase kResponseRowCases[] = {
    {"type empty", {{L"PROP", L"MSG_TYPE", L""}}, E_FAIL},
    {"type null", {{L"PROP", L"MSG_TYPE", nullptr}}, E_FAIL},
    {"http code empty", {{L"PROP", L"MSG_RESP_HTTP_CODE", L""}}, E_FAIL},
    {"tav code empty", {{L"PROP", L"MSG_RESP_TAV_RET_CODE", L""}}, E_FAIL},
    {"unknown property", {{L"PROP", L"MSG_REQ_DATA", L"x"}}, E_FAIL},
    {"request header kind", {{L"HEADER_REQ", L"H", L"v"}}, E_FAIL},
    {"unknown kind", {{L"RESP", L"MSG_TYPE", L"T"}}, E_FAIL},
    {"empty kind", {{L"", L"MSG_TYPE", L"T"}}, E_FAIL},
    {"null name", {{L"HEADER_RESP", nullptr, L"v"}}, E_FAIL},
    {"header with null value", {{L"HEADER_RESP", L"H", nullptr}}, S_OK},
    {"empty body", {{L"PROP", L"MSG_RESP_DATA", L""}}, S_OK},
    {"empty tav text", {{L"PROP", L"MSG_RESP_TAV_RET_STR", L""}}, S_OK},
    {"rows in any order",
     {{L"HEADER_RESP", L"H", L"v"}, {L"PROP", L"MSG_RESP_HTTP_CODE", L"200"}, {L"PROP", L"MSG_TYPE", L"T"}},
     S_OK},
};

INSTANTIATE_TEST_SUITE_P(Table, ResponseReaderRows, ::testing::ValuesIn(kResponseRowCases), LabelName<ResponseRowCase>);

TEST_F(MessageProps, ResponseWithOnlyATypeKeepsCodesUnset)
{
    CComSafeArray<BSTR> table;
    MakeTable(table, {{L"PROP", L"MSG_TYPE", L"Reply"}});
    MessageResponse response;
    ASSERT_EQ(S_OK, response.FromPropertyTable(table));
    EXPECT_EQ(L"Reply", W(response.GetType()));
    // -1 marks a code that no row has set, for both codes. The Has queries below depend on that
    // value, so changing the default would change their answers.
    EXPECT_EQ(-1, response.GetHttpCode());
    EXPECT_EQ(-1, response.GetTavRetCode());
    EXPECT_FALSE(response.HasHttpCode());
    EXPECT_FALSE(response.HasTavRetCode());
    EXPECT_FALSE(response.HasTavRetStr());
}

TEST_F(MessageProps, ResponseReaderValuesAndPartialRead)
{
    CComSafeArray<BSTR> table;
    // Rows 0 to 4 are applied, the empty type in row 5 ends the read, and row 6 is not reached. On
    // the way "abc" gives HTTP code 0 and " -2x" gives the return code -2, so text without digits
    // passes here where an empty code would fail.
    MakeTable(table, {{L"PROP", L"MSG_RESP_TAV_RET_STR", L""},
                      {L"PROP", L"MSG_RESP_HTTP_CODE", L"abc"},
                      {L"PROP", L"MSG_RESP_TAV_RET_CODE", L" -2x"},
                      {L"HEADER_RESP", L"H", L"1"},
                      {L"HEADER_RESP", L"H", L"2"},
                      {L"PROP", L"MSG_TYPE", L""},
                      {L"PROP", L"MSG_RESP_DATA", L"never read"}});
    MessageResponse response;
    response.SetTavRetStr(L"before");
    EXPECT_EQ(E_FAIL, response.FromPropertyTable(table));
    EXPECT_EQ(L"before", W(response.GetTavRetStr()));  // an empty text changes nothing
    EXPECT_EQ(0, response.GetHttpCode());
    // The code was read as 0, and 0 does not count as a present HTTP code. The return code follows
    // a different rule, under which 0 is present.
    EXPECT_FALSE(response.HasHttpCode());
    EXPECT_EQ(-2, response.GetTavRetCode());
    EXPECT_EQ(2, response.GetHeaderCount());
    EXPECT_EQ(L"1", W(response.GetHeader(L"H")));  // the first of a repeated name
    EXPECT_EQ(L"", W(response.GetData()));
}

// ---------------------------------------------------------------------------
// Tables the readers refuse before reading a row

enum class Shape {
    Null,
    VariantElements,
    IntElements,
    ByteVector,
    TwoColumns,
    FourColumns,
    OneDimension,
    ThreeDimensions,
    NoRows,
    RowsFromOne,
    // Left out of kShapeCases because ReaderShapes expects both messages to stay empty, while this
    // shape lets one row be read before the failure. RowsFromMinusOneFailOnTheLastRow covers it
    // instead.
    RowsFromMinusOne,
    ColumnsFromOne,
};

struct ShapeCase {
    const char* label;
    Shape shape;
    bool throws;       // CAtlException(E_INVALIDARG)
    HRESULT expected;  // when it does not throw
};

// Fills every BSTR cell that exists with texts of a valid response row.
void MakeShape(Shape shape, CComSafeArray<BSTR>& bstrTable, CComSafeArray<VARIANT>& variantTable,
               CComSafeArray<INT>& intTable, CComSafeArray<BYTE>& byteTable, SAFEARRAY*& result)
{
    // The result only borrows the array. One of the four owners passed in frees it, so they must
    // outlive its use, and the caller must not destroy it. Setting null first means that an
    // assertion that leaves early yields no stale pointer.
    result = nullptr;
    switch (shape) {
    case Shape::Null:
        return;
    case Shape::VariantElements: {
        // Three columns and one row, the shape of a proper table, so the element type is the one
        // thing wrong with it. The INT table below is built the same way.
        SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
        ASSERT_EQ(S_OK, variantTable.Create(bounds, 2));
        result = variantTable.m_psa;
        return;
    }
    case Shape::IntElements: {
        SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
        ASSERT_EQ(S_OK, intTable.Create(bounds, 2));
        result = intTable.m_psa;
        return;
    }
    case Shape::ByteVector:
        ASSERT_EQ(S_OK, byteTable.Create(12));
        result = byteTable.m_psa;
        return;
    default:
        break;
    }
    // The remaining shapes hold BSTR elements and differ in their bounds alone, so they share one
    // creation and fill path. Each pair is {element count, lower bound}: {2, -1} makes the rows -1
    // and 0, and {1, 1} makes the single row 1.
    std::vector<SAFEARRAYBOUND> bounds;
    switch (shape) {
    case Shape::TwoColumns:
        bounds = {{2, 0}, {1, 0}};
        break;
    case Shape::FourColumns:
        bounds = {{4, 0}, {1, 0}};
        break;
    case Shape::OneDimension:
        bounds = {{3, 0}};
        break;
    case Shape::ThreeDimensions:
        bounds = {{3, 0}, {1, 0}, {1, 0}};
        break;
    case Shape::NoRows:
        bounds = {{3, 0}, {0, 0}};
        break;
    case Shape::RowsFromOne:
        bounds = {{3, 0}, {1, 1}};
        break;
    case Shape::RowsFromMinusOne:
        bounds = {{3, 0}, {2, -1}};
        break;
    case Shape::ColumnsFromOne:
        bounds = {{3, 1}, {1, 0}};
        break;
    default:
        break;
    }
    ASSERT_EQ(S_OK, bstrTable.Create(bounds.data(), static_cast<UINT>(bounds.size())));
    // Put "PROP", "MSG_TYPE", "T" into every row that the bounds allow, column by column.
    LONG columnLower = 0, columnUpper = 0, rowLower = 0, rowUpper = -1;
    SafeArrayGetLBound(bstrTable.m_psa, 1, &columnLower);
    SafeArrayGetUBound(bstrTable.m_psa, 1, &columnUpper);
    // An array of one dimension has no row bounds to ask for, and the fill loop below is skipped
    // for it, which leaves its cells null. With no rows the upper bound is -1, so the loop ends
    // before it starts.
    if (bounds.size() >= 2) {
        SafeArrayGetLBound(bstrTable.m_psa, 2, &rowLower);
        SafeArrayGetUBound(bstrTable.m_psa, 2, &rowUpper);
    }
    // The fourth text is there for the table with four columns. The first three form a valid row
    // for either reader, so a reader that ignored the shape would store the type T and be caught
    // by the empty-type checks in the test.
    const wchar_t* texts[] = {L"PROP", L"MSG_TYPE", L"T", L"extra"};
    for (LONG r = rowLower; bounds.size() >= 2 && r <= rowUpper; ++r) {
        for (LONG c = columnLower; c <= columnUpper; ++c) {
            // Subtracting the lower bound turns a column index into a position in texts: with
            // columns from 1, the indices 1 to 3 select the texts 0 to 2.
            CComBSTR text(texts[c - columnLower]);
            // SafeArrayPutElement takes as many indices as the array has dimensions. The third one
            // is used by the three-dimensional table, whose last dimension has the single index 0,
            // and is ignored for two dimensions.
            LONG index[3] = {c, r, 0};
            ASSERT_EQ(S_OK, SafeArrayPutElement(bstrTable.m_psa, index, text.m_str));
        }
    }
    result = bstrTable.m_psa;
}

class ReaderShapes : public MessageProps, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ReaderShapes, RefusesBothReaders)
{
    const ShapeCase& c = GetParam();
    CComSafeArray<BSTR> bstrTable;
    CComSafeArray<VARIANT> variantTable;
    CComSafeArray<INT> intTable;
    CComSafeArray<BYTE> byteTable;
    SAFEARRAY* table = nullptr;
    MakeShape(c.shape, bstrTable, variantTable, intTable, byteTable, table);

    MessageResponse response;
    MessageRequest request(L"");
    if (c.throws) {
        // Each reader gets its own try block through the loop. With both calls in one block, the
        // exception from the first would skip the second and leave it untested.
        for (int reader = 0; reader < 2; ++reader) {
            try {
                if (reader == 0)
                    response.FromPropertyTable(table);
                else
                    request.FromPropertyTable(table);
                // Reached just when the call returned normally, so a reader that reports the
                // problem by HRESULT instead of throwing fails the test too.
                ADD_FAILURE() << c.label << ": no exception";
            } catch (const CAtlException& e) {
                EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(e)) << c.label;
            }
        }
    } else {
        EXPECT_EQ(c.expected, response.FromPropertyTable(table)) << c.label;
        EXPECT_EQ(c.expected, request.FromPropertyTable(table)) << c.label;
    }
    // Neither message may have taken anything from the refused table. For rows or columns that
    // start at 1, this also shows that the failure comes before the first value is stored.
    EXPECT_EQ(L"", W(response.GetType())) << c.label;
    EXPECT_EQ(L"", W(request.GetType())) << c.label;
}

// Two ways of refusing are kept apart. A null table or one whose elements are not BSTR raises an
// exception, while a BSTR table with unsuitable bounds returns an HRESULT. For the throwing cases
// the last field is not looked at, and S_OK there is a filler.
const ShapeCase kShapeCases[] = {
    {"null table", Shape::Null, true, S_OK},
    {"VARIANT elements", Shape::VariantElements, true, S_OK},
    {"INT elements", Shape::IntElements, true, S_OK},
    {"byte vector", Shape::ByteVector, true, S_OK},
    {"two columns", Shape::TwoColumns, false, E_FAIL},
    {"four columns", Shape::FourColumns, false, E_FAIL},
    {"one dimension", Shape::OneDimension, false, E_FAIL},
    {"three dimensions", Shape::ThreeDimensions, false, E_FAIL},
    {"no rows", Shape::NoRows, false, E_FAIL},
    // Rows and columns are addressed from 0: another lower bound shows as a bad
    // index of the safe-array functions, never as a read outside the array.
    {"rows from 1", Shape::RowsFromOne, false, DISP_E_BADINDEX},
    {"columns from 1", Shape::ColumnsFromOne, false, DISP_E_BADINDEX},
};

INSTANTIATE_TEST_SUITE_P(Table, ReaderShapes, ::testing::ValuesIn(kShapeCases), LabelName<ShapeCase>);

// With rows from -1 the rows 0.. that exist are read, then row 1 is outside.
TEST_F(MessageProps, RowsFromMinusOneFailOnTheLastRow)
{
    CComSafeArray<BSTR> bstrTable;
    CComSafeArray<VARIANT> variantTable;
    CComSafeArray<INT> intTable;
    CComSafeArray<BYTE> byteTable;
    SAFEARRAY* table = nullptr;
    MakeShape(Shape::RowsFromMinusOne, bstrTable, variantTable, intTable, byteTable, table);
    MessageResponse response;
    EXPECT_EQ(DISP_E_BADINDEX, response.FromPropertyTable(table));
    // The array has the rows -1 and 0. Row 0 supplied this type before the error, so a failed read
    // can leave values behind here as it does with a bad row.
    EXPECT_EQ(L"T", W(response.GetType()));
}

// The readers work on a copy: the caller's table is neither changed nor freed.
TEST_F(MessageProps, ReadersLeaveTheCallersTableAlone)
{
    CComSafeArray<BSTR> table;
    MakeTable(table, {{L"PROP", L"MSG_TYPE", L"T"}, {L"HEADER_RESP", L"H", L"v"}});
    const Rows before = ReadTable(table);
    MessageResponse response;
    ASSERT_EQ(S_OK, response.FromPropertyTable(table));
    // Reading into a used response does not reset it. The type is set again, but the header H is
    // added a second time, giving the count of 2 checked below. Code that wants the contents of
    // one table needs a new object for it.
    ASSERT_EQ(S_OK, response.FromPropertyTable(table));
    EXPECT_EQ(before, ReadTable(table));
    EXPECT_EQ(2, response.GetHeaderCount());  // a second read appends
}

// ---------------------------------------------------------------------------
// Row helpers

TEST_F(MessageProps, AppendPropertyRowsChecksRoomBeforeCopying)
{
    CComSafeArray<BSTR> source;
    ASSERT_EQ(S_OK, SampleTransport().TransportPropsToTable(source));
    CComSafeArray<BSTR> destination;
    // Thirteen rows, the size of a combined table without headers, with null cells that ReadTable
    // reports as empty. Any cell touched by the refused call would therefore show.
    MakeTable(destination, std::vector<RawRow>(13, RawRow{nullptr, nullptr, nullptr}));

    // The source has 5 rows, and 9 + 5 = 14 is one more than the 13 available. The call has to
    // find this out before it copies, since rows 9 to 12 would otherwise be filled already.
    int offset = 9;
    EXPECT_EQ(E_FAIL, AppendPropertyRows(source, destination, offset));
    EXPECT_EQ(9, offset);
    for (const Cells& row : ReadTable(destination))
        EXPECT_EQ((Cells{L"", L"", L""}), row);

    // The largest offset that fits: 8 + 5 = 13. On success the offset moves on to the row after
    // the last one copied, so a following append can use it directly. On failure it keeps its
    // value.
    offset = 8;
    ASSERT_EQ(S_OK, AppendPropertyRows(source, destination, offset));
    EXPECT_EQ(13, offset);
    Rows rows = ReadTable(destination);
    EXPECT_EQ(ReadTable(source), Rows(rows.begin() + 8, rows.end()));
    EXPECT_EQ((Cells{L"", L"", L""}), rows[7]);
}

TEST_F(MessageProps, AppendPropertyRowsRefusesUnfitTables)
{
    CComSafeArray<BSTR> threeColumns;
    MakeTable(threeColumns, {{L"PROP", L"A", L"1"}});
    CComSafeArray<BSTR> twoColumns;
    // Four rows leave plenty of room for the single source row, so the differing column count is
    // what has to cause the refusal.
    SAFEARRAYBOUND twoBounds[2] = {{2, 0}, {4, 0}};
    ASSERT_EQ(S_OK, twoColumns.Create(twoBounds, 2));
    CComSafeArray<BSTR> vector;
    ASSERT_EQ(S_OK, vector.Create(3));
    CComSafeArray<BSTR> empty;
    CComSafeArray<BSTR> roomy;
    MakeTable(roomy, std::vector<RawRow>(4, RawRow{nullptr, nullptr, nullptr}));

    struct Case {
        const char* label;
        // Pointers, so that the cases share the tables above instead of copying them. The check of
        // roomy after the loop then sees a write made by any case that used it as the destination.
        CComSafeArray<BSTR>* source;
        CComSafeArray<BSTR>* destination;
        int offset;
    };
    // The roomy table has the rows 0 to 3. Offset 4 lies just behind the last one, where even a
    // single row no longer fits, and -1 lies before the first.
    const Case cases[] = {
        {"column counts differ", &threeColumns, &twoColumns, 0},
        {"one-dimensional source", &vector, &roomy, 0},
        {"one-dimensional destination", &threeColumns, &vector, 0},
        {"empty source", &empty, &roomy, 0},
        {"empty destination", &threeColumns, &empty, 0},
        {"negative offset", &threeColumns, &roomy, -1},
        {"offset past the end", &threeColumns, &roomy, 4},
    };
    for (const Case& c : cases) {
        int offset = c.offset;
        EXPECT_EQ(E_FAIL, AppendPropertyRows(*c.source, *c.destination, offset)) << c.label;
        EXPECT_EQ(c.offset, offset) << c.label;
    }
    for (const Cells& row : ReadTable(roomy))
        EXPECT_EQ((Cells{L"", L"", L""}), row);
}

// Bounds that a count taken as the upper bound plus 1 misreads: a lower bound
// below 0 (rows that the copy would skip, or a negative count) and an upper
// bound of INT_MAX (a count that wraps).
TEST_F(MessageProps, AppendPropertyRowsRefusesBoundsItCannotCount)
{
    struct Case {
        const char* label;
        SAFEARRAYBOUND columns;
        SAFEARRAYBOUND rows;
        bool isSource;  // else the destination has these bounds
    };
    // With the count taken as the upper bound plus 1, one row at -2 gives -1, and the three rows
    // -1, 0 and 1 give 2, dropping a row. Four columns from -1 end at 2 and would pass for the
    // expected 3. Five destination rows from -1 would count as 4. One row at INT_MAX makes the
    // addition overflow. The lower bound has to be examined as well as the upper one.
    const Case cases[] = {
        {"source rows from -2, one row", {3, 0}, {1, -2}, true},
        {"source rows from -1, three rows", {3, 0}, {3, -1}, true},
        {"source columns from -1", {4, -1}, {1, 0}, true},
        {"source rows up to INT_MAX", {3, 0}, {1, INT_MAX}, true},
        {"source rows at INT_MIN", {3, 0}, {1, INT_MIN}, true},
        {"destination rows from -1", {3, 0}, {5, -1}, false},
        {"destination columns from -1", {4, -1}, {4, 0}, false},
        {"destination rows up to INT_MAX", {3, 0}, {1, INT_MAX}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CComSafeArray<BSTR> odd;
        SAFEARRAYBOUND bounds[2] = {c.columns, c.rows};
        ASSERT_EQ(S_OK, odd.Create(bounds, 2));
        // Cells that the safe-array functions can address hold a text; the
        // system cannot address a row at INT_MAX, which stays null.
        for (LONG r = 0; c.rows.lLbound < INT_MAX && r < static_cast<LONG>(c.rows.cElements); ++r) {
            for (LONG col = 0; col < static_cast<LONG>(c.columns.cElements); ++col) {
                CComBSTR text(L"X");
                // The loops count from 0 and the lower bound is added here, so a table with rows
                // from -1 starts with the index -1.
                LONG index[2] = {c.columns.lLbound + col, c.rows.lLbound + r};
                ASSERT_EQ(S_OK, SafeArrayPutElement(odd.m_psa, index, text.m_str));
            }
        }
        CComSafeArray<BSTR> regular;
        if (c.isSource)
            MakeTable(regular, std::vector<RawRow>(4, RawRow{nullptr, nullptr, nullptr}));
        else
            MakeTable(regular, {{L"PROP", L"A", L"1"}});

        // When the regular table is the destination it has four rows, so even the three-row source
        // would fit from here, 1 + 3 = 4, and lack of room is not what refuses it. A starting
        // value other than 0 also shows a reset of the offset.
        int offset = 1;
        const HRESULT hr = c.isSource ? AppendPropertyRows(odd, regular, offset)
                                      : AppendPropertyRows(regular, odd, offset);
        // Any failure code is accepted, because the bounds may be refused by different checks.
        // What matters is that the call fails, leaves the offset alone and writes nothing to a
        // regular destination.
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(1, offset);
        if (c.isSource) {
            for (const Cells& row : ReadTable(regular))
                EXPECT_EQ((Cells{L"", L"", L""}), row);
        }
    }
}

// The safe-array functions copy and free an element as the array's features
// say, whatever vartype the array records: a table whose features do not say
// BSTR alone is refused, never read as one.
TEST_F(MessageProps, TablesWhoseFeaturesDoNotSayBstrAreRefused)
{
    struct Case {
        const char* label;
        // Bits to remove from the array's features and bits to add to them. Each case uses one of
        // the two and leaves the other 0.
        USHORT clear;
        USHORT add;
    };
    const Case cases[] = {
        {"BSTR feature cleared", FADF_BSTR, 0},
        {"VARIANT feature added", 0, FADF_VARIANT},
        {"IUnknown feature added", 0, FADF_UNKNOWN},
        {"IDispatch feature added", 0, FADF_DISPATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CComSafeArray<BSTR> forged;
        // All cells are null. Had they held texts, a routine that followed the altered features
        // could treat a BSTR pointer as an interface or a VARIANT.
        MakeTable(forged, std::vector<RawRow>(2, RawRow{nullptr, nullptr, nullptr}));
        CComSafeArray<BSTR> regular;
        MakeTable(regular, std::vector<RawRow>(2, RawRow{nullptr, nullptr, nullptr}));
        VARTYPE type = VT_EMPTY;
        // Saved so that it can be put back before the pass ends. The array is destroyed with
        // forged, and the system frees its cells according to these features, so they have to be
        // the original ones by then.
        const USHORT features = forged.m_psa->fFeatures;
        forged.m_psa->fFeatures = static_cast<USHORT>((features & ~c.clear) | c.add);
        ASSERT_EQ(S_OK, SafeArrayGetVartype(forged.m_psa, &type));
        ASSERT_EQ(VT_BSTR, type);  // the vartype alone still says BSTR

        for (int reader = 0; reader < 2; ++reader) {
            try {
                MessageResponse response;
                MessageRequest request(L"");
                if (reader == 0)
                    response.FromPropertyTable(forged.m_psa);
                else
                    request.FromPropertyTable(forged.m_psa);
                ADD_FAILURE() << "reader " << reader << ": no exception";
            } catch (const CAtlException& e) {
                EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(e)) << "reader " << reader;
            }
        }
        CString kind, name, value;
        // The same unsuitable table is reported in three ways: the readers throw E_INVALIDARG, the
        // helpers for a single row return it, and AppendPropertyRows returns E_FAIL. Callers have
        // to match the function they use.
        EXPECT_EQ(E_INVALIDARG, GetPropertyRow(forged, 0, kind, name, value));
        EXPECT_EQ(E_INVALIDARG, PutPropertyRow(forged, 0, L"K", L"N", L"V"));
        int offset = 0;
        EXPECT_EQ(E_FAIL, AppendPropertyRows(forged, regular, offset));
        EXPECT_EQ(E_FAIL, AppendPropertyRows(regular, forged, offset));
        EXPECT_EQ(0, offset);

        // With its own features again the same table is an ordinary one.
        forged.m_psa->fFeatures = features;
        // The code changes from E_INVALIDARG to E_FAIL: the table itself is now accepted, and the
        // row is refused for its null kind. This shows that the features alone caused the refusals
        // above.
        EXPECT_EQ(E_FAIL, GetPropertyRow(forged, 0, kind, name, value));  // empty kind
        EXPECT_EQ(S_OK, AppendPropertyRows(forged, regular, offset));
        EXPECT_EQ(2, offset);
    }
}

TEST_F(MessageProps, RowHelpersReportTheSafeArrayFailure)
{
    CComSafeArray<BSTR> table;
    MakeTable(table, {{L"PROP", L"A", L"1"}, {L"", L"B", L"2"}, {L"PROP", nullptr, L"3"}});
    // Filled in beforehand so that the checks can tell an output that was written from one that
    // was left alone.
    CString kind = L"old", name = L"old", value = L"old";

    EXPECT_EQ(DISP_E_BADINDEX, GetPropertyRow(table, 3, kind, name, value));
    EXPECT_EQ(DISP_E_BADINDEX, GetPropertyRow(table, -1, kind, name, value));
    EXPECT_EQ(L"old", W(kind));
    EXPECT_EQ(DISP_E_BADINDEX, PutPropertyRow(table, 3, L"K", L"N", L"V"));

    // The columns are handled in order, and the first unfit one ends the call. The kind has been
    // overwritten with the empty text by then, while the name still holds its old value. After a
    // failure the outputs may thus be a mixture of new and old.
    EXPECT_EQ(E_FAIL, GetPropertyRow(table, 1, kind, name, value));  // empty kind
    EXPECT_EQ(L"", W(kind));
    EXPECT_EQ(L"old", W(name));
    // The kind is read and stored, then the null name ends the call, so the value is not touched.
    // Nothing is checked about the name, whose content after this failure should not be relied on.
    EXPECT_EQ(E_FAIL, GetPropertyRow(table, 2, kind, name, value));  // null name
    EXPECT_EQ(L"PROP", W(kind));
    EXPECT_EQ(L"old", W(value));
    EXPECT_EQ(S_OK, GetPropertyRow(table, 0, kind, name, value));
    EXPECT_EQ((Cells{L"PROP", L"A", L"1"}), (Cells{W(kind), W(name), W(value)}));

    // Writes over a row that already has cells. An empty value is allowed here, as a wanted
    // response header needs one, and the replaced BSTRs are covered by the allocation check at the
    // end of the test.
    ASSERT_EQ(S_OK, PutPropertyRow(table, 1, L"HEADER_REQ", L"X", L""));
    EXPECT_EQ((Cells{L"HEADER_REQ", L"X", L""}), ReadTable(table)[1]);
}

TEST_F(MessageProps, RowHelpersRefuseTablesTheyCannotAddress)
{
    CComSafeArray<BSTR> empty;
    CComSafeArray<BSTR> vector;
    ASSERT_EQ(S_OK, vector.Create(3));
    CComSafeArray<BSTR> cube;
    SAFEARRAYBOUND bounds[3] = {{3, 0}, {1, 0}, {1, 0}};
    ASSERT_EQ(S_OK, cube.Create(bounds, 3));
    // An owner that adopted an array through its out-parameter address holds
    // whatever arrived; VARIANT cells must not be read or written as BSTRs.
    CComSafeArray<BSTR> variants;
    // Three columns and two rows, as a proper table would have, so the element type is the one
    // reason to refuse it. The two-row BSTR table used with it below would fit exactly.
    SAFEARRAYBOUND variantBounds[2] = {{3, 0}, {2, 0}};
    *variants.GetSafeArrayPtr() = SafeArrayCreate(VT_VARIANT, 2, variantBounds);
    ASSERT_NE(nullptr, variants.m_psa);
    CString kind, name, value;
    // An owner without an array, one dimension, three dimensions and the wrong element type all
    // give the same E_INVALIDARG. It is distinct from the DISP_E_BADINDEX that a suitable table
    // gives for a row outside its bounds.
    for (CComSafeArray<BSTR>* table : {&empty, &vector, &cube, &variants}) {
        EXPECT_EQ(E_INVALIDARG, GetPropertyRow(*table, 0, kind, name, value));
        EXPECT_EQ(E_INVALIDARG, PutPropertyRow(*table, 0, L"K", L"N", L"V"));
    }
    CComSafeArray<BSTR> bstrs;
    MakeTable(bstrs, {{L"PROP", L"A", L"1"}, {L"PROP", L"B", L"2"}});
    int offset = 0;
    EXPECT_EQ(E_FAIL, AppendPropertyRows(variants, bstrs, offset));
    EXPECT_EQ(E_FAIL, AppendPropertyRows(bstrs, variants, offset));
    EXPECT_EQ(0, offset);
}

// ---------------------------------------------------------------------------
// MessageTransportProps setters

TEST_F(MessageProps, TransportSettersKeepTheirRules)
{
    struct Case {
        const char* label;
        bool (*set)(MessageTransportProps&);
        bool accepted;
    };
    // Protocols and authentication types are matched whole and with their case: http, Both and
    // "HTTP " with a trailing blank are refused. Ports start at 1. The empty path is accepted by
    // its setter although IsValid refuses a transport without one, so a setter's true does not
    // mean that the record is complete.
    const Case cases[] = {
        {"type empty", [](MessageTransportProps& t) { return t.SetType(L""); }, false},
        {"type", [](MessageTransportProps& t) { return t.SetType(L"X"); }, true},
        {"protocol http", [](MessageTransportProps& t) { return t.SetProtocol(L"http"); }, false},
        {"protocol HTTP ", [](MessageTransportProps& t) { return t.SetProtocol(L"HTTP "); }, false},
        {"protocol FTP", [](MessageTransportProps& t) { return t.SetProtocol(L"FTP"); }, false},
        {"protocol HTTP", [](MessageTransportProps& t) { return t.SetProtocol(L"HTTP"); }, true},
        {"protocol HTTPS", [](MessageTransportProps& t) { return t.SetProtocol(L"HTTPS"); }, true},
        {"auth Both", [](MessageTransportProps& t) { return t.SetAuthType(L"Both"); }, false},
        {"auth empty", [](MessageTransportProps& t) { return t.SetAuthType(L""); }, false},
        {"auth BOTH", [](MessageTransportProps& t) { return t.SetAuthType(L"BOTH"); }, true},
        {"auth NONE", [](MessageTransportProps& t) { return t.SetAuthType(L"NONE"); }, true},
        {"auth DEVICE", [](MessageTransportProps& t) { return t.SetAuthType(L"DEVICE"); }, true},
        {"auth USER", [](MessageTransportProps& t) { return t.SetAuthType(L"USER"); }, true},
        {"port 0", [](MessageTransportProps& t) { return t.SetPort(0); }, false},
        {"port -1", [](MessageTransportProps& t) { return t.SetPort(-1); }, false},
        {"port INT_MIN", [](MessageTransportProps& t) { return t.SetPort(INT_MIN); }, false},
        {"port 1", [](MessageTransportProps& t) { return t.SetPort(1); }, true},
        {"path empty", [](MessageTransportProps& t) { return t.SetDstPath(L""); }, true},
    };
    for (const Case& c : cases) {
        MessageTransportProps transport = SampleTransport();
        // Comparing the written tables covers all five fields at once, so a refused value that
        // disturbed a different field is caught as well. For an accepted value a difference is
        // expected, and the tables are not compared.
        CComSafeArray<BSTR> before;
        ASSERT_EQ(S_OK, transport.TransportPropsToTable(before));
        EXPECT_EQ(c.accepted, c.set(transport)) << c.label;
        CComSafeArray<BSTR> after;
        ASSERT_EQ(S_OK, transport.TransportPropsToTable(after));
        if (!c.accepted) {
            EXPECT_EQ(ReadTable(before), ReadTable(after)) << c.label;
        }
    }
}

TEST_F(MessageProps, SetAllChangesAllOrNothing)
{
    struct Case {
        const char* label;
        const wchar_t* type;
        const wchar_t* protocol;
        int port;
        const wchar_t* authType;
        bool accepted;
    };
    // Each refused case has one bad argument, and the others are valid and mostly differ from the
    // sample's values. An implementation that stored fields as it checked them would leave some
    // behind, for example the type T when the authentication type ALL is refused.
    const Case cases[] = {
        {"empty type", L"", L"HTTP", 80, L"NONE", false}, {"lower-case protocol", L"T", L"http", 80, L"NONE", false},
        {"port 0", L"T", L"HTTP", 0, L"NONE", false},     {"unknown auth type", L"T", L"HTTP", 80, L"ALL", false},
        {"all valid", L"T", L"HTTP", 80, L"NONE", true},
    };
    for (const Case& c : cases) {
        MessageTransportProps transport = SampleTransport();
        EXPECT_EQ(c.accepted, transport.SetAll(c.type, c.protocol, c.port, c.authType, L"/new")) << c.label;
        const bool changed = c.accepted;
        // With a refused call all five fields must still be the sample's, and with an accepted one
        // all five must be new. The path has no bad value among the cases, but it is checked too,
        // since it must not be stored when another argument is refused.
        EXPECT_EQ(changed ? L"T" : L"DeviceStore", W(transport.GetType())) << c.label;
        EXPECT_EQ(changed ? L"HTTP" : L"HTTPS", W(transport.GetProtocol())) << c.label;
        EXPECT_EQ(changed ? 80 : 443, transport.GetPort()) << c.label;
        EXPECT_EQ(changed ? L"NONE" : L"DEVICE", W(transport.GetAuthType())) << c.label;
        EXPECT_EQ(changed ? L"/new" : L"/api/store", W(transport.GetDstPath())) << c.label;
    }
}

TEST_F(MessageProps, TransportIsValidNeedsEveryField)
{
    MessageTransportProps transport;
    EXPECT_FALSE(transport.IsValid());
    EXPECT_EQ(L"-1", W(transport.GetPortString()));
    EXPECT_TRUE(SampleTransport().IsValid());
    // The setter takes the empty path and the record turns invalid as a whole. This is the way to
    // clear a field that was set before.
    MessageTransportProps noPath = SampleTransport();
    noPath.SetDstPath(L"");
    EXPECT_FALSE(noPath.IsValid());
    // Every field but the port is set, so the port alone decides: -1 from construction makes the
    // record invalid, and 1, the smallest value the setter takes, makes it valid.
    MessageTransportProps noPort;
    ASSERT_TRUE(noPort.SetType(L"T") && noPort.SetProtocol(L"HTTP") && noPort.SetAuthType(L"NONE") &&
                noPort.SetDstPath(L"/p"));
    EXPECT_FALSE(noPort.IsValid());
    ASSERT_TRUE(noPort.SetPort(1));
    EXPECT_TRUE(noPort.IsValid());
}

// ---------------------------------------------------------------------------
// MessageRequest

TEST_F(MessageProps, ValidateRequest)
{
    struct Case {
        const char* label;
        void (*change)(MessageRequest&);
        // The expected results of ValidateRequest(false) and ValidateRequest(true). The deep form
        // checks the transport in addition to the request's own fields, so it can be the stricter
        // one.
        bool shallow;
        bool deep;
    };
    // Just the fresh transport separates the two depths: the request's own fields are in order
    // while the transport is not. The sample is reliable, payload and internal, so taking away
    // either of the last two breaks the rule for reliable sending. The last case turns off all
    // three and is valid, which shows that the rule applies to reliable requests alone.
    const Case cases[] = {
        {"complete request", [](MessageRequest&) {}, true, true},
        {"empty type", [](MessageRequest& r) { r = MessageRequest(L""); }, false, false},
        {"fresh transport", [](MessageRequest& r) { r.SetTransport(MessageTransportProps()); }, true, false},
        {"negative transfer time-out", [](MessageRequest& r) { r.SetTransferTimeout(-1); }, false, false},
        {"negative connect time-out", [](MessageRequest& r) { r.SetConnectTimeout(-1); }, false, false},
        {"header without name", [](MessageRequest& r) { r.AddRequestHeader(L"", L"v"); }, false, false},
        {"reliable but not a payload", [](MessageRequest& r) { r.SetIsPayload(false); }, false, false},
        {"reliable but not internal", [](MessageRequest& r) { r.SetIsInternal(false); }, false, false},
        {"neither reliable nor internal",
         [](MessageRequest& r) {
             r.SetSendReliably(false);
             r.SetIsInternal(false);
             r.SetIsPayload(false);
         },
         true, true},
    };
    for (const Case& c : cases) {
        MessageRequest request = SampleRequest();
        c.change(request);
        EXPECT_EQ(c.shallow, request.ValidateRequest(false)) << c.label;
        EXPECT_EQ(c.deep, request.ValidateRequest(true)) << c.label;
    }
}

TEST_F(MessageProps, RequestHeaderLookups)
{
    MessageRequest request(L"T");
    // Accept and accept are different names, since the lookup respects case. For a repeated name
    // the lookup returns the entry added first, and the later one can be reached by its index.
    request.AddRequestHeader(L"Accept", L"first");
    request.AddRequestHeader(L"accept", L"lower");
    request.AddRequestHeader(L"Accept", L"second");

    EXPECT_EQ(L"first", W(request.GetRequestHeader(L"Accept")));
    EXPECT_EQ(L"lower", W(request.GetRequestHeader(L"accept")));
    EXPECT_EQ(L"", W(request.GetRequestHeader(L"ACCEPT")));
    // Three headers make 0 to 2 the valid indices. The extremes check that the range test itself
    // does not overflow for a negative or very large index.
    for (int index : {-1, 3, INT_MAX, INT_MIN}) {
        // Both start with text because a refused index has to clear them. A caller that ignores
        // the result then sees empty strings rather than the previous header.
        CString name = L"x", value = L"y";
        EXPECT_FALSE(request.GetRequestHeaderAt(index, name, value)) << index;
        EXPECT_TRUE(name.IsEmpty() && value.IsEmpty()) << index;
    }
    CString name, value;
    ASSERT_TRUE(request.GetRequestHeaderAt(2, name, value));
    EXPECT_EQ(L"second", W(value));

    CSimpleArray<CString> lines;
    // The lines are appended to what the list already holds: this entry stays at 0 and the three
    // headers follow at 1 to 3, in the order they were added and with repeated names kept. A
    // caller that reuses a list has to empty it first.
    ASSERT_TRUE(lines.Add(CString(L"kept")));
    request.GetRequestHeaderLines(lines);
    ASSERT_EQ(4, lines.GetSize());
    EXPECT_EQ(L"kept", W(lines[0]));
    EXPECT_EQ(L"Accept: first", W(lines[1]));
    EXPECT_EQ(L"Accept: second", W(lines[3]));
    CSimpleArray<CString> none;
    MessageRequest(L"T").GetRequestHeaderLines(none);
    EXPECT_EQ(0, none.GetSize());
}

TEST_F(MessageProps, CopiesAreIndependent)
{
    MessageRequest original = SampleRequest();
    MessageRequest copy(original);
    MessageRequest assigned(L"other");
    assigned = original;
    // The original is changed after both copies were made. If they shared the header list with it,
    // their count below would be 3 instead of 2.
    original.AddRequestHeader(L"Late", L"1");
    original.SetData(L"changed");
    for (const MessageRequest* r : {&copy, &assigned}) {
        EXPECT_EQ(2, r->GetRequestHeaderCount());
        EXPECT_EQ(L"DeviceStore", W(r->GetType()));
        EXPECT_EQ(443, r->GetTransport().GetPort());
        EXPECT_EQ(13, r->GetKelmType());
        EXPECT_TRUE(r->IsSendReliably());
    }

    MessageResponse response;
    response.SetType(L"R");
    response.AddHeader(L"H", L"v");
    MessageResponse responseCopy(response);
    response.AddHeader(L"I", L"w");
    EXPECT_EQ(1, responseCopy.GetHeaderCount());
    EXPECT_EQ(L"R", W(responseCopy.GetType()));
}

// ---------------------------------------------------------------------------
// MessageResponse

TEST_F(MessageProps, ResponseQueries)
{
    MessageResponse response;
    EXPECT_FALSE(response.HasHttpCode());
    EXPECT_FALSE(response.HasTavRetCode());
    EXPECT_FALSE(response.HasTavRetStr());
    // The two codes treat 0 differently. An HTTP code has to be above 0 to count as present, while
    // a return code of 0 is a result like any other and even -2 counts. For the return code just
    // -1, the unset value, means absent.
    response.SetHttpCode(0);
    response.SetTavRetCode(0);
    EXPECT_FALSE(response.HasHttpCode());
    EXPECT_TRUE(response.HasTavRetCode());
    response.SetHttpCode(1);
    response.SetTavRetCode(-2);
    response.SetTavRetStr(L"x");
    EXPECT_TRUE(response.HasHttpCode());
    EXPECT_TRUE(response.HasTavRetCode());
    EXPECT_TRUE(response.HasTavRetStr());

    response.AddHeader(L"Set-Cookie", L"a");
    response.AddHeader(L"Set-Cookie", L"b");
    EXPECT_EQ(L"a", W(response.GetHeader(L"Set-Cookie")));
    EXPECT_FALSE(response.HasHeader(L"set-cookie"));
    // With two headers stored, 2 is the first index past the end. As in the request, a refused
    // index clears both outputs.
    for (int index : {-1, 2}) {
        CString name = L"x", value = L"y";
        EXPECT_FALSE(response.GetHeaderAt(index, name, value)) << index;
        EXPECT_TRUE(name.IsEmpty() && value.IsEmpty()) << index;
    }
}

TEST_F(MessageProps, CompareTypeIgnoresCase)
{
    MessageResponse response;
    response.SetType(L"DeviceStoreReply");
    EXPECT_EQ(0, response.CompareType(L"devicestorereply"));
    // The sign tells how the response's type sorts against the argument, ignoring case. D comes
    // before E, so the result is negative. In the next check Device is a prefix of the longer
    // type, so the result is positive.
    EXPECT_LT(response.CompareType(L"E"), 0);
    EXPECT_GT(response.CompareType(L"Device"), 0);
    try {
        // A null argument is reported by an exception, since every int is a possible comparison
        // result. It carries E_FAIL, where the table readers throw E_INVALIDARG.
        response.CompareType(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const CAtlException& e) {
        EXPECT_EQ(E_FAIL, static_cast<HRESULT>(e));
    }
}

// ---------------------------------------------------------------------------
// Dumps

TEST_F(MessageProps, Dumps)
{
    // The dump of a transport that is not valid is empty, not a partial listing, so an empty text
    // in a log means an incomplete record.
    EXPECT_EQ(L"", W(MessageTransportProps().Dump()));
    EXPECT_EQ(L"RequestType: DeviceStore\n\tProtocol: HTTPS\n\tPort: 443\n\tAuthType: DEVICE\n"
              L"\tDestPath: /api/store",
              W(SampleTransport().Dump()));

    MessageRequest request = SampleRequest();
    // The percent sign has to come out as it is. A dump that passed the body on as a format string
    // would misread it.
    request.SetData(L"100%");
    // The part common to both forms of the dump. Dump(true) puts the five transport lines in front
    // of it. The kelm type and the flag for reliable sending do not appear in the text, and each
    // header line carries its index within its own list.
    const std::wstring body = L"RequestIsInternal: yes\nRequestIsPayload: yes\nRequestDestination: INTERNAL\n"
                              L"RequestTransferTimeout: 30000 ms\nRequestConnectTimeout: 5000 ms\nRequestData: 100%\n"
                              L"HeaderSend[0]: hName: Content-Type, hValue: text/xml\n"
                              L"HeaderSend[1]: hName: X-Empty, hValue: \n"
                              L"HeaderReturn[0]: hName: ETag\n";
    EXPECT_EQ(body, W(request.Dump(false)));
    EXPECT_EQ(L"RequestType: DeviceStore\nRequestProtocol: HTTPS\nRequestPort: 443\n"
              L"RequestAuthType: DEVICE\nRequestDstPath: /api/store\n" +
                  body,
              W(request.Dump(true)));
    // Dump(true) checks the transport too and gives nothing when that fails, while Dump(false)
    // leaves the transport aside and still describes the request.
    request.SetTransport(MessageTransportProps());
    EXPECT_EQ(L"", W(request.Dump(true)));  // fails the deep check
    EXPECT_EQ(body, W(request.Dump(false)));

    MessageResponse response;
    EXPECT_EQ(L"", W(response.Dump()));
    EXPECT_EQ(L"", W(response.DumpShort()));
    response.SetType(L"Reply");
    response.SetData(L"<ok/>");
    response.SetHttpCode(200);
    response.AddHeader(L"A", L"1");
    response.AddHeader(L"B", L"2");
    // The return code was not set and shows as -1, with an empty text after it. The full form
    // lists the codes and indents its lines with tabs. DumpShort leaves out the codes and the
    // tabs. Both put the body last and add no line break after it.
    EXPECT_EQ(L"RespType: Reply\n\tHttpResp: 200\n\tTAVCoreRet: -1\n\tTAVCoreRetStr: \n"
              L"\tRespHeader[0]: hName: A, hValue: 1\n\tRespHeader[1]: hName: B, hValue: 2\n"
              L"\tRespData: <ok/>",
              W(response.Dump()));
    EXPECT_EQ(L"RespType: Reply\nRespHeader[0]: hName: A, hValue: 1\n"
              L"RespHeader[1]: hName: B, hValue: 2\nRespData: <ok/>",
              W(response.DumpShort()));
}

// ---------------------------------------------------------------------------
// NameValuePair

TEST_F(MessageProps, NameValuePairIsEmptyWhenEitherTextIs)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        bool empty;
    };
    // One empty text is enough to make the pair count as empty, although the getters still return
    // the other one. A name with an empty value is therefore empty in this sense, so IsEmpty does
    // not tell whether a name is present.
    const Case cases[] = {{L"", L"", true}, {L"type", L"", true}, {L"", L"data", true}, {L"type", L"data", false}};
    for (const Case& c : cases) {
        NameValuePair pair(c.name, c.value);
        EXPECT_EQ(c.name, W(pair.GetName()));
        EXPECT_EQ(c.value, W(pair.GetValue()));
        EXPECT_EQ(c.empty, pair.IsEmpty());
    }
}

}  // namespace
