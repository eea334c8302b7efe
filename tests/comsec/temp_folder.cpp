/*
 * Gives a test a directory of its own with a fresh GUID in its name. The constructor fixes path_
 * and creates the directory, Write and Copy place files below it through File, and the destructor
 * deletes the whole tree.
 */
#include "temp_folder.h"

#include <objbase.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

TempFolder::TempFolder()
{
    wchar_t temp[MAX_PATH + 1] = {};
    if (!GetTempPathW(MAX_PATH + 1, temp))
        throw std::runtime_error("GetTempPath failed");
    GUID id;
    if (FAILED(CoCreateGuid(&id)))
        throw std::runtime_error("CoCreateGuid failed");
    wchar_t name[64];
    StringFromGUID2(id, name, 64);
    // The GUID text is 38 characters with its braces, so name + 1 up to name + 37 keeps the 36
    // between them.
    path_ = std::wstring(temp) + L"orva_comsec_" + std::wstring(name + 1, name + 37) + L"\\";
    if (!CreateDirectoryW(path_.c_str(), nullptr))
        throw std::runtime_error("CreateDirectory failed");
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path_), ignored);
}

std::wstring TempFolder::Write(const std::wstring& name, const std::string& bytes) const
{
    const std::wstring path = File(name);
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write a test file");
    return path;
}

std::wstring TempFolder::Copy(const std::wstring& source, const std::wstring& name) const
{
    const std::wstring path = File(name);
    if (!CopyFileW(source.c_str(), path.c_str(), FALSE))
        throw std::runtime_error("CopyFile failed");
    return path;
}

std::wstring ProgramFolder()
{
    wchar_t buffer[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    // Without any separator find_last_of gives npos, and npos + 1 wraps to 0, so the result is
    // empty.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}
