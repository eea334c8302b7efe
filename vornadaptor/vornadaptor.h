#pragma once
// VornAdaptor: the object through which one module lives inside the Vorn
// framework. For now only what the callback object (VORNClientBridge) asks of
// it: its Kelm type and the payload pull. The lifecycle, the connection and the
// service wrappers join this class with their own work.

#include <oaidl.h>
#include <windows.h>

class VornAdaptor {
public:
    VornAdaptor() = default;
    VornAdaptor(const VornAdaptor&) = delete;
    VornAdaptor& operator=(const VornAdaptor&) = delete;

    // Stores the type as given, unchecked.
    void SetKelmType(int kelmType);
    int GetKelmType() const;

    // Answers the framework's pull of the queued payload. No payload can be
    // queued yet: S_OK, and the out-parameters are not written.
    HRESULT GetPayload(SAFEARRAY** payload, BSTR* type);

private:
    int m_kelmType = -1; // -1: not set
};
