#pragma once
// The one way to obtain the framework's server object: the registered binary
// is checked, its registration watched while COM gets the class object, and
// the object created through the server's process-bound two-step exchange.
#include <windows.h>

#include "comsec/eventmonitor.h"
#include "interfaces/vornframework.h"

namespace comsec {

// S_OK with the object in *out (one reference). E_ABORT when the binary is
// not registered, fails the check, or its registration changed (or could not
// be watched) before the class object arrived, and when the server's array is
// not of 16 bytes; E_INVALIDARG for an array that is null, not a one-dimensional
// byte array or not based at 0; the HRESULT of CoGetClassObject, BeginCreate or
// CompleteCreate when one fails; E_POINTER for a null out. What *out held
// before is released; after a failure *out is null.
HRESULT __stdcall SecureCreateInstance(REFCLSID clsid, IVORNServer** out, DWORD value);
// The same with the watch's waits given.
HRESULT SecureCreateInstance(REFCLSID clsid, IVORNServer** out, DWORD value, const MonitorOptions& options);

}  // namespace comsec
