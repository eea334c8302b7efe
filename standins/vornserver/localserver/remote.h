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
#endif
