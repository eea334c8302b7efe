/*
 * Makes and removes the temporary folders, files and registry keys that a test works on.
 * TempFolder and TestRegistryKey take their names from UniqueName, create the object in the
 * constructor and remove the whole tree in the destructor. Failures to make a folder or write a
 * file throw, while removal and the registry calls ignore their results.
 */
#include "test_files.h"

#include "common/win32helpers.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace orva::test {

std::string UniqueName(const char* stem)
{
    static std::atomic<unsigned> counter{0};
    char name[128];
    // With stem "key", process 1200 and tick count 50000, the first call gives key_1200_50000_1.
    // The counter separates calls made within one tick. The buffer holds 127 characters, so a very
    // long stem would cut off the parts that make the name unique.
    std::snprintf(name, sizeof name, "%s_%lu_%lu_%u", stem, GetCurrentProcessId(), GetTickCount(), ++counter);
    return name;
}

void RemoveTree(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // This test comes before the listing, so the recursion does not walk through a directory link
    // into a tree elsewhere.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return;
    {
        // The enclosing block closes the search handle before RemoveDirectoryW, because an open
        // search can keep the folder from going away.
        WIN32_FIND_DATAW found;
        orva::unique_any<HANDLE, &::FindClose, -1> search(FindFirstFileW((path + L"\\*").c_str(), &found));
        if (search) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..")
                    RemoveTree(path + L"\\" + name);
            } while (FindNextFileW(search.get(), &found));
        }
    }
    RemoveDirectoryW(path.c_str());
}

TempFolder::TempFolder(const char* stem)
{
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // For a buffer that is too small, GetTempPathW returns the size it needs, which is above
    // MAX_PATH. The path it gives ends in a backslash, so the name is appended directly.
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("GetTempPath failed");
    m_path = std::wstring(temp, length) + ToWide(UniqueName(stem));
    if (!CreateDirectoryW(m_path.c_str(), nullptr))
        throw std::runtime_error("cannot create the test's folder");
}

TempFolder::~TempFolder()
{
    RemoveTree(m_path);
}

std::string TempFolder::operator/(const std::string& name) const
{
    return ToNarrow(m_path) + "\\" + name;
}

std::wstring TempFolder::Write(const std::wstring& name, const std::string& bytes) const
{
    const std::wstring path = *this / name;
    WriteFileBytes(path, bytes);
    return path;
}

std::wstring TempFolder::Copy(const std::wstring& source, const std::wstring& name) const
{
    const std::wstring path = *this / name;
    if (!CopyFileW(source.c_str(), path.c_str(), FALSE))
        throw std::runtime_error("CopyFile failed");
    return path;
}

TestRegistryKey::TestRegistryKey(HKEY root, const std::string& parent)
    : m_root(root), m_subkey(parent + "\\" + UniqueName("key"))
{
    // This also creates missing parents, which the destructor leaves in place because it deletes
    // from m_subkey down.
    RegCreateKeyExA(m_root, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_key.put(), nullptr);
}

TestRegistryKey::~TestRegistryKey()
{
    // The handle is closed first, since a deleted key lingers until its last open handle is gone.
    m_key.reset();
    RegDeleteTreeA(m_root, m_subkey.c_str());
}

void TestRegistryKey::Set(const char* name, DWORD type, const void* data, DWORD bytes)
{
    RegSetValueExA(m_key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes);
}

void TestRegistryKey::SetString(const char* name, const std::string& value)
{
    // The size of a REG_SZ value includes its terminator, so "abc" is stored as 4 bytes.
    Set(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    orva::unique_file file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        throw std::runtime_error("cannot write a test file");
}

std::string ReadFileBytes(const std::string& path)
{
    std::string content;
    orva::unique_file file(CreateFileA(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
    if (!file)
        return content;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes. A read error also ends the loop, and
    // the bytes read so far are returned.
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    return content;
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

LONGLONG FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // A high part of 1 and a low part of 5 give 4294967301. The cast comes before the shift, which
    // would otherwise overflow 32 bits.
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace orva::test
