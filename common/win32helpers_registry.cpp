// Registry reads.
#include "common/win32helpers.h"

#include <algorithm>
#include <cwchar>

namespace {

// Repeats an enumeration call while it answers ERROR_MORE_DATA, with the size
// it reports or, when that is no larger, twice the size.
template <typename Enum>
LONG EnumName(std::wstring& name, Enum enumerate)
{
    // The size counts characters including the terminator; 256 already holds the longest key name
    // the registry allows (255), so a retry mostly concerns value names.
    DWORD size = 256;
    for (;;) {
        std::wstring buffer(size, L'\0');
        // Set again on each pass because the call overwrites it: it goes in as the capacity and
        // comes out as the name's length without the terminator.
        DWORD length = size;
        const LONG result = enumerate(&buffer[0], &length);
        if (result == ERROR_MORE_DATA) {
            // If the call leaves length at 256, the next buffer has max(257, 512) = 512
            // characters; if it reports 700, it has 701. Either way the buffer grows, so the loop
            // cannot repeat at one size.
            size = std::max<DWORD>(length + 1, size * 2);
            continue;
        }
        // On any other result, such as ERROR_NO_MORE_ITEMS at the end of an enumeration, name
        // keeps its old content.
        if (result == ERROR_SUCCESS)
            name.assign(buffer.c_str(), std::min<DWORD>(length, size));
        return result;
    }
}

}  // namespace

LONG QueryRegValue(HKEY key, const std::wstring& subkey, std::wstring& value)
{
    LONG size = 0;
    const LONG measured = RegQueryValueW(key, subkey.c_str(), nullptr, &size);
    // An empty value comes back as ERROR_SUCCESS with empty text, so the result alone does not
    // tell a caller that there is data.
    if (measured != ERROR_SUCCESS || size <= 0) {
        value.clear();
        return measured;
    }
    // One character more than asked for, so that data without its terminator
    // still ends in one.
    std::wstring buffer(static_cast<size_t>(size) / sizeof(wchar_t) + 1, L'\0');
    // Sizes here are bytes, not characters: "abc" measures 8 with its terminator, giving a
    // 5-character buffer and 10 bytes offered.
    LONG read = static_cast<LONG>(buffer.size() * sizeof(wchar_t));
    const LONG result = RegQueryValueW(key, subkey.c_str(), &buffer[0], &read);
    if (result != ERROR_SUCCESS) {
        value.clear();
        return result;
    }
    const size_t characters = std::min(buffer.size(), static_cast<size_t>(read) / sizeof(wchar_t));
    // Cuts at the first null, whereas QueryRegValueEx keeps nulls inside the data and drops just
    // one at the end.
    value.assign(buffer.c_str(), wcsnlen(buffer.c_str(), characters));
    return result;
}

LONG QueryRegValueEx(HKEY key, const std::wstring& name, DWORD& type, std::wstring& value)
{
    value.clear();
    DWORD size = 0;
    type = REG_NONE;
    const LONG measured = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    // This comes before the type test, so a value without data succeeds whatever its type, with
    // type telling which.
    if (measured != ERROR_SUCCESS || size == 0)
        return measured;
    if (type != REG_SZ)
        return ERROR_INVALID_DATA;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]), &read);
    if (result != ERROR_SUCCESS)
        return result;
    // The value may have been rewritten with another type in between.
    if (type != REG_SZ)
        return ERROR_INVALID_DATA;
    // "ab" stored with its terminator reads 6 bytes, so 3 characters, and the step below makes
    // that 2; stored without one it reads 4 bytes and stays at 2.
    size_t characters = std::min(buffer.size(), static_cast<size_t>(read) / sizeof(wchar_t));
    if (characters > 0 && buffer[characters - 1] == L'\0')
        --characters;
    value.assign(buffer, 0, characters);
    return result;
}

LONG EnumRegSubKey(HKEY key, DWORD index, std::wstring& name)
{
    // The index stays the same through the retries, so a larger buffer is filled with the same
    // entry.
    return EnumName(name, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumKeyExW(key, index, buffer, length, nullptr, nullptr, nullptr, nullptr);
    });
}

LONG EnumRegValue(HKEY key, DWORD index, std::wstring& name)
{
    return EnumName(name, [&](wchar_t* buffer, DWORD* length) {
        return RegEnumValueW(key, index, buffer, length, nullptr, nullptr, nullptr, nullptr);
    });
}
