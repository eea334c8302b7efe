#pragma once
// Critical sections with the ATL interface. CComCriticalSection needs Init
// (which can fail) and Term; unlike ATL's it remembers whether it was
// initialised, so Term twice or a forgotten Term does no harm.
// CComAutoCriticalSection does both itself and throws when Init fails.
#include <windows.h>
#include "atlexcept.h"

class CComCriticalSection {
public:
    CRITICAL_SECTION m_sec{};

    CComCriticalSection() noexcept = default;
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;
    ~CComCriticalSection() { Term(); }

    HRESULT Init() noexcept
    {
        if (m_initialized)
            return S_OK;
        if (!::InitializeCriticalSectionAndSpinCount(&m_sec, 0))
            return AtlHresultFromLastError();
        m_initialized = true;
        return S_OK;
    }
    HRESULT Term() noexcept
    {
        if (m_initialized) {
            ::DeleteCriticalSection(&m_sec);
            m_initialized = false;
        }
        return S_OK;
    }
    // The owner may enter again.
    HRESULT Lock() noexcept
    {
        ::EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() noexcept
    {
        ::LeaveCriticalSection(&m_sec);
        return S_OK;
    }

private:
    bool m_initialized = false;
};

class CComAutoCriticalSection : public CComCriticalSection {
public:
    CComAutoCriticalSection()
    {
        const HRESULT hr = CComCriticalSection::Init();
        if (FAILED(hr))
            AtlThrow(hr);
    }

private:
    using CComCriticalSection::Init;
    using CComCriticalSection::Term;
};

// Holds a lock for its scope; Unlock and Lock in between are allowed.
template <class TLock>
class CComCritSecLock {
public:
    explicit CComCritSecLock(TLock& lock, bool initialLock = true) : m_lock(lock)
    {
        if (initialLock)
            Lock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;
    ~CComCritSecLock()
    {
        if (m_locked)
            Unlock();
    }

    HRESULT Lock()
    {
        if (m_locked)
            return S_OK;
        const HRESULT hr = m_lock.Lock();
        if (FAILED(hr))
            return hr;
        m_locked = true;
        return S_OK;
    }
    void Unlock()
    {
        if (m_locked) {
            m_lock.Unlock();
            m_locked = false;
        }
    }

private:
    TLock& m_lock;
    bool m_locked = false;
};
