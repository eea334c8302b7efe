#pragma once
// A folder of the test's own under the temporary folder, removed with
// everything in it when the owner goes.
#include <windows.h>

#include <string>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Ends in a backslash.
    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + name; }
    // Writes the bytes to a file of the folder and returns its path.
    std::wstring Write(const std::wstring& name, const std::string& bytes) const;
    // Copies a file into the folder and returns the copy's path.
    std::wstring Copy(const std::wstring& source, const std::wstring& name) const;

private:
    std::wstring path_;
};

// The folder of the running test program, ending in a backslash.
std::wstring ProgramFolder();
