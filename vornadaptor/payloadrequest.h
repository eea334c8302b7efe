#pragma once
// The request a module, or the adaptor itself, fills in to send a Kelm message.
// The setters keep it consistent: only a payload addressed to the framework
// itself ("INTERNAL", any case) can be marked for reliable sending, and a
// request so marked keeps that destination.

#include <atlbase.h>
#include <atlstr.h>
#include <atlsimpcoll.h>

class PayloadRequest {
public:
    explicit PayloadRequest(CString type);
    // Copies carry every field, the auxiliary text, authentication type and Kelm
    // type included.
    PayloadRequest(const PayloadRequest& other) = default;
    PayloadRequest& operator=(const PayloadRequest& other) = default;

    // Refused when empty, and refused unless "INTERNAL" while sending reliably.
    bool SetDestination(const CString& destination);
    void SetDestinationCertFile(const CString& file) { m_destinationCertFile = file; }
    void SetAuxText(const CString& text) { m_auxText = text; }
    void SetData(const CString& data) { m_data = data; }
    // One of "BOTH", "NONE", "DEVICE", "USER" in any case; stored as given. The
    // sender writes MessageTransportProps::CanonicalAuthType of it.
    bool SetAuthType(const CString& authType);
    bool SetTransferTimeout(int milliseconds);  // 1 or more
    bool SetConnectTimeout(int milliseconds);   // 1 or more
    void SetIsPayload() { m_isPayload = true; }
    void SetCertVerifyAgainstRootCA(bool verify) { m_certVerifyAgainstRootCA = verify; }
    // Setting needs an internal payload request; clearing is always accepted.
    bool SetSendReliably(bool sendReliably);
    bool AddRequestHeader(const CString& name, const CString& value);  // name not empty
    bool AddResponseHeaderNeeded(const CString& name);                 // not empty
    void SetKelmType(int kelmType) { m_kelmType = kelmType; }

    const CString& GetType() const { return m_type; }
    const CString& GetDestination() const { return m_destination; }
    const CString& GetDestinationCertFile() const { return m_destinationCertFile; }
    const CString& GetAuxText() const { return m_auxText; }
    const CString& GetData() const { return m_data; }
    const CString& GetAuthType() const { return m_authType; }
    int GetTransferTimeout() const { return m_transferTimeout; }
    int GetConnectTimeout() const { return m_connectTimeout; }
    bool IsPayload() const { return m_isPayload; }
    bool IsCertVerifyAgainstRootCA() const { return m_certVerifyAgainstRootCA; }
    bool IsSendReliably() const { return m_sendReliably; }
    int GetKelmType() const { return m_kelmType; }
    // Addressed to the framework itself: the destination is "INTERNAL" in any case.
    bool IsInternal() const;
    bool HasAuthType() const { return !m_authType.IsEmpty(); }

    int GetRequestHeaderCount() const { return m_requestHeaders.GetSize(); }
    // Outside 0..count-1: false and two empty strings.
    bool GetRequestHeaderAt(int index, CString& name, CString& value) const;
    // The value of the first header with exactly this name, else empty.
    CString GetRequestHeader(CString name) const;
    int GetResponseHeaderNeededCount() const { return m_responseHeaders.GetSize(); }
    // Outside 0..count-1: false and an empty string.
    bool GetResponseHeaderNeededAt(int index, CString& name) const;

    bool IsValid() const;
    // For logs; written whether the request is valid or not.
    CString Dump() const;

private:
    CString m_type;
    CString m_destination;
    CString m_destinationCertFile;
    CString m_auxText;  // stored only; nothing reads it
    CString m_data;
    CString m_authType;  // empty: none given
    int m_transferTimeout;
    int m_connectTimeout;
    bool m_isPayload;
    bool m_certVerifyAgainstRootCA;
    bool m_sendReliably;
    CSimpleMap<CString, CString> m_requestHeaders;
    CSimpleArray<CString> m_responseHeaders;
    int m_kelmType;
};
