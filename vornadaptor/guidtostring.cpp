#include "vornadaptor/guidtostring.h"

#include <cstdio>

CString GuidToString(const GUID& guid)
{
    wchar_t text[40] = {};
    _snwprintf(text, 39, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
               unsigned(guid.Data2), unsigned(guid.Data3), unsigned(guid.Data4[0]), unsigned(guid.Data4[1]),
               unsigned(guid.Data4[2]), unsigned(guid.Data4[3]), unsigned(guid.Data4[4]), unsigned(guid.Data4[5]),
               unsigned(guid.Data4[6]), unsigned(guid.Data4[7]));
    return CString(text);
}
