/*
 * Turns a policy record into its XML element and a log line, and reads it back from such an
 * element. FromXml screens out null and empty text and hands over to Parse, which fetches one
 * attribute after another through GetXmlAttributeValue. The key takes no part in the XML.
 */
#include "vornadaptor/policyinfo.h"

#include "vornadaptor/guidtostring.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

CString GetXmlAttributeValue(const CString& elementText, const CString& attributeName)
{
    CString pattern = attributeName + L"=\"";
    int start = elementText.Find(pattern);
    if (start <= 0)
        return CString();
    int valueStart = start + pattern.GetLength();
    int end = elementText.Find(L'"', valueStart);
    if (end < 0)
        return CString();
    return elementText.Mid(valueStart, end - valueStart);
}

bool PolicyInfo::IsValid() const
{
    return id != GUID_NULL;
}

int64_t PolicyInfo::GetModDateSeconds() const
{
    return modDate / 1000;
}

CString PolicyInfo::ToXml() const
{
    std::wstring xml = L"<file type=\"" + std::to_wstring(type) + L"\" pac=\"" + std::to_wstring(pac) + L"\" id=\"" +
                       GuidToString(id).GetString() + L"\" modDate=\"" + std::to_wstring(modDate) + L"\"></file>";
    return CString(xml.c_str());
}

CString PolicyInfo::ToLogString() const
{
    // A time before 1970 (a negative modDate, even one that truncates to 0
    // seconds) or past the conversion's range has no date text.
    wchar_t date[128] = {};
    __time64_t seconds = GetModDateSeconds();
    struct tm local = {};
    if (modDate < 0 || _localtime64_s(&local, &seconds) != 0 || wcsftime(date, 128, L"%Y%m%d %H:%M:%S", &local) == 0)
        date[0] = L'\0';
    std::wstring text = L"PolicyInfo: Pol type: " + std::to_wstring(type) + L" pac: " + std::to_wstring(pac) +
                        L" id: " + GuidToString(id).GetString() + L" modDate: " + std::to_wstring(modDate) + L" (" +
                        date + L") key: " + (key.IsEmpty() ? L"none" : L"not-empty");
    return CString(text.c_str());
}

bool PolicyInfo::FromXml(const wchar_t* text)
{
    if (!text || !*text)
        return false;
    return Parse(CString(text));
}

bool PolicyInfo::Parse(const CString& elementText)
{
    CString value = GetXmlAttributeValue(elementText, L"type");
    if (value.IsEmpty())
        return false;
    // _wtoi gives 0 for text that is no number, so only a missing or empty attribute ends the
    // reading here.
    type = _wtoi(value);

    value = GetXmlAttributeValue(elementText, L"pac");
    if (value.IsEmpty())
        return false;
    pac = _wtoi(value);

    value = GetXmlAttributeValue(elementText, L"id");
    if (value.IsEmpty())
        return false;
    unsigned long data1 = 0;
    unsigned int data2 = 0, data3 = 0, data4[8] = {};
    // Read as three numbers and eight single bytes into full-width variables, because %X writes a
    // whole unsigned int and would overrun the byte-sized Data4 elements. Fewer than 11 fields
    // leave id as it was, though type and pac are already assigned.
    int fields = swscanf(value, L"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", &data1, &data2, &data3, &data4[0],
                         &data4[1], &data4[2], &data4[3], &data4[4], &data4[5], &data4[6], &data4[7]);
    if (fields != 11)
        return false;
    id.Data1 = data1;
    id.Data2 = static_cast<unsigned short>(data2);
    id.Data3 = static_cast<unsigned short>(data3);
    for (int i = 0; i < 8; ++i)
        id.Data4[i] = static_cast<unsigned char>(data4[i]);

    value = GetXmlAttributeValue(elementText, L"modDate");
    if (value.IsEmpty())
        return false;
    modDate = _wtoi64(value);
    return true;
}
