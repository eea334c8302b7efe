#pragma once
#include <windows.h>

// A critical section; the module-wide locks are instances of it.
class CBlyCritSection {
public:
    CBlyCritSection() { InitializeCriticalSection(&m_section); }
    virtual ~CBlyCritSection() { DeleteCriticalSection(&m_section); }
    CBlyCritSection(const CBlyCritSection&) = delete;
    CBlyCritSection& operator=(const CBlyCritSection&) = delete;

    void Enter() { EnterCriticalSection(&m_section); }
    void Leave() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Holds a CBlyCritSection for the life of a scope, also when an exception leaves it.
class CBlyCritSectionLock {
public:
    explicit CBlyCritSectionLock(CBlyCritSection& section) : m_section(&section) { m_section->Enter(); }
    ~CBlyCritSectionLock() { m_section->Leave(); }
    CBlyCritSectionLock(const CBlyCritSectionLock&) = delete;
    CBlyCritSectionLock& operator=(const CBlyCritSectionLock&) = delete;

private:
    CBlyCritSection* m_section;
};
