#pragma once
// The one GUID-to-text conversion, in the two forms the system writes.
// Header-only, so that the stand-ins and the ATL layer use it too. Neither
// fails for a GUID; the registry form is empty should the system refuse.
#include <windows.h>
#include <objbase.h>

#include <string>

namespace orva {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": upper case, in braces, as the
// registry and COM write it.
inline std::wstring GuidToRegistryText(const GUID& guid)
{
    wchar_t text[39] = {};
    if (StringFromGUID2(guid, text, 39) != 39)
        return std::wstring();
    return std::wstring(text, 38);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the same 36 characters in lower
// case, without braces.
inline std::wstring GuidToBareLowerText(const GUID& guid)
{
    const std::wstring registry = GuidToRegistryText(guid);
    if (registry.size() != 38)
        return std::wstring();
    std::wstring bare = registry.substr(1, 36);
    for (wchar_t& c : bare) {
        if (c >= L'A' && c <= L'F')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return bare;
}

}  // namespace orva
