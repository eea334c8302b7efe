/*
 * Keeps the outcome of one operation as a plain record that is filled by the constructor or field
 * by field. The two string getters work out their text from the stored GUID and status at each
 * call, so they follow later changes.
 */
#include "vornadaptor/operationstatusinfo.h"

#include "vornadaptor/guidtostring.h"

#include <utility>

// An object that nobody has filled in reads as Failed, not as a success; its details start empty.
OperationStatusInfo::OperationStatusInfo()
    : m_operationGuid(GUID_NULL), m_status(Failed), m_statusText(L"Status Info not initialized"), m_extraValue(0)
{
}

// The texts are taken by value and moved into the members, which saves a second copy.
OperationStatusInfo::OperationStatusInfo(GUID operationGuid, int32_t status, CString statusText, CString statusDetails,
                                         int32_t extraValue)
    : m_operationGuid(operationGuid),
      m_status(status),
      m_statusText(std::move(statusText)),
      m_statusDetails(std::move(statusDetails)),
      m_extraValue(extraValue)
{
}

OperationStatusInfo::~OperationStatusInfo() = default;

void OperationStatusInfo::SetOperationGuid(GUID guid)
{
    m_operationGuid = guid;
}

GUID OperationStatusInfo::GetOperationGuid() const
{
    return m_operationGuid;
}

void OperationStatusInfo::SetStatus(int32_t status)
{
    m_status = status;
}

int32_t OperationStatusInfo::GetStatus() const
{
    return m_status;
}

void OperationStatusInfo::SetStatusText(CString text)
{
    m_statusText = std::move(text);
}

CString OperationStatusInfo::GetStatusText() const
{
    return m_statusText;
}

void OperationStatusInfo::SetStatusDetails(CString details)
{
    m_statusDetails = std::move(details);
}

CString OperationStatusInfo::GetStatusDetails() const
{
    return m_statusDetails;
}

void OperationStatusInfo::SetExtraValue(int32_t value)
{
    m_extraValue = value;
}

int32_t OperationStatusInfo::GetExtraValue() const
{
    return m_extraValue;
}

CString OperationStatusInfo::GetOperationGuidString() const
{
    return GuidToString(m_operationGuid);
}

CString OperationStatusInfo::GetStatusString() const
{
    // The status is a plain int32_t, so numbers outside the enum reach this switch: 7 gives
    // UNKNOWN here while GetStatus still returns 7.
    switch (m_status) {
    case Succeeded:
        return CString(L"SUCCEEDED");
    case Failed:
        return CString(L"FAILED");
    case InProgress:
        return CString(L"IN_PROGRESS");
    default:
        return CString(L"UNKNOWN");
    }
}
