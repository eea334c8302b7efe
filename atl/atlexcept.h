#pragma once
// The layer's one exception type, CAtlException (defined in
// common/atlexception.h, which the one exception mapping includes too), and
// ATL's ways of throwing it.
#include "common/atlexception.h"

#include <windows.h>

[[noreturn]] inline void AtlThrow(HRESULT hr)
{
    throw CAtlException(hr);
}

// HRESULT_FROM_WIN32 of the thread's last error. A last error of 0 would make
// a success code out of a failure, so that case throws E_FAIL.
[[noreturn]] inline void AtlThrowLastWin32()
{
    const DWORD error = ::GetLastError();
    AtlThrow(error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error));
}

inline HRESULT AtlHresultFromLastError() noexcept
{
    const DWORD error = ::GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}
