#pragma once
// The layer's one exception type. Like ATL's it carries only an HRESULT and
// has no base class: catch it before std::exception at a boundary.
#include <windows.h>

class CAtlException {
public:
    HRESULT m_hr;

    CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
};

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
