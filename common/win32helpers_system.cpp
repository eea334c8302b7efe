// System folders, environment, temporary files, INI files and string resources.
#include "common/win32helpers.h"

#include <cwchar>

namespace {

// For the calls that answer 0 on failure, the size they need (terminator
// included) when the buffer is too small, and otherwise fill the buffer.
// Grows the buffer to the size asked for until the text fits.
template <typename Read>
bool ReadSized(DWORD initialSize, std::wstring& text, Read read)
{
    // The text is assigned only on success, so a caller that wants it empty after a failure has to
    // clear it.
    std::wstring buffer(initialSize, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        // An empty buffer has no first character to point at, so a size of 0 goes with a null
        // pointer and the call only measures.
        const DWORD answer = read(size == 0 ? nullptr : &buffer[0], size);
        if (answer == 0)
            return false;
        // Equality counts as a fit because ExpandEnvironmentStringsW includes the terminator in
        // its answer even on success. For the same reason the length is taken from the text and
        // not from the answer.
        if (answer <= size) {
            text.assign(buffer.c_str(), wcsnlen(buffer.c_str(), size));
            return true;
        }
        // The next pass checks the answer again instead of trusting the measured size, since the
        // text can grow between two calls.
        buffer.assign(answer, L'\0');
    }
}

// For the calls that cut the text to the buffer and answer its length: doubles
// the buffer while the answer is the buffer size minus `cut`.
template <typename Read>
DWORD ReadDoubling(DWORD initialSize, DWORD cut, std::wstring& buffer, Read read)
{
    buffer.assign(initialSize, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = read(&buffer[0], size);
        // With size 512 and cut 1, an answer of 511 may be a cut text, so 1024 is tried. A text of
        // exactly 511 characters costs that one extra pass and then ends it, as 511 is not 1023.
        if (length != size - cut || length == 0) {
            buffer.resize(length < size ? length : size);
            return length;
        }
        buffer.assign(static_cast<size_t>(size) * 2, L'\0');
    }
}

DWORD ReadIniList(std::vector<std::wstring>& texts,
                  DWORD (*read)(wchar_t*, DWORD, const std::wstring&, const std::wstring&), const std::wstring& section,
                  const std::wstring& file)
{
    texts.clear();
    std::wstring buffer;
    // The cut is 2 because a list ends in two nulls: the profile calls answer size - 2 when a list
    // does not fit, so 510 for the first buffer.
    const DWORD length = ReadDoubling(512, 2, buffer,
                                      [&](wchar_t* data, DWORD size) { return read(data, size, section, file); });
    SplitMultiString(buffer.data(), buffer.size(), texts);
    return length;
}

}  // namespace

DWORD ExpandEnvStrings(const std::wstring& text, std::wstring& result)
{
    // Clears the thread's last error, so that a code read after a failure cannot be left over from
    // an earlier call.
    SetLastError(ERROR_SUCCESS);
    const bool expanded = ReadSized(256, result, [&](wchar_t* data, DWORD size) {
        return ExpandEnvironmentStringsW(text.c_str(), data, size);
    });
    return expanded ? ERROR_SUCCESS : GetLastError();
}

DWORD GetEnvVariable(const std::wstring& name, std::wstring& result)
{
    // GetEnvironmentVariableW also answers 0 for a variable that exists but is empty, so 0 here
    // means missing or empty alike.
    if (!ReadSized(256, result,
                   [&](wchar_t* data, DWORD size) { return GetEnvironmentVariableW(name.c_str(), data, size); })) {
        result.clear();
        return 0;
    }
    return static_cast<DWORD>(result.size());
}

DWORD GetLongPath(const std::wstring& path, std::wstring& result, bool keepOnFailure)
{
    SetLastError(ERROR_SUCCESS);
    std::wstring longPath;
    if (ReadSized(256, longPath,
                  [&](wchar_t* data, DWORD size) { return GetLongPathNameW(path.c_str(), data, size); })) {
        result = std::move(longPath);
        return ERROR_SUCCESS;
    }
    // Taken before result is assigned, because the string work may make calls that change the
    // thread's last error.
    const DWORD error = GetLastError();
    if (keepOnFailure)
        result = path;
    else
        result.clear();
    return error;
}

DWORD GetShortPath(const std::wstring& path, std::wstring& result)
{
    // For a short path of 4 characters the measuring call answers 5, which exceeds 0 and sizes the
    // buffer; the second call answers 4 and fits.
    SetLastError(ERROR_SUCCESS);
    // A first call without a buffer measures.
    if (ReadSized(0, result, [&](wchar_t* data, DWORD size) { return GetShortPathNameW(path.c_str(), data, size); }))
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    result.clear();
    return error;
}

std::wstring GetSystemDir()
{
    std::wstring folder;
    if (!ReadSized(100, folder, [](wchar_t* data, DWORD size) { return GetSystemDirectoryW(data, size); }))
        return {};
    return folder;
}

UINT GetTempFile(const std::wstring& prefix, UINT unique, std::wstring& result)
{
    wchar_t folder[MAX_PATH] = {};
    // The answer is the length without terminator, or the size needed when the buffer is too
    // small. The single test against 246 (260 - 14) refuses both a folder that is too long and one
    // that was not written at all.
    const DWORD length = GetTempPathW(MAX_PATH, folder);
    // GetTempFileNameW needs room for its own 14 characters.
    if (length == 0 || length > MAX_PATH - 14)
        return 0;
    return GetTempFile(std::wstring(folder, length), prefix, unique, result);
}

UINT GetTempFile(const std::wstring& directory, const std::wstring& prefix, UINT unique, std::wstring& result)
{
    // With unique 0, GetTempFileNameW picks a number and creates the file, which then stays until
    // someone deletes it. Any other value only forms the name, without creating a file or testing
    // whether one exists.
    wchar_t name[MAX_PATH] = {};
    const UINT used = directory.size() > MAX_PATH - 14
                          ? 0
                          : GetTempFileNameW(directory.c_str(), prefix.c_str(), unique, name);
    result = used != 0 ? name : L"";
    return used;
}

DWORD GetIniSectionNames(const std::wstring& file, std::vector<std::wstring>& names)
{
    // The lambda captures nothing, so that it converts to the plain function pointer ReadIniList
    // takes; the section argument is unused for this call.
    return ReadIniList(
        names,
        [](wchar_t* data, DWORD size, const std::wstring&, const std::wstring& path) {
            return GetPrivateProfileSectionNamesW(data, size, path.c_str());
        },
        std::wstring(), file);
}

DWORD GetIniSection(const std::wstring& section, const std::wstring& file, std::vector<std::wstring>& lines)
{
    return ReadIniList(
        lines,
        [](wchar_t* data, DWORD size, const std::wstring& name, const std::wstring& path) {
            return GetPrivateProfileSectionW(name.c_str(), data, size, path.c_str());
        },
        section, file);
}

DWORD GetIniString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                   const std::wstring& file, std::wstring& result)
{
    std::wstring text;
    // The cut is 1 because c_str() is never null: a null section or key would make the call return
    // a list, which is cut at size - 2. A missing key yields defaultValue and its length.
    const DWORD length = ReadDoubling(512, 1, text, [&](wchar_t* data, DWORD size) {
        return GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), data, size, file.c_str());
    });
    result = std::move(text);
    return length;
}

std::wstring LoadResString(HINSTANCE instance, UINT id)
{
    std::wstring text;
    // The size passed is never 0, for which LoadStringW would write a pointer to the resource into
    // the buffer instead of text. A missing string gives 0 and so an empty result.
    ReadDoubling(512, 1, text, [&](wchar_t* data, DWORD size) {
        const int length = LoadStringW(instance, id, data, static_cast<int>(size));
        return length > 0 ? static_cast<DWORD>(length) : 0;
    });
    return text;
}
