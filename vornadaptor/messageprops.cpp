/*
 * Turns message requests and responses into two-dimensional BSTR tables and back. A row holds
 * kind, name and value: PROP rows carry fixed fields, header rows one header each. Writers create
 * a table and fill it in order; a full request joins its transport rows and its own. Readers copy
 * the incoming table, check its shape and pass the rows to ApplyRow, where an unknown kind or name
 * ends the read. Request rules that span fields are checked after the last row, so rows may come
 * in any order.
 */
#include "vornadaptor/messageprops.h"

#include <climits>
#include <cwchar>
#include <sstream>
#include <string>

namespace {

const wchar_t kProp[] = L"PROP";
const wchar_t kHeaderReq[] = L"HEADER_REQ";
// Serves both directions: in a request the row names a header wanted back and its value is written
// empty, in a response it carries a received header with its value.
const wchar_t kHeaderResp[] = L"HEADER_RESP";

const wchar_t kMsgType[] = L"MSG_TYPE";
const wchar_t kMsgProtocol[] = L"MSG_PROTOCOL";
const wchar_t kMsgAuthType[] = L"MSG_AUTH_TYPE";
const wchar_t kMsgPort[] = L"MSG_PORT";
const wchar_t kMsgDstPath[] = L"MSG_DST_PATH";
const wchar_t kMsgDstIpDns[] = L"MSG_DST_IPDNS";
const wchar_t kMsgReqData[] = L"MSG_REQ_DATA";
const wchar_t kMsgReqTransferTimeout[] = L"MSG_REQ_TRANSFER_TIMEOUT";
const wchar_t kMsgReqConnectTimeout[] = L"MSG_REQ_CONNECT_TIMEOUT";
const wchar_t kMsgReqIsInternal[] = L"MSG_REQ_IS_INTERNAL";
const wchar_t kMsgReqIsPayload[] = L"MSG_REQ_IS_PAYLOAD";
const wchar_t kMsgReqSendReliably[] = L"MSG_REQ_SEND_RELIABLY";
const wchar_t kMsgReqKelmType[] = L"MSG_REQ_KELMTYPE";
const wchar_t kMsgRespData[] = L"MSG_RESP_DATA";
const wchar_t kMsgRespHttpCode[] = L"MSG_RESP_HTTP_CODE";
const wchar_t kMsgRespTavRetCode[] = L"MSG_RESP_TAV_RET_CODE";
const wchar_t kMsgRespTavRetStr[] = L"MSG_RESP_TAV_RET_STR";

const LONG kColumns = 3;
// The row counts must match the Row arrays in the writers. Too small a count makes
// SafeArrayPutElement refuse an index past the bounds; too large a one leaves blank rows, which
// GetPropertyRow rejects on reading.
const int kTransportRows = 5;
const int kRequestPropRows = 8;
const int kResponsePropRows = 5;

// Exact comparison: a text read from the wire may hold a zero character, which
// must not make it equal to a shorter key.
bool Is(const CString& text, const wchar_t* literal)
{
    // The lengths are compared first, so wmemcmp stays inside both texts. HTTP followed by a zero
    // character has length 5 and does not match the 4 characters of HTTP.
    return static_cast<size_t>(text.GetLength()) == std::wcslen(literal) &&
           std::wmemcmp(text.GetString(), literal, text.GetLength()) == 0;
}

// The exact spellings that SetAuthType stores. CanonicalAuthType returns one of these for input in
// another case.
const wchar_t* const kAuthTypes[] = {L"BOTH", L"NONE", L"DEVICE", L"USER"};

CString Decimal(int number)
{
    CString text;
    text.Format(L"%d", number);
    return text;
}

const wchar_t* UpperFlag(bool flag)
{
    // ParseYesNo accepts just these two spellings, so a change here has to be made there too. The
    // lower-case pair below serves the dump text and would not be read back.
    return flag ? L"YES" : L"NO";
}
const wchar_t* LowerFlag(bool flag)
{
    return flag ? L"yes" : L"no";
}

// A table whose cells can be read into and written from a BSTR with a
// column/row index pair. Anything else would make the safe-array functions copy
// the wrong number of bytes or read a third index. Those functions copy and
// free an element as the array's features say, whatever vartype it records:
// the features must say BSTR and nothing else, and the vartype agree.
bool IsBstrArray(SAFEARRAY* array)
{
    constexpr USHORT kElementKinds = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD;
    VARTYPE type = VT_EMPTY;
    // The null test has to come first because the feature bits are read straight from the
    // descriptor.
    return array != nullptr && (array->fFeatures & kElementKinds) == FADF_BSTR &&
           SUCCEEDED(::SafeArrayGetVartype(array, &type)) && type == VT_BSTR &&
           ::SafeArrayGetElemsize(array) == sizeof(BSTR);
}

bool IsCellTable(SAFEARRAY* array)
{
    return IsBstrArray(array) && ::SafeArrayGetDim(array) == 2;
}

// Number of elements of a dimension (1 = columns, 2 = rows), or -1.
LONG ElementCount(SAFEARRAY* array, UINT dimension)
{
    // Both bounds are inclusive: 0 to 2 gives 3 elements, and an empty dimension, 0 to -1, gives
    // 0.
    LONG lower = 0;
    LONG upper = 0;
    if (FAILED(::SafeArrayGetLBound(array, dimension, &lower)) ||
        FAILED(::SafeArrayGetUBound(array, dimension, &upper)))
        return -1;
    return upper - lower + 1;
}

// Counted as the upper bound plus 1: the tables this library builds start at 0.
// In 64 bits, so that an upper bound of INT_MAX does not wrap; -1 for a
// dimension with a lower bound below 0, whose count would skip its first
// elements or come out negative.
long long CountFromZero(SAFEARRAY* array, UINT dimension)
{
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(::SafeArrayGetLBound(array, dimension, &lower)) ||
        FAILED(::SafeArrayGetUBound(array, dimension, &upper)) || lower < 0)
        return -1;
    // Bounds 0 to 10 give 11. An empty dimension has the upper bound -1 and gives 0, which callers
    // must tell apart from the error value -1.
    return static_cast<long long>(upper) + 1;
}

HRESULT PutCell(SAFEARRAY* array, LONG column, LONG row, const CString& text)
{
    // An empty text is written as an empty BSTR, not as a null one.
    CComBSTR cell;
    // Allocating by length keeps zero characters inside the text. The null test below can then
    // mean only a failed allocation, since an empty text still yields a BSTR.
    cell.Attach(::SysAllocStringLen(text.GetString(), static_cast<UINT>(text.GetLength())));
    if (cell.m_str == nullptr)
        AtlThrow(E_OUTOFMEMORY);
    LONG index[2] = {column, row};
    // The array stores its own copy of the string; the one made here is freed by the CComBSTR on
    // return.
    return ::SafeArrayPutElement(array, index, cell.m_str);
}

HRESULT GetCell(SAFEARRAY* array, LONG column, LONG row, CString& text)
{
    LONG index[2] = {column, row};
    CComBSTR cell;
    // The array hands out a fresh copy of the element, which the CComBSTR owns and frees. When the
    // call fails, the caller's text keeps its old value.
    HRESULT hr = ::SafeArrayGetElement(array, index, &cell.m_str);
    if (FAILED(hr))
        return hr;
    // The whole BSTR, not up to its first zero character.
    if (cell.m_str == nullptr)
        text.Empty();
    else
        text.SetString(cell.m_str, static_cast<int>(cell.Length()));
    return S_OK;
}

// The readers work on a copy of what they are handed.
void CopyTable(SAFEARRAY* source, CComSafeArray<BSTR>& copy)
{
    // An array of the wrong kind is reported through AtlThrow, not as a return value, so callers
    // of the FromPropertyTable methods must be ready for both.
    if (!IsBstrArray(source))
        AtlThrow(E_INVALIDARG);
    HRESULT hr = copy.CopyFrom(source);
    if (FAILED(hr))
        AtlThrow(hr);
}

bool HasTableShape(CComSafeArray<BSTR>& table)
{
    // A table without rows is refused, as is one with more or fewer than three columns.
    return ::SafeArrayGetDim(table.m_psa) == 2 && ElementCount(table.m_psa, 1) == kColumns &&
           ElementCount(table.m_psa, 2) >= 1;
}

HRESULT CreateTable(CComSafeArray<BSTR>& table, int rows)
{
    if (table.m_psa != nullptr)
        return E_INVALIDARG;  // the caller's table would be lost
    SAFEARRAYBOUND bounds[2];
    // The first bound is the columns and the second the rows, matching the column/row index pairs
    // used for the cells. New cells hold null BSTRs until they are written.
    bounds[0].cElements = kColumns;
    bounds[0].lLbound = 0;
    bounds[1].cElements = static_cast<ULONG>(rows);
    bounds[1].lLbound = 0;
    return table.Create(bounds, 2);
}

// One fixed row waiting to be written. The value is held as a CString of its own because several
// values are temporaries, such as the text from Decimal; kind and name point at the constants
// above.
struct Row {
    const wchar_t* kind;
    const wchar_t* name;
    CString value;
};

template <size_t N>
HRESULT PutRows(CComSafeArray<BSTR>& table, LONG& row, const Row (&rows)[N])
{
    // The row number belongs to the caller and ends just past the last row written, so header rows
    // can follow directly: after the eight request properties it stands at 8. On failure it stays
    // at the row that failed.
    for (const Row& entry : rows) {
        HRESULT hr = PutPropertyRow(table, row, entry.kind, entry.name, entry.value);
        if (FAILED(hr))
            return hr;
        ++row;
    }
    return S_OK;
}

bool ParseYesNo(const CString& value, bool& flag)
{
    // The match is exact, so a lower-case yes fails. The flag keeps its earlier value on failure.
    if (Is(value, L"YES"))
        flag = true;
    else if (Is(value, L"NO"))
        flag = false;
    else
        return false;
    return true;
}

// One signed 32-bit decimal number; leading blanks are skipped and reading
// stops at the first character that does not belong to it.
bool ParseKelmType(const CString& value, int& number)
{
    std::wistringstream stream(std::wstring(value.GetString(), value.GetLength()));
    int parsed = 0;
    // Extraction also fails for a number outside the range of int, so 3000000000 is refused while
    // 13abc gives 13. Failure is thus distinct from a genuine 0, and the caller's number is left
    // alone.
    if (!(stream >> parsed))
        return false;
    number = parsed;
    return true;
}

int FindKey(const CSimpleMap<CString, CString>& map, const CString& key)
{
    // A linear search for the first match. CSimpleMap::Add appends without looking for an equal
    // key, so a repeated header stays in the map; lookup by name returns its first value, and the
    // later ones are reached by index. The comparison is case-sensitive.
    for (int i = 0; i < map.GetSize(); ++i) {
        if (map.GetKeyAt(i) == key)
            return i;
    }
    return -1;
}

bool GetPairAt(const CSimpleMap<CString, CString>& map, int index, CString& name, CString& value)
{
    // Both outputs are cleared for an index out of range, so no values from a previous call
    // linger. Callers can count up from 0 until this returns false.
    if (index < 0 || index >= map.GetSize()) {
        name.Empty();
        value.Empty();
        return false;
    }
    name = map.GetKeyAt(index);
    value = map.GetValueAt(index);
    return true;
}

void AddPair(CSimpleMap<CString, CString>& map, const CString& name, const CString& value)
{
    // Add reports a failed allocation by returning false; throwing keeps a header from being
    // dropped unnoticed.
    if (!map.Add(name, value))
        AtlThrow(E_OUTOFMEMORY);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row helpers

HRESULT PutPropertyRow(CComSafeArray<BSTR>& table, LONG row, const CString& kind, const CString& name,
                       const CString& value)
{
    if (!IsCellTable(table.m_psa))
        return E_INVALIDARG;
    // Pointers in column order, so the loop index picks both the cell and its text. If a cell
    // fails, the columns before it are already written.
    const CString* cells[kColumns] = {&kind, &name, &value};
    for (LONG column = 0; column < kColumns; ++column) {
        HRESULT hr = PutCell(table.m_psa, column, row, *cells[column]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT GetPropertyRow(CComSafeArray<BSTR>& table, LONG row, CString& kind, CString& name, CString& value)
{
    if (!IsCellTable(table.m_psa))
        return E_INVALIDARG;
    HRESULT hr = GetCell(table.m_psa, 0, row, kind);
    if (FAILED(hr))
        return hr;
    // Kind and name are required, which also catches a row that was never filled. The value may be
    // empty, as it is for the headers a request wants back.
    if (kind.IsEmpty())
        return E_FAIL;
    hr = GetCell(table.m_psa, 1, row, name);
    if (FAILED(hr))
        return hr;
    if (name.IsEmpty())
        return E_FAIL;
    return GetCell(table.m_psa, 2, row, value);
}

// Copies the rows of source into destination starting at row offset, then moves offset past them
// so that calls can be chained. Offset changes only after the last cell is copied; a failure on
// the way leaves it as it was, though some cells may already be overwritten.
HRESULT AppendPropertyRows(CComSafeArray<BSTR>& source, CComSafeArray<BSTR>& destination, int& offset)
{
    SAFEARRAY* from = source.m_psa;
    SAFEARRAY* to = destination.m_psa;
    if (from == nullptr || to == nullptr || ::SafeArrayGetDim(from) != 2 || ::SafeArrayGetDim(to) != 2 ||
        !IsBstrArray(from) || !IsBstrArray(to))
        return E_FAIL;
    const long long sourceColumns = CountFromZero(from, 1);
    const long long sourceRows = CountFromZero(from, 2);
    const long long destinationColumns = CountFromZero(to, 1);
    const long long destinationRows = CountFromZero(to, 2);
    // The sums are done in 64 bits and checked before anything is copied, so the casts and index
    // sums below cannot overflow. With 16 destination rows and offset 5, a source of 11 rows just
    // fits and one of 12 is refused. The column counts must be equal, since a row is copied cell
    // for cell.
    if (sourceColumns < 0 || sourceRows < 0 || destinationColumns < 0 || destinationRows < 0 || offset < 0 ||
        sourceColumns != destinationColumns || sourceRows > destinationRows - offset || sourceColumns > INT_MAX ||
        offset + sourceRows > INT_MAX)
        return E_FAIL;

    for (LONG row = 0; row < sourceRows; ++row) {
        for (LONG column = 0; column < sourceColumns; ++column) {
            LONG readIndex[2] = {column, row};
            // Declared inside the loop so that the pointer is null again for the next read and the
            // previous string is freed; reusing one object would leak the string it holds.
            CComBSTR cell;
            HRESULT hr = ::SafeArrayGetElement(from, readIndex, &cell.m_str);
            if (FAILED(hr))
                return hr;
            LONG writeIndex[2] = {column, offset + row};
            hr = ::SafeArrayPutElement(to, writeIndex, cell.m_str);
            if (FAILED(hr))
                return hr;
        }
    }
    offset += static_cast<int>(sourceRows);
    return S_OK;
}

namespace {

// Reads a copy of the table row by row; the first row that fails ends the read.
template <typename Apply>
HRESULT ReadPropertyRows(SAFEARRAY* table, Apply apply)
{
    // The copy is freed when this returns, on success and on failure alike; the caller still owns
    // the array it passed in.
    CComSafeArray<BSTR> copy;
    CopyTable(table, copy);
    if (!HasTableShape(copy))
        return E_FAIL;
    const LONG rows = ElementCount(copy.m_psa, 2);
    for (LONG row = 0; row < rows; ++row) {
        CString kind, name, value;
        HRESULT hr = GetPropertyRow(copy, row, kind, name, value);
        if (FAILED(hr))
            return hr;
        // Rows take effect as they are read, so the object keeps what the rows before a failing
        // one have set.
        hr = apply(kind, name, value);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

}  // namespace

bool EqualsIgnoringCase(const CString& text, const wchar_t* literal)
{
    // ASCII folding only: a locale's rules (a dotless i) must not make a text
    // equal to a keyword it does not spell.
    const auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    const size_t length = std::wcslen(literal);
    // Equal lengths keep the loop inside both texts and stop a text with a trailing zero character
    // from matching.
    if (static_cast<size_t>(text.GetLength()) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (fold(text.GetString()[i]) != fold(literal[i]))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// MessageTransportProps

MessageTransportProps::MessageTransportProps() : m_port(-1) {}

bool MessageTransportProps::IsKnownProtocol(const CString& protocol)
{
    return Is(protocol, L"HTTP") || Is(protocol, L"HTTPS");
}

bool MessageTransportProps::IsKnownAuthType(const CString& authType)
{
    for (const wchar_t* known : kAuthTypes) {
        if (Is(authType, known))
            return true;
    }
    return false;
}

CString MessageTransportProps::CanonicalAuthType(const CString& text)
{
    // Returns the stored spelling, so device gives DEVICE. An unknown text gives an empty string,
    // which SetAuthType refuses. Since SetAuthType compares exactly, text in free case has to pass
    // through here first.
    for (const wchar_t* known : kAuthTypes) {
        if (EqualsIgnoringCase(text, known))
            return CString(known);
    }
    return CString();
}

bool MessageTransportProps::SetType(const CString& type)
{
    // Like the setters below that can refuse a value, this leaves the earlier one in place when it
    // returns false.
    if (type.IsEmpty())
        return false;
    m_type = type;
    return true;
}

bool MessageTransportProps::SetProtocol(const CString& protocol)
{
    if (!IsKnownProtocol(protocol))
        return false;
    m_protocol = protocol;
    return true;
}

bool MessageTransportProps::SetAuthType(const CString& authType)
{
    if (!IsKnownAuthType(authType))
        return false;
    m_authType = authType;
    return true;
}

bool MessageTransportProps::SetPort(int port)
{
    if (port < 1)
        return false;
    m_port = port;
    return true;
}

bool MessageTransportProps::SetDstPath(const CString& dstPath)
{
    // Accepts an empty path as well, so the result is always true; IsValid is where an empty path
    // is refused.
    m_dstPath = dstPath;
    return true;
}

bool MessageTransportProps::SetAll(const CString& type, const CString& protocol, int port, const CString& authType,
                                   const CString& dstPath)
{
    // Everything is tested before the first assignment, so a refused call changes no field. The
    // path is not tested here.
    if (type.IsEmpty() || !IsKnownProtocol(protocol) || port < 1 || !IsKnownAuthType(authType))
        return false;
    m_type = type;
    m_protocol = protocol;
    m_authType = authType;
    m_dstPath = dstPath;
    m_port = port;
    return true;
}

CString MessageTransportProps::GetPortString() const
{
    return Decimal(m_port);
}

bool MessageTransportProps::IsValid() const
{
    // A freshly built object fails here: its texts are empty and its port is -1. With a type,
    // protocol, authentication type and port set, it still fails until the path is not empty.
    return !m_type.IsEmpty() && !m_protocol.IsEmpty() && !m_authType.IsEmpty() && !m_dstPath.IsEmpty() && m_port >= 0;
}

HRESULT MessageTransportProps::TransportPropsToTable(CComSafeArray<BSTR>& table) const
{
    HRESULT hr = CreateTable(table, GetRowCount());
    if (FAILED(hr))
        return hr;
    // Fields are written as they stand, without a call to IsValid: an unset port goes out as -1,
    // which the request reader refuses.
    const Row rows[] = {
        {kProp, kMsgType, m_type},          {kProp, kMsgProtocol, m_protocol}, {kProp, kMsgAuthType, m_authType},
        {kProp, kMsgPort, GetPortString()}, {kProp, kMsgDstPath, m_dstPath},
    };
    LONG row = 0;
    return PutRows(table, row, rows);
}

CString MessageTransportProps::Dump() const
{
    CString text;
    if (m_type.IsEmpty())
        return text;
    text.Format(L"RequestType: %s\n\tProtocol: %s\n\tPort: %s\n\tAuthType: %s\n\tDestPath: %s", m_type.GetString(),
                m_protocol.GetString(), GetPortString().GetString(), m_authType.GetString(), m_dstPath.GetString());
    return text;
}

// ---------------------------------------------------------------------------
// MessageRequest

MessageRequest::MessageRequest(CString type)
    : m_type(type),
      m_transferTimeout(0),
      m_connectTimeout(0),
      m_isInternal(true),
      m_isPayload(false),
      m_sendReliably(false),
      m_kelmType(-1)
{
}

void MessageRequest::AddRequestHeader(const CString& name, const CString& value)
{
    // Names are not checked here and repeats are kept; ValidateRequest later refuses an empty
    // name.
    AddPair(m_requestHeaders, name, value);
}

void MessageRequest::AddResponseHeaderNeeded(const CString& name)
{
    if (!m_responseHeaders.Add(name))
        AtlThrow(E_OUTOFMEMORY);
}

bool MessageRequest::GetRequestHeaderAt(int index, CString& name, CString& value) const
{
    return GetPairAt(m_requestHeaders, index, name, value);
}

CString MessageRequest::GetRequestHeader(CString name) const
{
    int index = FindKey(m_requestHeaders, name);
    return index < 0 ? CString() : m_requestHeaders.GetValueAt(index);
}

void MessageRequest::GetRequestHeaderLines(CSimpleArray<CString>& lines) const
{
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i) {
        CString line;
        // Gives lines such as Accept: text/html, in the order the headers were added. They are
        // appended to whatever the caller's array already holds.
        line.Format(L"%s: %s", m_requestHeaders.GetKeyAt(i).GetString(), m_requestHeaders.GetValueAt(i).GetString());
        if (!lines.Add(line))
            AtlThrow(E_OUTOFMEMORY);
    }
}

bool MessageRequest::GetResponseHeaderNeededAt(int index, CString& name) const
{
    if (index < 0 || index >= m_responseHeaders.GetSize()) {
        name.Empty();
        return false;
    }
    name = m_responseHeaders[index];
    return true;
}

bool MessageRequest::ValidateRequest(bool deep) const
{
    // The shallow check covers the request's own fields; deep also requires complete transport
    // properties. A timeout of 0 passes, a negative one does not.
    if (m_type.IsEmpty() || m_transferTimeout < 0 || m_connectTimeout < 0)
        return false;
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i) {
        // GetPropertyRow refuses a row without a name, so a request with such a header could be
        // written but not read back.
        if (m_requestHeaders.GetKeyAt(i).IsEmpty())
            return false;
    }
    // Reliable sending needs both other flags. The constructor sets internal but not payload, so
    // turning on reliable sending alone makes the request invalid.
    if (m_sendReliably && !(m_isInternal && m_isPayload))
        return false;
    return deep ? m_transport.IsValid() : true;
}

int MessageRequest::GetRowCount() const
{
    // Must agree with the rows RequestToTable writes: two request headers and one wanted response
    // header give 8 + 2 + 1 = 11.
    return kRequestPropRows + m_requestHeaders.GetSize() + m_responseHeaders.GetSize();
}

HRESULT MessageRequest::RequestToTable(CComSafeArray<BSTR>& table) const
{
    HRESULT hr = CreateTable(table, GetRowCount());
    if (FAILED(hr))
        return hr;
    // There is no MSG_TYPE row here; in the combined table it comes from the transport rows.
    const Row rows[] = {
        {kProp, kMsgDstIpDns, m_destination},
        {kProp, kMsgReqData, m_data},
        {kProp, kMsgReqTransferTimeout, Decimal(m_transferTimeout)},
        {kProp, kMsgReqConnectTimeout, Decimal(m_connectTimeout)},
        {kProp, kMsgReqIsInternal, UpperFlag(m_isInternal)},
        {kProp, kMsgReqIsPayload, UpperFlag(m_isPayload)},
        {kProp, kMsgReqSendReliably, UpperFlag(m_sendReliably)},
        {kProp, kMsgReqKelmType, Decimal(m_kelmType)},
    };
    LONG row = 0;
    hr = PutRows(table, row, rows);
    // Both loops continue from the row PutRows reached. With two request headers, rows 8 and 9
    // hold them and the wanted response headers start at row 10. The first failure skips the rest
    // and is what the method returns.
    for (int i = 0; SUCCEEDED(hr) && i < m_requestHeaders.GetSize(); ++i, ++row)
        hr = PutPropertyRow(table, row, kHeaderReq, m_requestHeaders.GetKeyAt(i), m_requestHeaders.GetValueAt(i));
    for (int i = 0; SUCCEEDED(hr) && i < m_responseHeaders.GetSize(); ++i, ++row)
        hr = PutPropertyRow(table, row, kHeaderResp, m_responseHeaders[i], CString());
    return hr;
}

HRESULT MessageRequest::ToCombinedPropertyTable(CComSafeArray<BSTR>& table) const
{
    if (table.m_psa != nullptr)
        return E_INVALIDARG;
    CComSafeArray<BSTR> transport;
    HRESULT hr = m_transport.TransportPropsToTable(transport);
    if (FAILED(hr))
        return hr;
    CComSafeArray<BSTR> request;
    hr = RequestToTable(request);
    if (FAILED(hr))
        return hr;
    // Built in a local table and handed over at the end, so the caller's table stays empty on
    // failure. The transport's 5 rows and a request of 11 make 16; offset goes from 0 to 5 and
    // then to 16.
    CComSafeArray<BSTR> combined;
    hr = CreateTable(combined, kTransportRows + GetRowCount());
    if (FAILED(hr))
        return hr;
    int offset = 0;
    hr = AppendPropertyRows(transport, combined, offset);
    if (SUCCEEDED(hr))
        hr = AppendPropertyRows(request, combined, offset);
    if (FAILED(hr))
        return hr;
    // Detach gives up ownership before Attach takes it, so exactly one object frees the array.
    table.Attach(combined.Detach());
    return S_OK;
}

HRESULT MessageRequest::ApplyRow(const CString& kind, const CString& name, const CString& value)
{
    // Header rows are told apart by kind alone and their names are free text. Only PROP rows go on
    // to the list of known names.
    if (Is(kind, kHeaderReq)) {
        AddRequestHeader(name, value);
        return S_OK;
    }
    if (Is(kind, kHeaderResp)) {
        AddResponseHeaderNeeded(name);
        return S_OK;
    }
    if (!Is(kind, kProp))
        return E_FAIL;

    if (Is(name, kMsgType)) {
        if (!m_transport.SetType(value))
            return E_FAIL;
        // The type is kept twice: the shallow check in ValidateRequest looks at this copy, the
        // deep one at the transport's as well.
        m_type = value;
    } else if (Is(name, kMsgProtocol)) {
        if (!m_transport.SetProtocol(value))
            return E_FAIL;
    } else if (Is(name, kMsgAuthType)) {
        if (!m_transport.SetAuthType(value))
            return E_FAIL;
    } else if (Is(name, kMsgPort)) {
        // _wtoi gives 0 for text that does not start with a number, so such a port fails; 443 is
        // stored.
        int port = _wtoi(value.GetString());
        if (port == 0 || !m_transport.SetPort(port))
            return E_FAIL;
    } else if (Is(name, kMsgDstPath)) {
        m_transport.SetDstPath(value);
    } else if (Is(name, kMsgDstIpDns)) {
        m_destination = value;
    } else if (Is(name, kMsgReqData)) {
        m_data = value;
    } else if (Is(name, kMsgReqTransferTimeout)) {
        // Text without a number reads as 0. A negative timeout is stored here and refused by
        // ValidateRequest once the rows are through.
        m_transferTimeout = _wtoi(value.GetString());
    } else if (Is(name, kMsgReqConnectTimeout)) {
        m_connectTimeout = _wtoi(value.GetString());
    } else if (Is(name, kMsgReqIsInternal)) {
        if (!ParseYesNo(value, m_isInternal))
            return E_FAIL;
    } else if (Is(name, kMsgReqIsPayload)) {
        if (!ParseYesNo(value, m_isPayload))
            return E_FAIL;
    } else if (Is(name, kMsgReqSendReliably)) {
        // Anything but YES counts as no here, whereas the two flags above end the read on an
        // unknown text.
        m_sendReliably = Is(value, L"YES");
    } else if (Is(name, kMsgReqKelmType)) {
        if (!ParseKelmType(value, m_kelmType))
            return E_FAIL;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT MessageRequest::FromPropertyTable(SAFEARRAY* table)
{
    // Nothing is reset first: headers are added to those already present, and a field without a
    // row keeps its value.
    const HRESULT hr = ReadPropertyRows(table, [this](const CString& kind, const CString& name, const CString& value) {
        return ApplyRow(kind, name, value);
    });
    if (FAILED(hr))
        return hr;
    // The deep check can only run now, because the reliable flag depends on two others that may
    // come in later rows. It also catches missing transport rows and an empty path, which ApplyRow
    // lets through.
    return ValidateRequest(true) ? S_OK : E_FAIL;
}

CString MessageRequest::Dump(bool withTransport) const
{
    CString text;
    // The flag also picks the depth of the check: a request with incomplete transport properties
    // gives an empty text when they are asked for, but can still be dumped without them.
    if (!ValidateRequest(withTransport))
        return text;
    if (withTransport) {
        text.AppendFormat(L"RequestType: %s\nRequestProtocol: %s\nRequestPort: %s\nRequestAuthType: %s\n"
                          L"RequestDstPath: %s\n",
                          m_transport.GetType().GetString(), m_transport.GetProtocol().GetString(),
                          m_transport.GetPortString().GetString(), m_transport.GetAuthType().GetString(),
                          m_transport.GetDstPath().GetString());
    }
    text.AppendFormat(L"RequestIsInternal: %s\nRequestIsPayload: %s\nRequestDestination: %s\n"
                      L"RequestTransferTimeout: %d ms\nRequestConnectTimeout: %d ms\n"
                      L"RequestData: %s\n",
                      LowerFlag(m_isInternal), LowerFlag(m_isPayload), m_destination.GetString(), m_transferTimeout,
                      m_connectTimeout, m_data.GetString());
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i)
        text.AppendFormat(L"HeaderSend[%d]: hName: %s, hValue: %s\n", i, m_requestHeaders.GetKeyAt(i).GetString(),
                          m_requestHeaders.GetValueAt(i).GetString());
    for (int i = 0; i < m_responseHeaders.GetSize(); ++i)
        text.AppendFormat(L"HeaderReturn[%d]: hName: %s\n", i, m_responseHeaders[i].GetString());
    return text;
}

// ---------------------------------------------------------------------------
// MessageResponse

MessageResponse::MessageResponse() : m_httpCode(-1), m_tavRetCode(-1) {}

void MessageResponse::AddHeader(const CString& name, const CString& value)
{
    AddPair(m_headers, name, value);
}

bool MessageResponse::GetHeaderAt(int index, CString& name, CString& value) const
{
    return GetPairAt(m_headers, index, name, value);
}

CString MessageResponse::GetHeader(CString name) const
{
    int index = FindKey(m_headers, name);
    return index < 0 ? CString() : m_headers.GetValueAt(index);
}

bool MessageResponse::HasHeader(CString name) const
{
    // Tells a header that is present with an empty value from one that is absent; GetHeader
    // returns an empty string for both.
    return FindKey(m_headers, name) >= 0;
}

int MessageResponse::CompareType(const wchar_t* text) const
{
    if (text == nullptr)
        AtlThrow(E_FAIL);
    // Returns 0 for equal texts, ignoring case, and a negative or positive value otherwise, so the
    // result must not be used as a yes/no answer.
    return _wcsicmp(m_type.GetString(), text);
}

HRESULT MessageResponse::ToPropertyTable(CComSafeArray<BSTR>& table) const
{
    HRESULT hr = CreateTable(table, GetRowCount());
    if (FAILED(hr))
        return hr;
    // An empty type is written without complaint, but ApplyRow refuses it on reading, so the type
    // has to be set for the table to be readable again.
    const Row rows[] = {
        {kProp, kMsgType, m_type},
        {kProp, kMsgRespData, m_data},
        {kProp, kMsgRespHttpCode, Decimal(m_httpCode)},
        {kProp, kMsgRespTavRetCode, Decimal(m_tavRetCode)},
        {kProp, kMsgRespTavRetStr, m_tavRetStr},
    };
    LONG row = 0;
    hr = PutRows(table, row, rows);
    for (int i = 0; SUCCEEDED(hr) && i < m_headers.GetSize(); ++i, ++row)
        hr = PutPropertyRow(table, row, kHeaderResp, m_headers.GetKeyAt(i), m_headers.GetValueAt(i));
    return hr;
}

HRESULT MessageResponse::ApplyRow(const CString& kind, const CString& name, const CString& value)
{
    if (Is(kind, kHeaderResp)) {
        AddHeader(name, value);
        return S_OK;
    }
    if (!Is(kind, kProp))
        return E_FAIL;

    if (Is(name, kMsgType)) {
        if (value.IsEmpty())
            return E_FAIL;
        m_type = value;
    } else if (Is(name, kMsgRespData)) {
        // An empty body is a valid reply (the writer produces one); refusing it
        // would drop the codes and headers that follow it.
        m_data = value;
    } else if (Is(name, kMsgRespHttpCode)) {
        // Both codes need some text. Without this test an empty cell would turn into 0 and replace
        // the -1 that marks a code as not set.
        if (value.IsEmpty())
            return E_FAIL;
        m_httpCode = _wtoi(value.GetString());
    } else if (Is(name, kMsgRespTavRetCode)) {
        if (value.IsEmpty())
            return E_FAIL;
        m_tavRetCode = _wtoi(value.GetString());
    } else if (Is(name, kMsgRespTavRetStr)) {
        // An empty text is accepted and leaves the stored one unchanged.
        if (!value.IsEmpty())
            m_tavRetStr = value;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT MessageResponse::FromPropertyTable(SAFEARRAY* table)
{
    // Unlike a request, a response gets no check after the last row: a table without a type row
    // still succeeds, and both dumps then return an empty text.
    return ReadPropertyRows(table, [this](const CString& kind, const CString& name, const CString& value) {
        return ApplyRow(kind, name, value);
    });
}

CString MessageResponse::Dump() const
{
    CString text;
    if (m_type.IsEmpty())
        return text;
    text.Format(L"RespType: %s\n\tHttpResp: %d\n\tTAVCoreRet: %d\n\tTAVCoreRetStr: %s\n", m_type.GetString(),
                m_httpCode, m_tavRetCode, m_tavRetStr.GetString());
    for (int i = 0; i < m_headers.GetSize(); ++i)
        text.AppendFormat(L"\tRespHeader[%d]: hName: %s, hValue: %s\n", i, m_headers.GetKeyAt(i).GetString(),
                          m_headers.GetValueAt(i).GetString());
    text.AppendFormat(L"\tRespData: %s", m_data.GetString());
    return text;
}

CString MessageResponse::DumpShort() const
{
    CString text;
    if (m_type.IsEmpty())
        return text;
    // Leaves out the two codes and the return text, which the full dump includes.
    text.Format(L"RespType: %s\n", m_type.GetString());
    for (int i = 0; i < m_headers.GetSize(); ++i)
        text.AppendFormat(L"RespHeader[%d]: hName: %s, hValue: %s\n", i, m_headers.GetKeyAt(i).GetString(),
                          m_headers.GetValueAt(i).GetString());
    text.AppendFormat(L"RespData: %s", m_data.GetString());
    return text;
}
