#pragma once
#include <atlstr.h>
#include <guiddef.h>

// The adaptor's one text form of a GUID: 36 lower-case hexadecimal characters
// in the usual groups, without braces.
CString GuidToString(const GUID& guid);
