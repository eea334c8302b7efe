/*
 * Collects the parts of a request and checks most of them as they are set: a setter that refuses a
 * value returns false and leaves the field as it was. Destination, payload flag and reliable
 * sending depend on each other, so the first two must be in place before reliable sending can be
 * turned on. IsValid then judges the whole record, and Dump renders it as text.
 */
#include "vornadaptor/payloadrequest.h"

#include "vornadaptor/messageprops.h"

namespace {

const wchar_t kInternal[] = L"INTERNAL";

const wchar_t* YesNo(bool flag)
{
    return flag ? L"yes" : L"no";
}

}  // namespace

// The zero timeouts mean "not set": the setters refuse 0, but IsValid lets it pass.
PayloadRequest::PayloadRequest(CString type)
    : m_type(type),
      m_transferTimeout(0),
      m_connectTimeout(0),
      m_isPayload(false),
      m_certVerifyAgainstRootCA(false),
      m_sendReliably(false),
      m_kelmType(-1)
{
}

bool PayloadRequest::SetDestination(const CString& destination)
{
    if (destination.IsEmpty())
        return false;
    // Reliable sending is the framework's own service; the request keeps it.
    if (m_sendReliably && !EqualsIgnoringCase(destination, kInternal))
        return false;
    m_destination = destination;
    return true;
}

bool PayloadRequest::SetAuthType(const CString& authType)
{
    if (MessageTransportProps::CanonicalAuthType(authType).IsEmpty())
        return false;
    // Keeps the caller's spelling, not the canonical one: "user" is stored as "user".
    m_authType = authType;
    return true;
}

bool PayloadRequest::SetTransferTimeout(int milliseconds)
{
    if (milliseconds < 1)
        return false;
    m_transferTimeout = milliseconds;
    return true;
}

bool PayloadRequest::SetConnectTimeout(int milliseconds)
{
    if (milliseconds < 1)
        return false;
    m_connectTimeout = milliseconds;
    return true;
}

bool PayloadRequest::SetSendReliably(bool sendReliably)
{
    // Turning it on needs an INTERNAL destination and the payload flag, so set those first.
    // Turning it off always succeeds and frees SetDestination to take other destinations again.
    if (sendReliably && !(IsInternal() && m_isPayload))
        return false;
    m_sendReliably = sendReliably;
    return true;
}

bool PayloadRequest::AddRequestHeader(const CString& name, const CString& value)
{
    if (name.IsEmpty())
        return false;
    // Add does not look for an existing key, so a repeated name becomes a second entry.
    if (!m_requestHeaders.Add(name, value))
        AtlThrow(E_OUTOFMEMORY);
    return true;
}

bool PayloadRequest::AddResponseHeaderNeeded(const CString& name)
{
    if (name.IsEmpty())
        return false;
    if (!m_responseHeaders.Add(name))
        AtlThrow(E_OUTOFMEMORY);
    return true;
}

bool PayloadRequest::IsInternal() const
{
    return EqualsIgnoringCase(m_destination, kInternal);
}

bool PayloadRequest::GetRequestHeaderAt(int index, CString& name, CString& value) const
{
    if (index < 0 || index >= m_requestHeaders.GetSize()) {
        name.Empty();
        value.Empty();
        return false;
    }
    name = m_requestHeaders.GetKeyAt(index);
    value = m_requestHeaders.GetValueAt(index);
    return true;
}

CString PayloadRequest::GetRequestHeader(CString name) const
{
    // Compares names with regard to case and returns the first match, so of two entries with the
    // same name the earlier wins. An empty result means either no such header or one with an empty
    // value.
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i) {
        if (m_requestHeaders.GetKeyAt(i) == name)
            return m_requestHeaders.GetValueAt(i);
    }
    return CString();
}

bool PayloadRequest::GetResponseHeaderNeededAt(int index, CString& name) const
{
    if (index < 0 || index >= m_responseHeaders.GetSize()) {
        name.Empty();
        return false;
    }
    name = m_responseHeaders[index];
    return true;
}

bool PayloadRequest::IsValid() const
{
    // Only negative timeouts fail here. Empty data makes the request invalid, while the
    // authentication type is not looked at.
    if (m_type.IsEmpty() || m_data.IsEmpty() || m_destination.IsEmpty() || m_transferTimeout < 0 ||
        m_connectTimeout < 0)
        return false;
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i) {
        if (m_requestHeaders.GetKeyAt(i).IsEmpty())
            return false;
    }
    for (int i = 0; i < m_responseHeaders.GetSize(); ++i) {
        if (m_responseHeaders[i].IsEmpty())
            return false;
    }
    return true;
}

CString PayloadRequest::Dump() const
{
    CString text;
    // Each %s reads its text up to the first zero character, so data with one inside is shown cut
    // short.
    text.Format(L"RequestType: %s\n\tRequestIsPayload: %s\n\tRequestIsCertVerifyAgainstRootCA: %s\n"
                L"\tRequestDestination: %s\n\tRequestDestinationCertFile: %s\n"
                L"\tRequestTransferTimeout: %d ms\n\tRequestConnectTimeout: %d ms\n"
                L"\tRequestData: %s\n\tSendReliably: %s\n",
                m_type, YesNo(m_isPayload), YesNo(m_certVerifyAgainstRootCA), m_destination, m_destinationCertFile,
                m_transferTimeout, m_connectTimeout, m_data, YesNo(m_sendReliably));
    for (int i = 0; i < m_requestHeaders.GetSize(); ++i)
        text.AppendFormat(L"\tRequestHeader[%d]: hName: %s, hValue: %s\n", i, m_requestHeaders.GetKeyAt(i),
                          m_requestHeaders.GetValueAt(i));
    for (int i = 0; i < m_responseHeaders.GetSize(); ++i)
        text.AppendFormat(L"\tResponseHeaderNeeded[%d]: hName: %s\n", i, m_responseHeaders[i]);
    return text;
}
