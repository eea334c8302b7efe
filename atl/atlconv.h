#pragma once
// Text conversions between UTF-16 and a code page (the ANSI one unless told):
// CW2A(wide, CP_UTF8) and CA2W(narrow, CP_UTF8) hold the converted text for
// the length of the expression or of their own life.
//
// Trap: the result lives in the converter object; do not keep its pointer
// beyond the object. A conversion the system refuses throws
// CAtlException(HRESULT_FROM_WIN32 of the error). A null text stays null.
#include <string>
#include <windows.h>
#include "atlexcept.h"
#include "atlstr.h"
#include "common/codepage.h"

class CW2A {
public:
    CW2A(LPCWSTR text, UINT codePage = CP_ACP)
    {
        if (!text)
            return;
        m_null = false;
        bool converted = false;
        atl_detail::guardAllocation([&] { converted = orva::TryCodePageFromWide(codePage, text, -1, m_text); });
        if (!converted)
            AtlThrowLastWin32();
    }
    CW2A(const CW2A&) = delete;
    CW2A& operator=(const CW2A&) = delete;

    operator LPSTR() noexcept { return m_null ? nullptr : m_text.data(); }
    operator LPCSTR() const noexcept { return m_null ? nullptr : m_text.c_str(); }
    // The converted length in bytes, without the terminating NUL.
    int length() const noexcept { return static_cast<int>(m_text.size()); }

private:
    std::string m_text;
    bool m_null = true;
};

class CA2W {
public:
    CA2W(LPCSTR text, UINT codePage = CP_ACP)
    {
        if (!text)
            return;
        m_null = false;
        bool converted = false;
        atl_detail::guardAllocation([&] { converted = orva::TryWideFromCodePage(codePage, 0, text, -1, m_text); });
        if (!converted)
            AtlThrowLastWin32();
    }
    CA2W(const CA2W&) = delete;
    CA2W& operator=(const CA2W&) = delete;

    operator LPWSTR() noexcept { return m_null ? nullptr : m_text.data(); }
    operator LPCWSTR() const noexcept { return m_null ? nullptr : m_text.c_str(); }
    int length() const noexcept { return static_cast<int>(m_text.size()); }

private:
    std::wstring m_text;
    bool m_null = true;
};

// The project is built with UNICODE: TCHAR texts are wide.
using CT2A = CW2A;
using CA2T = CA2W;
