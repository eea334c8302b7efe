#pragma once
// Loading a library of the suite from fixed folders only: the folder of the
// module that holds this code, then the application's folder, then the system
// folder. Never the working folder or PATH, where anyone could plant a library
// of that name, neither for the library nor for the libraries it imports.
#include <windows.h>

#include <string>

namespace orva {

struct SuiteLibraryLoad {
    HMODULE module = nullptr;  // owned by the caller; null when no folder had it
    DWORD error = 0;           // the system error of the failed load, else 0
};

// fileName is a bare file name ("qvtmis.dll"). A failure reports the most telling
// error: one from a file that was found but would not load, else "not found".
SuiteLibraryLoad LoadSuiteLibrary(const wchar_t* fileName) noexcept;

// The folder of a loaded module's file (null: the host's executable), with a
// trailing separator; empty when its path cannot be read. Throws only
// std::bad_alloc.
std::wstring ModuleFolder(HMODULE module);

}  // namespace orva
