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

HMODULE sentrel = nullptr;

// Loads the library and runs its start-up (its result is the library's own
// business), once, with the first call of a stub: never at load, where it
// would run under the loader lock. A second caller waits until both are done.
BOOL WINAPI LoadAndStart(INIT_ONCE*, void*, void**)
{
    sentrel = LoadSentrel();
    if (sentrel) {
        using StartupFn = BOOL(WINAPI*)();
        if (const auto startup = reinterpret_cast<StartupFn>(
                reinterpret_cast<void*>(GetProcAddress(sentrel, "SentrelStartup"))))
            startup();
    }
    return TRUE;
}

HMODULE Sentrel()
{
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&once, &LoadAndStart, nullptr, nullptr);
    return sentrel;
}

template <typename Fn>
Fn Entry(const char* name)
{
    HMODULE module = Sentrel();
    if (!module)
        return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

SECURITY_ATTRIBUTES* SentrelGetSecurityAttributes()
{
    static const auto fn = Entry<SECURITY_ATTRIBUTES*(WINAPI*)()>("SentrelGetSecurityAttributes");
    return fn ? fn() : nullptr;
}

HANDLE SentrelCreateNamedThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                                void* parameter, DWORD creationFlags, DWORD* threadId, const char* name)
{
    using Fn = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*, const char*);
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
