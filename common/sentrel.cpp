#include "common/sentrel.h"

#include "common/suite_library.h"

namespace {

// Loaded from fixed folders only (common/suite_library.h): a library planted in
// the working folder or on PATH could judge every binary valid.
// The library stays loaded for the life of the process: our module's threads
// and static objects may use it until the very end, and unloading it from an
// unload destructor would run under the loader lock.
HMODULE LoadSentrel()
{
    return orva::LoadSuiteLibrary(L"sentrel.dll").module;
}

HMODULE Sentrel()
{
    static const HMODULE module = LoadSentrel();
    return module;
}

template <typename Fn>
Fn Entry(const char* name)
{
    HMODULE module = Sentrel();
    if (!module)
        return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

BOOL SentrelStartup()
{
    static const auto fn = Entry<BOOL(WINAPI*)()>("SentrelStartup");
    return fn ? fn() : FALSE;
}

SECURITY_ATTRIBUTES* SentrelGetSecurityAttributes()
{
    static const auto fn = Entry<SECURITY_ATTRIBUTES*(WINAPI*)()>("SentrelGetSecurityAttributes");
    return fn ? fn() : nullptr;
}

HANDLE SentrelCreateNamedThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                                void* parameter, DWORD creationFlags, DWORD* threadId, const char* name)
{
    using Fn = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*,
                               const char*);
    static const auto fn = Entry<Fn>("SentrelCreateNamedThread");
    if (!fn) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return fn(attributes, stackSize, routine, parameter, creationFlags, threadId, name);
}

void SentrelDebugOutput(const char* text)
{
    static const auto fn = Entry<void(WINAPI*)(const char*)>("SentrelDebugOutput");
    if (fn)
        fn(text);
}

FARPROC SentrelGetProcAddress(HMODULE module, const char* name)
{
    static const auto fn = Entry<FARPROC(WINAPI*)(HMODULE, const char*)>("SentrelGetProcAddress");
    return fn ? fn(module, name) : nullptr;
}

BYTE SentrelIsPEFileValid(const wchar_t* path, DWORD option1, DWORD option2)
{
    static const auto fn = Entry<BYTE(WINAPI*)(const wchar_t*, DWORD, DWORD)>("SentrelIsPEFileValid");
    return fn ? fn(path, option1, option2) : 0;
}
