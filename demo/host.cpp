#include <windows.h>
#include <cstdio>

int main()
{
    HMODULE dll = LoadLibraryW(L"OrvaclientCOM.dll");
    if (!dll) { std::printf("LoadLibrary failed: %lu\n", GetLastError()); return 1; }
    auto getVersion = reinterpret_cast<int (*)()>(GetProcAddress(dll, "GetServerVersion"));
    std::printf("GetServerVersion -> %d\n", getVersion ? getVersion() : -1);
    FreeLibrary(dll);
    return 0;
}
