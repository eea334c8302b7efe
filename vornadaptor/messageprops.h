#pragma once
// The message property model: the records a Kelm message is made of, and their
// form on the wire, a two-dimensional BSTR table of (kind, name, value) rows
// with the column index first and the row index second.

#include <atlbase.h>
#include <atlstr.h>
#include <atlsafe.h>
#include <atlsimpcoll.h>

// Row helpers. A failure of the safe-array functions is passed on as it is.
HRESULT PutPropertyRow(CComSafeArray<BSTR>& table, LONG row, const CString& kind, const CString& name,
                       const CString& value);
// Kind and name must not be empty (E_FAIL); strings written before a failure keep
// what they received.
HRESULT GetPropertyRow(CComSafeArray<BSTR>& table, LONG row, CString& kind, CString& name, CString& value);
// Copies every row of source into destination from row `offset` on and advances
// the offset by the number of rows copied. Tables are counted from 0: one with a
// lower bound below 0 gives E_FAIL.
HRESULT AppendPropertyRows(CComSafeArray<BSTR>& source, CComSafeArray<BSTR>& destination, int& offset);

// Equal to an ASCII literal without regard to the case of ASCII letters, over the
// text's whole length: a zero character inside the text makes it differ. The
// same in every locale.
bool EqualsIgnoringCase(const CString& text, const wchar_t* literal);

// How one message type is delivered. The setters keep each field's rule and leave
// the field as it was when a value breaks it.
class MessageTransportProps {
public:
    MessageTransportProps();
    MessageTransportProps(const MessageTransportProps& other) = default;
    MessageTransportProps& operator=(const MessageTransportProps& other) = default;

    bool SetType(const CString& type);          // not empty
    bool SetProtocol(const CString& protocol);  // "HTTP" or "HTTPS"
    bool SetAuthType(const CString& authType);  // "BOTH", "NONE", "DEVICE" or "USER"
    bool SetPort(int port);                     // 1 or more
    bool SetDstPath(const CString& dstPath);    // anything
    // All or nothing: the first broken rule returns false with no field changed.
    bool SetAll(const CString& type, const CString& protocol, int port, const CString& authType,
                const CString& dstPath);

    const CString& GetType() const { return m_type; }
    const CString& GetProtocol() const { return m_protocol; }
    const CString& GetAuthType() const { return m_authType; }
    const CString& GetDstPath() const { return m_dstPath; }
    int GetPort() const { return m_port; }
    CString GetPortString() const;

    bool IsValid() const;
    int GetRowCount() const { return 5; }
    // `table` must be empty; it receives the five transport rows.
    HRESULT TransportPropsToTable(CComSafeArray<BSTR>& table) const;
    CString Dump() const;

    static bool IsKnownProtocol(const CString& protocol);
    static bool IsKnownAuthType(const CString& authType);
    // The wire spelling ("BOTH", "NONE", "DEVICE" or "USER") of the authentication
    // type that `text` names without regard to case; empty when it names none.
    // A request accepts what this names, and the sender writes what it returns.
    static CString CanonicalAuthType(const CString& text);

private:
    CString m_type;
    CString m_protocol;
    CString m_authType;
    CString m_dstPath;
    int m_port;  // -1 until set
};

// One request as it goes on the wire. Its setters store without checks;
// ValidateRequest judges the whole.
class MessageRequest {
public:
    explicit MessageRequest(CString type);
    MessageRequest(const MessageRequest& other) = default;
    MessageRequest& operator=(const MessageRequest& other) = default;

    void SetDestination(const CString& destination) { m_destination = destination; }
    void SetData(const CString& data) { m_data = data; }
    void SetTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }
    void SetConnectTimeout(int milliseconds) { m_connectTimeout = milliseconds; }
    void SetIsInternal(bool isInternal) { m_isInternal = isInternal; }
    void SetIsPayload(bool isPayload) { m_isPayload = isPayload; }
    void SetSendReliably(bool sendReliably) { m_sendReliably = sendReliably; }
    void SetKelmType(int kelmType) { m_kelmType = kelmType; }
    void SetTransport(const MessageTransportProps& transport) { m_transport = transport; }
    void AddRequestHeader(const CString& name, const CString& value);
    void AddResponseHeaderNeeded(const CString& name);

    const CString& GetType() const { return m_type; }
    const CString& GetDestination() const { return m_destination; }
    const CString& GetData() const { return m_data; }
    int GetTransferTimeout() const { return m_transferTimeout; }
    int GetConnectTimeout() const { return m_connectTimeout; }
    int GetKelmType() const { return m_kelmType; }
    const MessageTransportProps& GetTransport() const { return m_transport; }
    bool IsInternal() const { return m_isInternal; }
    bool IsPayload() const { return m_isPayload; }
    bool IsSendReliably() const { return m_sendReliably; }

    int GetRequestHeaderCount() const { return m_requestHeaders.GetSize(); }
    // Outside 0..count-1: false and two empty strings.
    bool GetRequestHeaderAt(int index, CString& name, CString& value) const;
    CString GetRequestHeader(CString name) const;
    // Appends "name: value" per header; the array is not cleared first.
    void GetRequestHeaderLines(CSimpleArray<CString>& lines) const;
    int GetResponseHeaderNeededCount() const { return m_responseHeaders.GetSize(); }
    bool GetResponseHeaderNeededAt(int index, CString& name) const;

    bool ValidateRequest(bool deep) const;
    int GetRowCount() const;
    // `table` must be empty; RequestToTable leaves out the transport rows, the
    // combined table starts with them.
    HRESULT RequestToTable(CComSafeArray<BSTR>& table) const;
    HRESULT ToCombinedPropertyTable(CComSafeArray<BSTR>& table) const;
    // Reads a request table into this record. Throws CAtlException(E_INVALIDARG)
    // for a null table or one that does not hold BSTRs (by its vartype and by
    // its features). Rows read before a failure stay in the record.
    HRESULT FromPropertyTable(SAFEARRAY* table);
    CString Dump(bool withTransport) const;

private:
    HRESULT ApplyRow(const CString& kind, const CString& name, const CString& value);

    CString m_type;
    CString m_destination;
    CString m_data;
    int m_transferTimeout;
    int m_connectTimeout;
    bool m_isInternal;
    bool m_isPayload;
    MessageTransportProps m_transport;
    CSimpleMap<CString, CString> m_requestHeaders;
    CSimpleArray<CString> m_responseHeaders;
    bool m_sendReliably;
    int m_kelmType;
};

// The reply to a request.
class MessageResponse {
public:
    MessageResponse();
    MessageResponse(const MessageResponse& other) = default;
    MessageResponse& operator=(const MessageResponse& other) = default;

    void SetType(const CString& type) { m_type = type; }
    void SetData(const CString& data) { m_data = data; }
    void SetHttpCode(int code) { m_httpCode = code; }
    void SetTavRetCode(int code) { m_tavRetCode = code; }
    void SetTavRetStr(const CString& text) { m_tavRetStr = text; }
    void AddHeader(const CString& name, const CString& value);

    const CString& GetType() const { return m_type; }
    const CString& GetData() const { return m_data; }
    int GetHttpCode() const { return m_httpCode; }
    int GetTavRetCode() const { return m_tavRetCode; }
    const CString& GetTavRetStr() const { return m_tavRetStr; }

    int GetHeaderCount() const { return m_headers.GetSize(); }
    bool GetHeaderAt(int index, CString& name, CString& value) const;
    CString GetHeader(CString name) const;
    bool HasHeader(CString name) const;
    bool HasHttpCode() const { return m_httpCode > 0; }
    bool HasTavRetCode() const { return m_tavRetCode != -1; }
    bool HasTavRetStr() const { return !m_tavRetStr.IsEmpty(); }
    // Case-insensitive, as _wcsicmp; a null text throws CAtlException(E_FAIL).
    int CompareType(const wchar_t* text) const;

    int GetRowCount() const { return 5 + m_headers.GetSize(); }
    // `table` must be empty.
    HRESULT ToPropertyTable(CComSafeArray<BSTR>& table) const;
    // Reads a response table into this record; a field without a row keeps its
    // value. Throws as MessageRequest::FromPropertyTable does.
    HRESULT FromPropertyTable(SAFEARRAY* table);
    CString Dump() const;
    CString DumpShort() const;

private:
    HRESULT ApplyRow(const CString& kind, const CString& name, const CString& value);

    CString m_type;
    CString m_data;
    int m_httpCode;    // -1: none
    int m_tavRetCode;  // -1: none
    CString m_tavRetStr;
    CSimpleMap<CString, CString> m_headers;
};

// A pair of texts; the adaptor keeps its queued payload in one.
class NameValuePair {
public:
    NameValuePair(const CString& name, const CString& value) : m_value(value), m_name(name) {}

    const CString& GetName() const { return m_name; }
    const CString& GetValue() const { return m_value; }
    bool IsEmpty() const { return m_name.IsEmpty() || m_value.IsEmpty(); }

private:
    CString m_value;
    CString m_name;
};
