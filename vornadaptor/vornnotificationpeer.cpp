/*
 * Base behaviour of the sink: each notification becomes at most one log entry and changes no state
 * in the peer. An override replaces that entry unless it calls the base version. Entries go
 * through the calling thread's own logger slot, so these bodies take no lock.
 */
#include "vornadaptor/vornnotificationpeer.h"

#include "vornadaptor/guidtostring.h"
#include "vornadaptor/vornlog.h"

VornNotificationPeer::~VornNotificationPeer() = default;

void VornNotificationPeer::OnConnect()
{
    VORN_LOG(LogDebug, "VornNotificationPeer::OnConnect", L"Connected");
}

void VornNotificationPeer::OnNewPolicy(const PolicyInfo& policy)
{
    // Arguments are evaluated before LogFormatted checks the level, so ToLogString runs even when
    // debug entries are off.
    VORN_LOG(LogDebug, "VornNotificationPeer::OnNewPolicy", L"New Policy: %s", policy.ToLogString());
}

void VornNotificationPeer::OnNewOperation(GUID opGuid, DWORD opType, const CString& opContent)
{
    VORN_LOG(LogDebug, "VornNotificationPeer::OnNewOperation", L"New Operation. OpGuid: %s, OpType: %lu, OpContent: %s",
             GuidToString(opGuid), opType, opContent);
}

void VornNotificationPeer::OnActivationStatusChanged(CSimpleArray<int> pacList)
{
    VORN_LOG(LogDebug, "VornNotificationPeer::OnActivationStatusChanged", L"PAC list length: %d", pacList.GetSize());
}

// The payload data stays unnamed and out of the log.
void VornNotificationPeer::OnPayloadResponse(const CString& type, const CString&)
{
    VORN_LOG(LogDebug, "VornNotificationPeer::OnPayloadResponse", L"Payload response received, type: %s", type);
}

void VornNotificationPeer::OnAdaptorError(long hr, const CString& message)
{
    // %08x prints the negative long as its unsigned bits: E_VORN_CALL_FAILED appears as
    // 0x80580005.
    VORN_LOG(LogError, "VornNotificationPeer::OnAdaptorError", L"hr: 0x%08x message: %s", hr, message);
}

void VornNotificationPeer::OnReportIncident(const CString& incidentId, DWORD, const CString&, const CString&,
                                            const CString&, DWORD, DWORD, DWORD, const CString&)
{
    VORN_LOG(LogDebug, "VornNotificationPeer::OnReportIncident", L"OnReportIncident received IncidentID: %s",
             incidentId);
}

void VornNotificationPeer::OnBrokenConnection()
{
    // The narrow literal selects the char overload of LogFormatted.
    VORN_LOG(LogDebug, "VornNotificationPeer::OnBrokenConnection", "OnBroken connection called");
}
