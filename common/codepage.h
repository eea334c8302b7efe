#pragma once
// The one pair of code-page conversions between 8-bit text and UTF-16 under
// every converter of the tree (the helper family's ToWide and ToNarrow, the
// ATL layer's converters, _bstr_t's hooks, the stand-ins). Each caller adds
// only its failure rule: an empty result, '?' for what the code page cannot
// hold, or a throw. Header-only, so that stand-ins and the ATL layer use it.
//
// length counts the characters to convert; -1 converts up to the terminating
// NUL, which is then left out of out. On failure out is left empty, nothing
// partial, and GetLastError() is the system's reason.
#include <windows.h>

#include <string>

namespace orva {

namespace codepage_detail {

// The two passes both directions make: convert(nullptr, 0) measures,
// convert(buffer, size) fills.
template <class Char, class Convert>
bool ConvertInTwoPasses(int length, std::basic_string<Char>& out, Convert convert)
{
    const int needed = convert(nullptr, 0);
    if (needed <= 0)
        return false;
    out.resize(static_cast<size_t>(needed));
    if (convert(&out[0], needed) != needed) {
        const DWORD error = GetLastError();
        out.clear();
        SetLastError(error);
        return false;
    }
    if (length < 0)
        out.pop_back();
    return true;
}

}  // namespace codepage_detail

inline bool TryWideFromCodePage(UINT codePage, DWORD flags, const char* text, int length, std::wstring& out)
{
    out.clear();
    if (!text || length == 0)
        return text != nullptr;
    return codepage_detail::ConvertInTwoPasses(length, out, [&](wchar_t* buffer, int size) {
        return MultiByteToWideChar(codePage, flags, text, length, buffer, size);
    });
}

// defaultChar: what stands for a character the code page cannot hold (null:
// the code page's own default). flags go to WideCharToMultiByte as they are.
inline bool TryCodePageFromWide(UINT codePage, const wchar_t* text, int length, std::string& out,
                                const char* defaultChar = nullptr, DWORD flags = 0)
{
    out.clear();
    if (!text || length == 0)
        return text != nullptr;
    // UTF-8 and UTF-7 take no default character.
    const bool takesDefault = defaultChar && codePage != CP_UTF8 && codePage != CP_UTF7;
    BOOL usedDefault = FALSE;
    return codepage_detail::ConvertInTwoPasses(length, out, [&](char* buffer, int size) {
        return WideCharToMultiByte(codePage, flags, text, length, buffer, size, takesDefault ? defaultChar : nullptr,
                                   takesDefault ? &usedDefault : nullptr);
    });
}

}  // namespace orva
