// File and path helpers.
#include "common/win32helpers.h"

#include <stdexcept>
#include <stdlib.h>
#include <string_view>

#include "common/module_order.h"

namespace {

ORVA_MODULE_OBJECT(orva::module_order::PathSeparators) const std::wstring kCurrentDirectory(L".");
ORVA_MODULE_OBJECT(orva::module_order::PathSeparators) const std::wstring kParentDirectory(L"..");
ORVA_MODULE_OBJECT(orva::module_order::PathSeparators) const std::wstring kPathSeparators(L"\\/");

constexpr size_t kMaxDrive = 2;
constexpr size_t kMaxPart = 255;

struct PathParts {
    std::wstring drive, directory, name, extension;
};

// Every part gets room for the whole path, so nothing can overflow.
bool SplitWhole(const std::wstring& path, PathParts& parts)
{
    parts = PathParts();
    if (path.empty())
        return true;
    const size_t room = path.size() + 3;
    std::wstring drive(room, L'\0'), directory(room, L'\0'), name(room, L'\0'), extension(room, L'\0');
    if (_wsplitpath_s(path.c_str(), &drive[0], room, &directory[0], room, &name[0], room, &extension[0], room) != 0)
        return false;
    parts.drive = drive.c_str();
    parts.directory = directory.c_str();
    parts.name = name.c_str();
    parts.extension = extension.c_str();
    return true;
}

// The split the single-part helpers use: a part longer than its room refuses
// the whole path, the way a fixed-size split would empty every part.
bool SplitLimited(const std::wstring& path, PathParts& parts)
{
    if (SplitWhole(path, parts) && parts.drive.size() <= kMaxDrive && parts.directory.size() <= kMaxPart &&
        parts.name.size() <= kMaxPart && parts.extension.size() <= kMaxPart)
        return true;
    parts = PathParts();
    return false;
}

bool IsSeparator(wchar_t c)
{
    return kPathSeparators.find(c) != std::wstring::npos;
}

bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsValidComponent(const std::wstring& name)
{
    return IsDotOrDotDot(name) || IsValidFileName(name);
}

// A leading separator roots the path; two of them (a UNC path) are allowed
// only without a drive. Anywhere else a run of separators is an empty
// component and makes the directory invalid.
bool IsValidDirectory(const std::wstring& directory, bool hasDrive)
{
    size_t pos = 0;
    while (pos < directory.size() && IsSeparator(directory[pos]))
        ++pos;
    if (pos > 2 || (pos == 2 && hasDrive))
        return false;
    while (pos < directory.size()) {
        size_t end = pos;
        while (end < directory.size() && !IsSeparator(directory[end]))
            ++end;
        if (end == pos || !IsValidComponent(directory.substr(pos, end - pos)))
            return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

bool FileExists(const std::wstring& path)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
        return false;
    throw std::runtime_error(ToNarrow(FormatWin32Error(L"GetFileAttributes(" + path + L") failed", error)));
}

void AddTrailingBackslash(std::wstring& path)
{
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
}

std::wstring GetPathDirectory(const std::wstring& path)
{
    PathParts parts;
    SplitLimited(path, parts);
    std::wstring directory = parts.drive + parts.directory;
    AddTrailingBackslash(directory);
    return directory;
}

std::wstring GetPathFileName(const std::wstring& path)
{
    PathParts parts;
    SplitLimited(path, parts);
    return parts.name;
}

std::wstring GetPathExtension(const std::wstring& path)
{
    PathParts parts;
    SplitLimited(path, parts);
    return parts.extension;
}

std::wstring GetPathFileNameWithExtension(const std::wstring& path)
{
    PathParts parts;
    SplitLimited(path, parts);
    return parts.name + parts.extension;
}

void SplitPath(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& name,
               std::wstring& extension)
{
    PathParts parts;
    SplitWhole(path, parts);
    drive = std::move(parts.drive);
    directory = std::move(parts.directory);
    name = std::move(parts.name);
    extension = std::move(parts.extension);
}

void MakePath(std::wstring& result, const std::wstring& drive, const std::wstring& directory, const std::wstring& name,
              const std::wstring& extension)
{
    const size_t room = drive.size() + directory.size() + name.size() + extension.size() + 10;
    std::wstring buffer(room, L'\0');
    if (_wmakepath_s(&buffer[0], room, drive.c_str(), directory.c_str(), name.c_str(), extension.c_str()) != 0) {
        result.clear();
        return;
    }
    result = buffer.c_str();
}

void ReportWin32Error(const wchar_t*, const wchar_t*, DWORD) {}

std::wstring GetModulePath(HMODULE module)
{
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A length of MAX_PATH means the path was cut off: refuse it.
    if (length == 0 || length >= MAX_PATH) {
        const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        buffer[MAX_PATH - 1] = L'\0';
        ReportWin32Error(L"GetModuleFileName", buffer, error);
        return {};
    }
    return std::wstring(buffer, length);
}

std::wstring GetModuleFileDirectory(HMODULE module)
{
    const std::wstring path = GetModulePath(module);
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos)
        return {};
    return path.substr(0, slash);
}

std::wstring GetWorkingDirectory()
{
    // The folder can change between measuring and reading: try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const DWORD needed = GetCurrentDirectoryW(0, nullptr);
        if (needed == 0)
            return {};
        std::wstring buffer(needed, L'\0');
        const DWORD length = GetCurrentDirectoryW(needed, &buffer[0]);
        if (length + 1 != needed)
            continue;
        if (length == 0)
            break;
        buffer.resize(length);
        return buffer;
    }
    throw std::runtime_error("GetWorkingDirectory failed to get the current directory");
}

bool IsDotOrDotDot(const std::wstring& name)
{
    return name == kCurrentDirectory || name == kParentDirectory;
}

bool IsValidFileName(const std::wstring& name)
{
    static constexpr std::wstring_view forbidden = L"\"<>|:*?\\/";
    if (name.empty())
        return false;
    for (const wchar_t c : name) {
        // A NUL would cut the name short in every Win32 call.
        if (c < 32 || forbidden.find(c) != std::wstring_view::npos)
            return false;
    }
    return name.find_first_not_of(L'.') != std::wstring::npos;
}

bool IsValidPath(const std::wstring& path)
{
    // The parts are split from the text up to its first NUL, which would also
    // end it in every Win32 call: a NUL inside the length hides what follows.
    if (path.empty() || path.size() > MAX_PATH || path.find(L'\0') != std::wstring::npos)
        return false;
    if (IsDotOrDotDot(path))
        return true;
    PathParts parts;
    if (!SplitLimited(path, parts))
        return false;
    if (!parts.drive.empty() && (parts.drive.size() != 2 || !IsAsciiLetter(parts.drive[0]) || parts.drive[1] != L':'))
        return false;
    const std::wstring fileName = parts.name + parts.extension;
    if (!fileName.empty() && !IsValidFileName(fileName))
        return false;
    return IsValidDirectory(parts.directory, !parts.drive.empty());
}
