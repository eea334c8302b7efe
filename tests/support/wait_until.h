#pragma once
// A bounded wait for a state that nothing signals, by polling. Where an event
// or the log's change notice exists, wait on that instead.
#include <windows.h>

#include <functional>

namespace orva::test {

// Polls done until it holds, at most timeoutMs; true when it did.
inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = 30000)
{
    const ULONGLONG start = GetTickCount64();
    while (!done()) {
        if (GetTickCount64() - start >= timeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}

}  // namespace orva::test
