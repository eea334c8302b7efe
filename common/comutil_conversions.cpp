// The two ANSI <-> BSTR conversions that _bstr_t's inline code calls and
// mingw-w64 declares but does not ship. Both convert through the ANSI code
// page, give null for null and leave the result to the caller: the BSTR is
// freed with SysFreeString, the text with delete[], as _bstr_t does.
#include <comdef.h>
#include <algorithm>
#include <new>
#include <string>

#include "common/codepage.h"

namespace _com_util {

BSTR WINAPI ConvertStringToBSTR(const char* text)
{
    if (!text)
        return nullptr;
    // Converted first, so that nothing is left to free when it fails.
    std::wstring wide;
    if (!orva::TryWideFromCodePage(CP_ACP, 0, text, -1, wide)) {
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
        return nullptr;
    }
    BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!result)
        _com_issue_error(E_OUTOFMEMORY);
    return result;
}

char* WINAPI ConvertBSTRToString(BSTR text)
{
    if (!text)
        return nullptr;
    // The whole BSTR and its terminator, embedded NULs included.
    const int length = static_cast<int>(SysStringLen(text)) + 1;
    std::string narrow;
    if (!orva::TryCodePageFromWide(CP_ACP, text, length, narrow)) {
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
        return nullptr;
    }
    char* result = new (std::nothrow) char[narrow.size()];
    if (!result) {
        _com_issue_error(E_OUTOFMEMORY);
        return nullptr;
    }
    std::copy(narrow.begin(), narrow.end(), result);
    return result;
}

}  // namespace _com_util
