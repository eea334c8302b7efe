#pragma once
// Folders, files and registry keys of one test: unique names (the test
// programs run in parallel in one prefix), removed again at the end.
#include "common/unique_handle.h"

#include <windows.h>

#include <string>

namespace orva::test {

// stem, the process id, the tick count and a counter of the process.
std::string UniqueName(const char* stem);

// Removes a file, or a folder with everything in it. A link is never acted
// on: under Wine, removing one removes its target.
void RemoveTree(const std::wstring& path);

// A folder of the test's own under the temporary folder, removed with
// everything in it when the owner goes. Throws std::runtime_error when it
// cannot be made.
class TempFolder {
public:
    explicit TempFolder(const char* stem = "orva");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Without a trailing backslash.
    const std::wstring& path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }
    // In the ANSI code page, for the narrow Win32 calls.
    std::string operator/(const std::string& name) const;

    // Writes the bytes to a file of the folder and returns its path.
    std::wstring Write(const std::wstring& name, const std::string& bytes) const;
    // Copies a file into the folder and returns the copy's path.
    std::wstring Copy(const std::wstring& source, const std::wstring& name) const;

private:
    std::wstring m_path;
};

// A key of the test's own under root\parent; the whole tree goes at the end.
class TestRegistryKey {
public:
    TestRegistryKey(HKEY root, const std::string& parent);
    ~TestRegistryKey();
    TestRegistryKey(const TestRegistryKey&) = delete;
    TestRegistryKey& operator=(const TestRegistryKey&) = delete;

    // Null when the key could not be made.
    HKEY get() const { return m_key.get(); }
    // Below root, for paths such as "HKCU\<subkey>\<value>".
    const std::string& subkey() const { return m_subkey; }

    void Set(const char* name, DWORD type, const void* data, DWORD bytes);
    void SetDword(const char* name, DWORD value) { Set(name, REG_DWORD, &value, sizeof value); }
    void SetString(const char* name, const std::string& value);

private:
    HKEY m_root;
    std::string m_subkey;
    orva::unique_hkey m_key;
};

// Creates or replaces the file with the bytes; throws std::runtime_error
// when that fails.
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
// -1 when the file cannot be found.
LONGLONG FileSize(const std::string& path);

}  // namespace orva::test
