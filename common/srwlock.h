#pragma once
// The library's own lock and condition variable, on Win32's primitives (SRW
// lock, CONDITION_VARIABLE); the scoped guards are std::lock_guard and
// std::unique_lock. Not re-entrant: never call out (a peer, a callback, a
// wait for another thread) while holding one.
// In place of std::mutex and std::condition_variable, whose implementation
// here (winpthreads) was seen to hold a notifying thread up until a waiter's
// time limit passed under Wine. Header-only, so that stand-in DLLs use it too.

#include <windows.h>

#include <mutex>

namespace orva {

class SrwMutex {
public:
    SrwMutex() = default;
    SrwMutex(const SrwMutex&) = delete;
    SrwMutex& operator=(const SrwMutex&) = delete;

    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    SRWLOCK* native() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class SrwConditionVariable {
public:
    SrwConditionVariable() = default;
    SrwConditionVariable(const SrwConditionVariable&) = delete;
    SrwConditionVariable& operator=(const SrwConditionVariable&) = delete;

    void notify_all() { WakeAllConditionVariable(&m_cv); }

    // Waits until done() holds or timeoutMs passed; returns done().
    template <class Done>
    bool wait_for(std::unique_lock<SrwMutex>& held, DWORD timeoutMs, Done done)
    {
        const ULONGLONG start = GetTickCount64();
        while (!done()) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs)
                return false;
            SleepConditionVariableSRW(&m_cv, held.mutex()->native(), static_cast<DWORD>(timeoutMs - spent), 0);
        }
        return true;
    }

private:
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
};

}  // namespace orva
