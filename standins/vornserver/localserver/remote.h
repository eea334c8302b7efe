// The exports of vornstandin_remote.dll beside those of control.h.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "standins/vornserver/control.h"

#ifdef __cplusplus
extern "C" {
#endif

// Passes every later steering call to control (an IVornStandinControl of the
// server's process); null detaches.
VORNSTANDIN_API HRESULT VornRemote_Attach(IUnknown* control);
// The process id of the server the steering object lives in (0: none).
VORNSTANDIN_API DWORD VornRemote_ServerProcessId(void);

#ifdef __cplusplus
}

#include <string>

namespace vornstandin {
// A host service process creates this event once every class it serves is
// registered, and keeps it until it ends: a process seen before that is still
// starting, and an activation then would start another one.
inline std::wstring HostServiceReadyEventName(DWORD pid)
{
    return L"Local\\OrvaHostServiceReady-" + std::to_wstring(pid);
}
}  // namespace vornstandin
#endif
