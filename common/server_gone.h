#pragma once
// The framework's service runs in a process of its own. When that process
// ends (a crash, a kill), calls on its objects fail with an RPC error, and the
// references it held on our objects through COM's stubs are never given back:
// nobody is left to release them. The library drops them itself once it
// knows the process is gone, so that its objects can end.
#include <windows.h>
#include <objbase.h>

namespace orva {

// The call never reached a living server process.
inline bool IsServerGone(HRESULT hr)
{
    switch (hr) {
    case RPC_E_DISCONNECTED:
    case RPC_E_SERVER_DIED:
    case RPC_E_SERVER_DIED_DNE:
    case CO_E_OBJNOTCONNECTED:
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case HRESULT_FROM_WIN32(RPC_S_CALL_FAILED):
    case HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE):
        return true;
    default:
        return false;
    }
}

// Releases the references other processes hold on object, one of ours that
// only the gone process held. Nothing happens for an object that was never
// handed to another process.
inline void DropReferencesOfGoneProcess(IUnknown* object)
{
    if (object)
        CoDisconnectObject(object, 0);
}

}  // namespace orva
