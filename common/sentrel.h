#pragma once
// Stubs of the suite's init-and-security library (sentrel.dll). The first call
// of any stub loads the library and runs its one-time start-up, outside the
// loader lock; entry points are looked up at run time. When the library or an
// entry is missing, each stub fails in the safe direction (no thread, no
// address, the file judged invalid).
#include <windows.h>

// Security attributes for the kernel objects the library's callers create;
// null when the library has none to give.
SECURITY_ATTRIBUTES* SentrelGetSecurityAttributes();
// CreateThread with a name for the thread; null on failure.
HANDLE SentrelCreateNamedThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                                void* parameter, DWORD creationFlags, DWORD* threadId, const char* name);
void SentrelDebugOutput(const char* text);
// The address of an entry of a loaded module, null when it has none.
FARPROC SentrelGetProcAddress(HMODULE module, const char* name);
// The library's judgement of a binary: non-zero when it is valid.
BYTE SentrelIsPEFileValid(const wchar_t* path, DWORD option1, DWORD option2);
