// Text conversion, GUID text and error texts.
#include "common/win32helpers.h"

#include "common/codepage.h"
#include "common/guidtext.h"

#include <comdef.h>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace {

// Converts text between wide and ANSI, reads and writes GUID text, builds error descriptions and
// splits lists. The string and _bstr_t overloads of ToWide and ToNarrow pass a pointer to the
// pointer overloads, where the work is done. Both error formatters put their caller's text before
// DescribeCode, which joins the code in decimal and hex with the system text from GetErrorMessage.
std::wstring Hex8(std::uint32_t value)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text(8, L'0');
    // Fills from the right, lowest four bits first, so 0x1F ends as 0000001F.
    for (int i = 7; i >= 0; --i, value >>= 4)
        text[i] = digits[value & 0xF];
    return text;
}

// " = -5 (0xFFFFFFFB), description = <system text>"
std::wstring DescribeCode(std::uint32_t code)
{
    return L" = " + std::to_wstring(static_cast<std::int32_t>(code)) + L" (0x" + Hex8(code) + L"), description = " +
           GetErrorMessage(code);
}

}  // namespace

std::wostream& operator<<(std::wostream& out, const GUID& guid)
{
    return out << orva::GuidToRegistryText(guid);
}

std::wistream& GuidFromString(std::wistream& in, GUID& guid)
{
    std::wstring word;
    GUID read = GUID_NULL;
    // CLSIDFromString turns an empty text into GUID_NULL; a stream without a
    // word is a failure, not a null GUID.
    if (!(in >> word) || FAILED(CLSIDFromString(const_cast<LPOLESTR>(word.c_str()), &read)))
        throw std::runtime_error("unable to convert GUID");
    // A throw above leaves guid untouched, but the word has already been taken from the stream.
    guid = read;
    return in;
}

std::wstring ToWide(const char* text)
{
    std::wstring wide;
    if (!orva::TryWideFromCodePage(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text, -1, wide))
        return {};
    return wide;
}

std::wstring ToWide(const std::string& text)
{
    // Only the pointer is passed on, so text after an embedded NUL is lost.
    return ToWide(text.c_str());
}

std::wstring ToWide(const _bstr_t& text)
{
    // The cast picks the wide overload, which also turns the null pointer of an empty _bstr_t into
    // an empty text.
    return ToWide(static_cast<const wchar_t*>(text));
}

std::wstring ToWide(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

std::wstring ToWide(const std::wstring& text)
{
    return text;
}

std::string ToNarrow(const wchar_t* text)
{
    std::string narrow;
    if (!orva::TryCodePageFromWide(CP_ACP, text, -1, narrow, "?"))
        return {};
    return narrow;
}

std::string ToNarrow(const std::wstring& text)
{
    return ToNarrow(text.c_str());
}

std::string ToNarrow(const _bstr_t& text)
{
    return ToNarrow(static_cast<const wchar_t*>(text));
}

std::wstring GetErrorMessage(DWORD messageId)
{
    // Without FORMAT_MESSAGE_IGNORE_INSERTS a text with %1 would make the call
    // read arguments that were never passed.
    wchar_t text[1024] = {};
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // A message that does not fit in the 1024 characters fails as a whole and gives an empty text.
    if (FormatMessageW(flags, nullptr, messageId, 0, text, 1024, nullptr) == 0)
        return {};
    return text;
}

std::wstring GetLastErrorMessage()
{
    // Call this right after the failing call, since another Win32 call may overwrite the thread's
    // last error.
    return GetErrorMessage(GetLastError());
}

std::wstring FormatWin32Error(const std::wstring& what, DWORD error)
{
    return what + L":  error" + DescribeCode(error);
}

std::wstring FormatHResultError(const std::wstring& what, HRESULT hr)
{
    return what + L"  hResult" + DescribeCode(static_cast<std::uint32_t>(hr));
}

std::string FormatHResultError(const std::string& what, HRESULT hr)
{
    // If what is invalid in the code page, only that prefix is lost; the code and description
    // remain.
    return ToNarrow(FormatHResultError(ToWide(what), hr));
}

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separators)
{
    std::vector<std::wstring> pieces;
    size_t start = text.find_first_not_of(separators);
    while (start != std::wstring::npos) {
        const size_t end = text.find_first_of(separators, start);
        // For ",a,,b" split at commas, start 1 and end 2 give "a"; then start 4 finds no end, and
        // substr takes the rest, "b".
        pieces.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(separators, end);
    }
    return pieces;
}

void SplitMultiString(const wchar_t* buffer, size_t size, std::vector<std::wstring>& texts)
{
    texts.clear();
    if (!buffer)
        return;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && buffer[end] != L'\0')
            ++end;
        if (end == pos)
            break;
        texts.emplace_back(buffer + pos, end - pos);
        // Steps over the NUL. A last text cut off by size is kept, and pos then lies past size and
        // ends the loop.
        pos = end + 1;
    }
}
