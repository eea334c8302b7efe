#pragma once
// The module's sink for what the framework and the adaptor have to tell it.
// A module derives from it and overrides what it cares about; the base class
// only logs. Its operations are called from several threads at once (the
// bridge's worker, one thread per operation, the framework's threads, the
// adaptor's threads): a derived peer protects its own state.

#include "vornadaptor/policyinfo.h"

#include <atlbase.h>
#include <atlsimpcoll.h>
#include <atlstr.h>
#include <windows.h>

class VornNotificationPeer {
public:
    VornNotificationPeer() = default;
    virtual ~VornNotificationPeer();

    virtual void OnConnect();
    virtual void OnNewPolicy(const PolicyInfo& policy);
    virtual void OnNewOperation(GUID opGuid, DWORD opType, const CString& opContent);
    // The peer receives its own copy of the list.
    virtual void OnActivationStatusChanged(CSimpleArray<int> pacList);
    virtual void OnPayloadResponse(const CString& type, const CString& data);
    virtual void OnAdaptorError(long hr, const CString& message);
    virtual void OnReportIncident(const CString& incidentId, DWORD incidentType, const CString& text3,
                                  const CString& text4, const CString& text5, DWORD value6, DWORD value7, DWORD value8,
                                  const CString& text9);
    virtual void OnBrokenConnection();
};
