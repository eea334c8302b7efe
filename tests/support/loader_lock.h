#pragma once
// Runs code holding the loader lock, as a library's unload does, to show that
// what it calls neither waits for a thread nor loads a library.

#include <windows.h>

namespace orva_test {

using LdrLockLoaderLockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using LdrUnlockLoaderLockFn = LONG(NTAPI*)(ULONG, ULONG_PTR);

// Runs body holding the loader lock; false (body not run) when the lock
// cannot be taken.
template <class Body>
bool UnderLoaderLock(Body body)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto lock = reinterpret_cast<LdrLockLoaderLockFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    auto unlock = reinterpret_cast<LdrUnlockLoaderLockFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    if (!lock || !unlock)
        return false;
    ULONG_PTR cookie = 0;
    if (lock(0, nullptr, &cookie) < 0)
        return false;
    body();
    unlock(0, cookie);
    return true;
}

}  // namespace orva_test
