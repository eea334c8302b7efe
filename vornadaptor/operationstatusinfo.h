#pragma once
// The status of one framework operation, as the module reports it.

#include <atlstr.h>
#include <guiddef.h>

#include <cstdint>

class OperationStatusInfo {
public:
    enum Status : int32_t { Succeeded = 0, Failed = 1, InProgress = 2 };

    OperationStatusInfo();
    OperationStatusInfo(GUID operationGuid, int32_t status, CString statusText, CString statusDetails,
                        int32_t extraValue);
    virtual ~OperationStatusInfo();

    // The setters store any value as given.
    void SetOperationGuid(GUID guid);
    GUID GetOperationGuid() const;
    void SetStatus(int32_t status);
    int32_t GetStatus() const;
    void SetStatusText(CString text);
    CString GetStatusText() const;
    void SetStatusDetails(CString details);
    CString GetStatusDetails() const;
    void SetExtraValue(int32_t value);
    int32_t GetExtraValue() const;

    CString GetOperationGuidString() const;
    // "SUCCEEDED", "FAILED", "IN_PROGRESS", or "UNKNOWN" for any other status.
    CString GetStatusString() const;

private:
    GUID m_operationGuid;
    int32_t m_status;
    CString m_statusText;
    CString m_statusDetails;
    int32_t m_extraValue;
};
