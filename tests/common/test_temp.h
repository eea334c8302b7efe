/*
 * Ties scratch space to the life of a local object: a constructor creates a folder or key under a
 * name from UniqueName, and the destructor deletes it with everything inside. The free functions
 * look at files the tested code wrote and report a missing one through their result, without
 * failing the test.
 */
#pragma once
// Folders, files and registry keys of one test: unique names (the test
// programs run in parallel in one prefix), removed again at the end.
#include "common/unique_handle.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace orvatest {

// Process id and tick count separate parallel programs; the counter separates calls made within
// one tick. Keep the stem short: the buffer holds 127 characters, and the numbers at the end are
// what would be cut.
inline std::string UniqueName(const char* stem)
{
    static std::atomic<unsigned> counter{0};
    char name[128];
    std::snprintf(name, sizeof name, "%s_%lu_%lu_%u", stem, GetCurrentProcessId(), GetTickCount(), ++counter);
    return name;
}

// Works depth first, because RemoveDirectoryA takes only an empty directory. A path that doesn't
// exist is left without complaint.
inline void RemoveTree(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileA(path.c_str());
        return;
    }
    // Never act on a link: under Wine, removing one removes its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return;
    {
        WIN32_FIND_DATAA found;
        // Lives in this inner block so that the search handle is closed before the directory
        // itself is removed.
        orva::unique_any<HANDLE, &::FindClose, -1> search(FindFirstFileA((path + "\\*").c_str(), &found));
        if (search) {
            do {
                const std::string name = found.cFileName;
                // Following ".." would carry the deletion out of the tree, and "." would recurse
                // into the same folder.
                if (name != "." && name != "..")
                    RemoveTree(path + "\\" + name);
            } while (FindNextFileA(search.get(), &found));
        }
    }
    if (!RemoveDirectoryA(path.c_str()))
        DeleteFileA(path.c_str());
}

class TempFolder {
public:
    explicit TempFolder(const char* stem = "orva")
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        // GetTempPathA ends its result with a backslash, so the name is appended directly.
        m_path = std::string(temp) + UniqueName(stem);
        CreateDirectoryA(m_path.c_str(), nullptr);
    }
    ~TempFolder() { RemoveTree(m_path); }
    // A copy would delete the same folder a second time, while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

// A key of the test's own under root; the whole tree goes at the end.
class TestRegistryKey {
public:
    TestRegistryKey(HKEY root, const std::string& parent) : m_root(root), m_subkey(parent + "\\" + UniqueName("key"))
    {
        RegCreateKeyExA(m_root, m_subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_key.put(), nullptr);
    }
    ~TestRegistryKey()
    {
        // Closed first, since a deleted registry key lingers until its last open handle is gone.
        m_key.reset();
        RegDeleteTreeA(m_root, m_subkey.c_str());
    }
    TestRegistryKey(const TestRegistryKey&) = delete;
    TestRegistryKey& operator=(const TestRegistryKey&) = delete;

    void Set(const char* name, DWORD type, const void* data, DWORD bytes)
    {
        RegSetValueExA(m_key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    void SetDword(const char* name, DWORD value) { Set(name, REG_DWORD, &value, sizeof value); }
    void SetString(const char* name, const std::string& value)
    {
        // REG_SZ data includes the terminating null: "ab" is stored as 3 bytes.
        Set(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }
    const std::string& subkey() const { return m_subkey; }

private:
    HKEY m_root;
    std::string m_subkey;
    orva::unique_hkey m_key;
};

inline std::string ReadFileBytes(const std::string& path)
{
    std::string content;
    // Sharing read, write and delete lets a test read a file that other code still holds open.
    orva::unique_file file(CreateFileA(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!file)
        return content;
    char buffer[4096];
    DWORD got = 0;
    // Appending by count keeps null bytes; a successful read of 0 bytes marks the end.
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    return content;
}

inline bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline LONGLONG FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // Widened before the shift, which would otherwise exceed 32 bits: high 1 and low 5 give
    // 4294967301.
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace orvatest
