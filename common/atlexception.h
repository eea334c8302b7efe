#pragma once
// CAtlException, the HRESULT thrown as an exception by the ATL layer (atl/)
// and by code written against it. It lives here, beside the tree's other
// exceptions, so that the one exception mapping (caught_exception.h) knows it
// while common/ stays below atl/: atl/ builds on common/, never the reverse.
// Like ATL's it carries only an HRESULT and has no base class: catch it before
// std::exception at a boundary. AtlThrow and its kin are in <atlexcept.h>.
#include <windows.h>

class CAtlException {
public:
    HRESULT m_hr;

    CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
};
