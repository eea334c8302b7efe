#pragma once
// One policy as the framework announces it: the XML element
// <file type="..." pac="..." id="..." modDate="..."></file>.

#include <atlstr.h>
#include <guiddef.h>

#include <cstdint>

struct PolicyInfo {
    int32_t pac = 0;
    int32_t type = 0;
    GUID id = GUID_NULL;  // GUID_NULL: the record holds no policy
    int64_t modDate = 0;  // milliseconds since 1970-01-01 00:00 UTC
    CString key;          // never set by the library; logs show only whether it is empty

    bool IsValid() const;
    int64_t GetModDateSeconds() const;
    CString ToXml() const;
    CString ToLogString() const;
    // False for a null or empty text, else what Parse says.
    bool FromXml(const wchar_t* text);
    // Reads type, pac, id and modDate in that order and stops at the first that
    // is missing or unreadable; what was read before stays assigned.
    bool Parse(const CString& elementText);
};

// The value of attributeName="..." in elementText, found by plain text search
// (no XML parsing: no character references, no single quotes); empty when the
// attribute is missing, stands at the very start, or its value is unterminated.
CString GetXmlAttributeValue(const CString& elementText, const CString& attributeName);
