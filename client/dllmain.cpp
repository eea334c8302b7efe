#include <windows.h>

// All set-up happens in the module's static initialisers and its exports.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
